// Browser sign-in and account session over real sockets: the loopback callback server (its
// answer, its query rules, what it refuses, how it stops), the port search, the token-wait
// thread's verification against a fake HTTPS backend with a fake geolocation service, the
// start-up token check and logout. A stand-in browser receives the sign-in page address through
// the platform seam and makes the requests a browser would make to the callback address.

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QUrl>
#include <QUrlQuery>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "async/async.h"
#include "backend/api_request_handler.h"
#include "backend/refresh_token_service.h"
#include "backend/settings_handler.h"
#include "core/app_core.h"
#include "fakes/fake_backend.h"
#include "platform/desktop.h"
#include "support/log_capture.h"
#include "support/test_pki.h"

using namespace velmora;
using namespace std::chrono_literals;
using core::AppCore;
using core::SignInTimings;

namespace {

const std::string WEBSITE_ORIGIN = "https://signin.velmora.test";
const std::string CALLBACK_PAGE =
    "<html><body><h1>Token received!</h1><p>You can close this window now.</p></body></html>";
// The time a request may take from its connection to its last byte, and a margin for the
// test's own clock: the browser's callback is answered within it, whatever other local clients
// do, and a request that has not arrived by then is cut off.
constexpr auto PROMPT = 3s + 1s;
const char* GEOLOCATION_ANSWER = R"j({"city": "Testville", "country": "TS", "ip": "192.0.2.7"})j";

// ---------------------------------------------------------------------------------------------
// A minimal HTTP client on plain sockets, so that the test sees exactly what the callback server
// sends and whether it closes the connection.

struct RawAnswer {
    bool connected = false;
    bool closed_by_server = false;  // end of stream seen before the time limit
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// A connected socket to `host`:`port`, trying each address the name resolves to, as a browser
// does; -1 when none accepts.
int connect_to(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (auto* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

bool accepts_connections(const std::string& host, int port) {
    const int fd = connect_to(host, port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

RawAnswer parse_answer(const std::string& raw, RawAnswer answer) {
    const auto end_of_head = raw.find("\r\n\r\n");
    const std::string head = raw.substr(0, end_of_head);
    answer.body = end_of_head == std::string::npos ? std::string() : raw.substr(end_of_head + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    if (status_line.rfind("HTTP/1.", 0) == 0 && status_line.size() >= 12) {
        answer.status = std::stoi(status_line.substr(9, 3));
    }
    while (line_end != std::string::npos) {
        const auto start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(start, line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        answer.headers.emplace(lower(line.substr(0, colon)), value);
    }
    return answer;
}

// Sends `request` as it is and reads until the server closes the connection (or the limit).
RawAnswer exchange(const std::string& host, int port, const std::string& request,
                   std::chrono::milliseconds limit = 15s) {
    RawAnswer answer;
    const int fd = connect_to(host, port);
    if (fd < 0) return answer;
    answer.connected = true;
    std::size_t sent = 0;
    while (sent < request.size()) {
        const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may refuse an oversized request before reading it all
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            answer.closed_by_server = true;
            break;
        }
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parse_answer(raw, answer);
}

std::string get_request(const std::string& target, int port) {
    // The stand-in asks for keep-alive, as browsers do; the server must close all the same.
    return "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
           "\r\nConnection: keep-alive\r\nUser-Agent: stand-in\r\n\r\n";
}

// The callback address carried by a sign-in page address, decoded by Qt rather than by us.
QUrl callback_url_of(const std::string& sign_in_page) {
    const QUrlQuery query(QUrl(QString::fromStdString(sign_in_page)));
    return QUrl(query.queryItemValue("callback_url", QUrl::FullyDecoded));
}

// Every address of this machine that is not 127.0.0.1 itself (other interfaces, ::1, and another
// address of the loopback network), each as a numeric host.
std::vector<std::string> other_local_addresses() {
    std::vector<std::string> out{"127.0.0.2", "::1"};
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (auto* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        if (std::string(text).rfind("127.", 0) != 0) out.emplace_back(text);
    }
    ::freeifaddrs(list);
    return out;
}

// A listening socket on 127.0.0.1:`port`; -1 when someone else holds the port already.
int occupy(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Address reuse, as the program's own sockets have: a port an earlier test left in
    // TIME_WAIT is free for the program, so it must be taken here too.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// ---------------------------------------------------------------------------------------------
// Hostile local clients: each works on a thread of its own until the server has closed all its
// connections (or it is finished), and records when the server closed each connection.

enum class Hostility {
    idle,     // connects and never sends a byte, as a browser's speculative preconnect does
    trickle,  // an unfinished request, then one more header byte every 2 s
    flood,    // an endless stream of header lines, 10 MB in all
};

constexpr std::size_t FLOOD_BYTES = 10 * 1024 * 1024;

struct HostileReport {
    // Per connection: how long after its connect the server closed it; absent: never.
    std::vector<std::optional<std::chrono::milliseconds>> closed_after;
    std::size_t bytes_sent = 0;
};

class HostileClient {
  public:
    HostileClient(Hostility kind, int connections, int port, std::chrono::milliseconds limit = 20s)
        : _kind(kind), _limit(limit) {
        for (int i = 0; i < connections; ++i) {
            Connection c;
            c.fd = connect_to("127.0.0.1", port);
            c.connected_at = std::chrono::steady_clock::now();
            if (c.fd >= 0) ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
            _connections.push_back(std::move(c));
        }
        _thread = std::thread([this] { run(); });
    }
    ~HostileClient() { finish(); }
    HostileClient(const HostileClient&) = delete;
    HostileClient& operator=(const HostileClient&) = delete;

    bool all_connected() const {
        return std::all_of(_connections.begin(), _connections.end(),
                           [](const Connection& c) { return c.fd >= 0; });
    }
    // Waits until the server has closed every connection or the time limit has run out.
    HostileReport finish() {
        if (_thread.joinable()) _thread.join();
        HostileReport report;
        for (auto& c : _connections) {
            report.closed_after.push_back(c.closed_after);
            if (c.fd >= 0) ::close(c.fd);
            c.fd = -1;
        }
        report.bytes_sent = _bytes_sent;
        return report;
    }

  private:
    struct Connection {
        int fd = -1;
        std::chrono::steady_clock::time_point connected_at;
        std::optional<std::chrono::milliseconds> closed_after;
        std::string pending;  // bytes still to send
    };

    void run() {
        const auto started = std::chrono::steady_clock::now();
        const std::string head = "GET /callback?token=rt-hostile HTTP/1.1\r\nHost: localhost\r\n";
        for (auto& c : _connections) {
            if (_kind == Hostility::trickle) c.pending = head + "X-Slow: ";
            if (_kind == Hostility::flood) c.pending = head;
        }
        std::size_t flood_left = FLOOD_BYTES;
        auto next_trickle = started;
        char buffer[4096];
        while (std::chrono::steady_clock::now() - started < _limit) {
            const auto now = std::chrono::steady_clock::now();
            std::vector<pollfd> fds;
            std::vector<Connection*> open;
            for (auto& c : _connections) {
                if (c.fd < 0 || c.closed_after) continue;
                if (_kind == Hostility::flood && c.pending.empty() && flood_left > 0) {
                    const std::size_t n = std::min<std::size_t>(flood_left, 64 * 1024);
                    for (std::size_t line = 0; line * 1024 < n; ++line) {
                        c.pending += "X-Flood-" + std::to_string(line) + ": ";
                        c.pending.append(1024 - c.pending.size() % 1024 - 2, 'f');
                        c.pending += "\r\n";
                    }
                    flood_left -= std::min(flood_left, c.pending.size());
                }
                if (_kind == Hostility::trickle && now >= next_trickle && c.pending.empty()) {
                    c.pending = "s";
                }
                fds.push_back(
                    {c.fd, static_cast<short>(POLLIN | (c.pending.empty() ? 0 : POLLOUT)), 0});
                open.push_back(&c);
            }
            if (open.empty()) return;
            if (_kind == Hostility::trickle && now >= next_trickle) next_trickle = now + 2s;
            ::poll(fds.data(), fds.size(), 20);
            for (std::size_t i = 0; i < fds.size(); ++i) {
                Connection& c = *open[i];
                bool closed = false;
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    const auto n = ::recv(c.fd, buffer, sizeof buffer, 0);
                    closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
                }
                if (!closed && (fds[i].revents & POLLOUT) && !c.pending.empty()) {
                    const auto n = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
                    if (n > 0) {
                        c.pending.erase(0, static_cast<std::size_t>(n));
                        _bytes_sent += static_cast<std::size_t>(n);
                    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                        closed = true;
                    }
                }
                if (closed) {
                    c.closed_after = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - c.connected_at);
                }
            }
        }
    }

    Hostility _kind;
    std::chrono::milliseconds _limit;
    std::vector<Connection> _connections;
    std::size_t _bytes_sent = 0;
    std::thread _thread;
};

// ---------------------------------------------------------------------------------------------
// The GUI side: every callback recorded with the thread it was called on.

class Recorder {
  public:
    core::AppCoreCallbacks callbacks() {
        core::AppCoreCallbacks c;
        c.update_status_callback = [this](const std::string& message,
                                          std::optional<std::string> colour) {
            std::lock_guard lock(_mutex);
            _statuses << QString::fromStdString(colour ? message + " [" + *colour + "]" : message);
        };
        c.show_snackbar_callback = [this](const std::string& message) {
            std::lock_guard lock(_mutex);
            _snackbars << QString::fromStdString(message);
        };
        // Posted to the GUI thread, as the window does; dropped if the recorder is gone by then.
        c.schedule_coro_callback = [this](std::function<void()> fn) {
            QMetaObject::invokeMethod(
                &_context,
                [this, fn = std::move(fn)] {
                    {
                        std::lock_guard lock(_mutex);
                        ++_scheduled_runs;
                    }
                    fn();
                },
                Qt::QueuedConnection);
        };
        c.logout_complete_callback = [this] {
            std::lock_guard lock(_mutex);
            ++_logouts;
        };
        c.account_callback = [this](const std::string& name) {
            std::lock_guard lock(_mutex);
            _accounts << QString::fromStdString(name);
        };
        c.login_successful_callback = [this] {
            std::lock_guard lock(_mutex);
            ++_logins;
            _login_on_gui_thread = std::this_thread::get_id() == _gui_thread;
        };
        return c;
    }
    QStringList statuses() const {
        std::lock_guard lock(_mutex);
        return _statuses;
    }
    QStringList snackbars() const {
        std::lock_guard lock(_mutex);
        return _snackbars;
    }
    int logins() const {
        std::lock_guard lock(_mutex);
        return _logins;
    }
    bool login_on_gui_thread() const {
        std::lock_guard lock(_mutex);
        return _login_on_gui_thread;
    }
    int logouts() const {
        std::lock_guard lock(_mutex);
        return _logouts;
    }
    QStringList accounts() const {
        std::lock_guard lock(_mutex);
        return _accounts;
    }
    int scheduled_runs() const {
        std::lock_guard lock(_mutex);
        return _scheduled_runs;
    }

  private:
    QObject _context;
    mutable std::mutex _mutex;
    std::thread::id _gui_thread = std::this_thread::get_id();
    QStringList _statuses;
    QStringList _snackbars;
    QStringList _accounts;
    int _logins = 0;
    bool _login_on_gui_thread = false;
    int _logouts = 0;
    int _scheduled_runs = 0;
};

// ---------------------------------------------------------------------------------------------
// The stand-in browser: receives the sign-in page address through the platform seam and, on a
// thread of its own, does what the test tells it with the callback address.

class StandInBrowser {
  public:
    using Visit = std::function<std::vector<RawAnswer>(const QUrl& callback_url)>;

    StandInBrowser() {
        platform::set_url_opener([this](const std::string& url) { return open(url); });
    }
    ~StandInBrowser() {
        join();
        platform::set_url_opener({});
    }
    StandInBrowser(const StandInBrowser&) = delete;
    StandInBrowser& operator=(const StandInBrowser&) = delete;

    void on_open(Visit visit) {
        std::lock_guard lock(_mutex);
        _visit = std::move(visit);
    }
    void refuse_to_open() {
        std::lock_guard lock(_mutex);
        _refuse = true;
    }
    void join() {
        if (_worker.joinable()) _worker.join();
    }
    std::vector<std::string> opened() const {
        std::lock_guard lock(_mutex);
        return _opened;
    }
    std::vector<RawAnswer> answers() const {
        std::lock_guard lock(_mutex);
        return _answers;
    }
    bool done() const {
        std::lock_guard lock(_mutex);
        return _done;
    }

  private:
    bool open(const std::string& url) {
        join();
        std::lock_guard lock(_mutex);
        _opened.push_back(url);
        if (_refuse) return false;
        if (!_visit) return true;  // the user never finishes signing in
        _done = false;
        _worker = std::thread([this, visit = _visit, callback = callback_url_of(url)] {
            auto answers = visit(callback);
            std::lock_guard lock(_mutex);
            _answers.insert(_answers.end(), answers.begin(), answers.end());
            _done = true;
        });
        return true;
    }

    mutable std::mutex _mutex;
    Visit _visit;
    bool _refuse = false;
    bool _done = false;
    std::thread _worker;
    std::vector<std::string> _opened;
    std::vector<RawAnswer> _answers;
};

// GETs each target at the callback address in turn. Before each request after the first, it
// waits until the server has stopped taking connections, so the order is certain.
StandInBrowser::Visit get_each(QStringList targets) {
    return [targets](const QUrl& callback) {
        std::vector<RawAnswer> answers;
        const std::string host = callback.host().toStdString();
        const int port = callback.port();
        for (int i = 0; i < targets.size(); ++i) {
            if (i > 0) {
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                while (accepts_connections(host, port) &&
                       std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(20ms);
                }
            }
            answers.push_back(exchange(host, port, get_request(targets[i].toStdString(), port)));
        }
        return answers;
    };
}

StandInBrowser::Visit deliver(const std::string& token) {
    return get_each({QString::fromStdString("/callback?token=" + token)});
}

SignInTimings quick_timings(std::chrono::milliseconds token_wait = 20s) {
    SignInTimings t;
    t.token_wait = token_wait;
    return t;
}

template <class Pred>
bool eventually(Pred pred, int ms = 20000) {
    return QTest::qWaitFor(pred, ms);
}

// One application core with its GUI side and browser. Its end stops the services, after which
// nothing of a sign-in may still run.
class Session {
  public:
    explicit Session(SignInTimings timings = quick_timings())
        : core(std::make_unique<AppCore>(recorder.callbacks())) {
        core->set_sign_in_timings_for_testing(timings);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        async::run_until_complete(core->stop_all_services());
        browser.join();
        // The stop ends every part of a sign-in before it returns.
        if (core->is_sign_in_in_progress()) qFatal("a sign-in still runs after the stop");
    }

    void start_login() { async::run_until_complete(core->start_login()); }

    std::optional<async::TaskRef> waiter() const { return core->token_wait_for_testing(); }
    bool has_server() const { return core->sign_in_callback_port().has_value(); }
    std::optional<int> server_port() const { return core->sign_in_callback_port(); }
    // The token wait and the calls after it end on the loop, which runs meanwhile.
    bool threads_end(std::chrono::milliseconds limit) const {
        auto w = waiter();
        return !w || QTest::qWaitFor([&] { return w->done(); }, static_cast<int>(limit.count()));
    }

    Recorder recorder;
    StandInBrowser browser;
    std::unique_ptr<AppCore> core;
};

}  // namespace

class SignInTest : public QObject {
    Q_OBJECT

    std::unique_ptr<LogCapture> _log;
    std::unique_ptr<FakeBackend> _backend;
    std::unique_ptr<FakeBackend> _geolocation;
    std::mutex _mutex;
    std::map<std::string, std::pair<int, std::string>> _refusals;  // refresh token -> answer
    std::set<std::string> _issued_id_tokens;
    std::atomic<int> _probe_status{200};
    std::atomic<int> _id_counter{0};
    int _settings_loads_before = 0;
    std::size_t _log_offset = 0;

    // Refresh answers hand out ID tokens named after the refresh token they were made for, so a
    // test can tell which sign-in every later call belongs to.
    void install_backend_routes() {
        _backend->on("POST", "/refresh_id_token",
                     [this](const FakeBackend::Request& r, httplib::Response& res) {
                         const auto token =
                             nlohmann::json::parse(r.body).value("refresh_token", std::string());
                         std::lock_guard lock(_mutex);
                         if (auto it = _refusals.find(token); it != _refusals.end()) {
                             res.status = it->second.first;
                             res.set_content(it->second.second, "application/json");
                             return;
                         }
                         const std::string id =
                             "idt-" + token + "-" + std::to_string(++_id_counter);
                         _issued_id_tokens.insert(id);
                         res.set_content(R"j({"id_token": ")j" + id +
                                             R"j(", "expires_in": 3600, "user_id": "user-1"})j",
                                         "application/json");
                     });
        _backend->on("GET", "/", [this](const FakeBackend::Request& r, httplib::Response& res) {
            if (r.header("Authorization").rfind("Bearer idt-", 0) != 0) {
                res.status = 401;
                return;
            }
            res.status = _probe_status;
            // The account's name as the backend gives it: outside text, with a control
            // character and markup that the window must show as plain text.
            res.set_content(R"j({"message": "probe", "name": "Ada\u0007  <b>Lovelace</b>"})j",
                            "application/json");
        });
        _backend->on("POST", "/user_info", 200, R"j({"status": "ok"})j");
        _backend->on("GET", "/settings", 200, R"j({"transcription/language": "de"})j");
        _backend->on("GET", "/later", 200, R"j({"ok": true})j");
        _geolocation->on("GET", "/json", 200, GEOLOCATION_ANSWER);
    }

    void refuse_refresh(const std::string& token, int status, const std::string& body) {
        std::lock_guard lock(_mutex);
        _refusals[token] = {status, body};
    }

    std::set<std::string> issued_id_tokens() {
        std::lock_guard lock(_mutex);
        return _issued_id_tokens;
    }

    static std::optional<std::string> stored_token() {
        backend::RefreshTokenService store;
        return store.load_token();
    }

    // Every call to the backend after `from` (index into its request list): refreshes carry
    // `refresh_token`, all others an ID token issued for it.
    void verify_session_uses(const std::string& refresh_token, std::size_t from) {
        const auto all = _backend->requests();
        QVERIFY(all.size() > from);
        for (std::size_t i = from; i < all.size(); ++i) {
            const auto& r = all[i];
            if (r.path == "/refresh_id_token") {
                QCOMPARE(nlohmann::json::parse(r.body).value("refresh_token", std::string()),
                         refresh_token);
            } else {
                QVERIFY2(
                    r.header("Authorization").rfind("Bearer idt-" + refresh_token + "-", 0) == 0,
                    (r.method + " " + r.path + ": " + r.header("Authorization")).c_str());
            }
        }
    }

    // The log written since the test began.
    std::string log_text() const { return _log->text().substr(_log_offset); }
    // True when a line written since the test began has `message` as its message field.
    bool logged(const std::string& message) const {
        return log_text().find(" - " + message + "\n") != std::string::npos;
    }

    // How many settings loads have ended (either way) since the test began.
    int settings_loads_finished() const {
        const auto n = _log->count("Settings loaded successfully from server") +
                       _log->count("Failed to load settings from server");
        return static_cast<int>(n) - _settings_loads_before;
    }

    // The answer every GET of the callback server receives.
    static void verify_callback_answer(const RawAnswer& a) {
        QVERIFY(a.connected);
        QCOMPARE(a.status, 200);
        QCOMPARE(a.header("content-type"), std::string("text/html"));
        QCOMPARE(a.header("access-control-allow-origin"), WEBSITE_ORIGIN);
        QCOMPARE(a.header("connection"), std::string("close"));
        QCOMPARE(a.body, CALLBACK_PAGE);
        QVERIFY2(a.closed_by_server, "the connection stayed open after the answer");
    }

  private slots:
    void initTestCase() {
        qputenv("VELMORA_EXTRA_CA_FILE", QByteArray::fromStdString(pki("trusted-ca.pem")));
        qputenv("VELMORA_WEBSITE_ORIGIN", QByteArray::fromStdString(WEBSITE_ORIGIN));
        _log = std::make_unique<LogCapture>();
    }

    void init() {
        _backend = std::make_unique<FakeBackend>(pki("trusted"));
        _geolocation = std::make_unique<FakeBackend>();
        qputenv("CLOUD_FUNCTION_URL", QByteArray::fromStdString(_backend->url()));
        qputenv("VELMORA_GEOLOCATION_URL", QByteArray::fromStdString(_geolocation->url()));
        {
            std::lock_guard lock(_mutex);
            _refusals.clear();
            _issued_id_tokens.clear();
        }
        _probe_status = 200;
        _log_offset = _log->text().size();
        _settings_loads_before = 0;
        _settings_loads_before = settings_loads_finished();
        install_backend_routes();
        if (backend::ApiRequestHandler::instance_exists()) {
            auto& api = backend::ApiRequestHandler::get_instance("https://unused.invalid", "x");
            api.reset();
        }
        backend::SettingsHandler::get_instance().reset_for_testing();
        backend::RefreshTokenService store;
        store.delete_token();
    }

    void cleanup() {
        // A failed wait says only that something did not happen; the log says how far it got.
        if (QTest::currentTestFailed()) {
            qInfo().noquote() << "log of the failed test:\n" << QString::fromStdString(log_text());
        }
        _backend.reset();
        _geolocation.reset();
    }

    // What the callback server makes of the requests a browser may send: the token of
    // "/callback?token=..." under the query rules, and nothing from any other request, which
    // still gets the page and stops the server.
    void callback_requests_data() {
        QTest::addColumn<QStringList>("targets");
        QTest::addColumn<QString>("token");  // delivered to the sign-in; empty: none
        QTest::newRow("token") << QStringList{"/callback?token=rt-abc"} << "rt-abc";
        QTest::newRow("form-encoded token among other parameters")
            << QStringList{"/callback?state=s1&token=rt%2Fx%2By%3D~z&flag"} << "rt/x+y=~z";
        QTest::newRow("first of repeated values")
            << QStringList{"/callback?token=rt-first&token=rt-second"} << "rt-first";
        QTest::newRow("empty value dropped, the next one counts")
            << QStringList{"/callback?token=&token=rt-later"} << "rt-later";
        QTest::newRow("empty token") << QStringList{"/callback?token="} << "";
        QTest::newRow("no query") << QStringList{"/callback"} << "";
        QTest::newRow("path must match exactly") << QStringList{"/callback/?token=rt-x"} << "";
        QTest::newRow("token on another path") << QStringList{"/other?token=rt-x"} << "";
        QTest::newRow("site icon before the callback")
            << QStringList{"/favicon.ico", "/callback?token=rt-late"} << "";
    }
    void callback_requests() {
        QFETCH(QStringList, targets);
        QFETCH(QString, token);
        const bool delivered = !token.isEmpty();
        Session s(quick_timings(delivered ? 20s : 1s));
        s.browser.on_open(get_each(targets));
        s.start_login();
        QVERIFY(eventually([&] { return s.browser.done(); }));
        QVERIFY(s.threads_end(20s));

        const auto answers = s.browser.answers();
        QCOMPARE(answers.size(), static_cast<std::size_t>(targets.size()));
        verify_callback_answer(answers[0]);
        // The first GET stops the server: a later request finds nobody listening.
        for (std::size_t i = 1; i < answers.size(); ++i) QVERIFY(!answers[i].connected);
        QVERIFY(!s.has_server());
        QVERIFY(logged("Local callback server stopped."));

        QStringList progress{"Starting login...", "Opening browser for Google Sign-In..."};
        if (delivered) {
            QCOMPARE(s.recorder.logins(), 1);
            QVERIFY(s.recorder.login_on_gui_thread());
            QCOMPARE(s.recorder.statuses(), progress << "Verifying authorization...");
            QCOMPARE(stored_token(), std::optional<std::string>(token.toStdString()));
            verify_session_uses(token.toStdString(), 0);
            QVERIFY(logged("Received refresh token via callback."));
            QVERIFY(logged("Requesting server shutdown after token receipt."));
            // Settings are loaded on the GUI thread's loop, with the new session.
            QVERIFY(eventually([&] { return settings_loads_finished() == 1; }));
            QCOMPARE(s.recorder.scheduled_runs(), 1);
        } else {
            // Nothing happens until the wait for the token runs out.
            QCOMPARE(s.recorder.logins(), 0);
            QCOMPARE(s.recorder.statuses(), progress);
            QVERIFY(!stored_token());
            QCOMPARE(_backend->requests().size(), std::size_t(0));
            const auto path = targets[0].section('?', 0, 0).toStdString();
            QVERIFY(logged("Unhandled path requested: " + path +
                           ". Sending success message and closing window."));
        }
        QVERIFY(logged("Exiting token check loop."));
    }

    // Another program on this computer calls the callback with a token of its choosing while the
    // sign-in page waits for the user. Where the deployment's page hands the sign-in's one-time
    // state back, such a call is refused (403), neither signs in nor ends the wait, and only the
    // page's own callback, with the state of the address the browser was sent to, signs in;
    // the plain callback of a page without it still works.
    void only_this_sign_ins_callback_signs_in_data() {
        QTest::addColumn<bool>("required");
        QTest::addColumn<QStringList>("intruders");  // their queries besides the token
        QTest::addColumn<int>("intruder_status");
        QTest::newRow("state required")
            << true << QStringList{"", "&state=0123456789abcdef0123456789abcdef", "&state="} << 403;
        QTest::newRow("plain callback") << false << QStringList{""} << 200;
    }
    void only_this_sign_ins_callback_signs_in() {
        QFETCH(bool, required);
        QFETCH(QStringList, intruders);
        QFETCH(int, intruder_status);
        qputenv("VELMORA_SIGN_IN_STATE", required ? "required" : "optional");
        const auto restore = qScopeGuard([] { qunsetenv("VELMORA_SIGN_IN_STATE"); });
        Session s;
        s.browser.on_open([&s, intruders](const QUrl& callback) {
            const std::string host = callback.host().toStdString();
            const int port = callback.port();
            std::vector<RawAnswer> answers;
            for (const QString& extra : intruders) {
                const auto target = "/callback?token=rt-intruder" + extra.toStdString();
                answers.push_back(exchange(host, port, get_request(target, port)));
            }
            const QUrl page(QString::fromStdString(s.browser.opened().back()));
            const QString state = QUrlQuery(page).queryItemValue("state");
            const auto own = "/callback?token=rt-mine&state=" + state.toStdString();
            answers.push_back(exchange(host, port, get_request(own, port)));
            return answers;
        });
        s.start_login();
        QVERIFY(eventually([&] { return s.browser.done(); }));
        QVERIFY(s.threads_end(20s));

        const auto answers = s.browser.answers();
        QCOMPARE(answers.size(), static_cast<std::size_t>(intruders.size() + 1));
        QCOMPARE(answers[0].status, intruder_status);
        for (int i = 0; i < intruders.size(); ++i) {
            if (required) QCOMPARE(answers[i].status, 403);
        }
        QCOMPARE(s.recorder.logins(), 1);
        // The window learns whose session it is: emptied for the new sign-in, then the name.
        QCOMPARE(s.recorder.accounts(), (QStringList{"", "Ada <b>Lovelace</b>"}));
        if (required) {
            verify_callback_answer(answers.back());
            QCOMPARE(stored_token(), std::optional<std::string>("rt-mine"));
            verify_session_uses("rt-mine", 0);
            QVERIFY(QUrlQuery(QUrl(QString::fromStdString(s.browser.opened().back())))
                        .queryItemValue("state")
                        .size() == 32);
        } else {
            // The first caller wins, whoever it was: the plain callback cannot tell.
            QCOMPARE(stored_token(), std::optional<std::string>("rt-intruder"));
            QVERIFY(QUrlQuery(QUrl(QString::fromStdString(s.browser.opened().back())))
                        .hasQueryItem("state"));
        }
    }

    // Requests other than a plain GET get an error status and no content, deliver nothing and
    // leave the server serving: the browser's callback afterwards still signs in.
    void refused_requests_data() {
        QTest::addColumn<QString>("request");
        const QString target = "/callback?token=rt-refused";
        const QString head = " HTTP/1.1\r\nHost: localhost\r\n";
        QTest::newRow("POST") << "POST " + target + head +
                                     "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
        QTest::newRow("HEAD") << "HEAD " + target + head + "\r\n";
        QTest::newRow("PUT") << "PUT " + target + head + "Content-Length: 0\r\n\r\n";
        QTest::newRow("DELETE") << "DELETE " + target + head + "\r\n";
        QTest::newRow("OPTIONS (preflight)")
            << "OPTIONS " + target + head + "Origin: " + QString::fromStdString(WEBSITE_ORIGIN) +
                   "\r\nAccess-Control-Request-Method: GET\r\n\r\n";
        QTest::newRow("unknown method") << "BREW " + target + head + "\r\n";
        QTest::newRow("announced body too large")
            << "POST " + target + head + "Content-Length: 10000000\r\n\r\n";
        QTest::newRow("request line too long")
            << "GET " + target + QString(20000, 'a') + head + "\r\n";
        QTest::newRow("header too long")
            << "GET " + target + head + "X-Filler: " + QString(20000, 'b') + "\r\n\r\n";
        QString many_headers = "GET " + target + head;
        for (int i = 0; i < 200; ++i) many_headers += QString("X-Header-%1: v\r\n").arg(i);
        QTest::newRow("too many header fields") << many_headers + "\r\n";
        // A token is refused unless every character of it may stand in a URL as it is (the
        // whole table of characters is in test_callback_server).
        for (const QString character : {"%0D", "%1B", "%00"}) {
            const QString get = "GET /callback?token=rt-" + character + "-x" + head + "\r\n";
            QTest::newRow(qPrintable("token with " + character)) << get;
        }
    }
    void refused_requests() {
        QFETCH(QString, request);
        Session s;
        s.browser.on_open([request](const QUrl& callback) {
            const std::string host = callback.host().toStdString();
            const int port = callback.port();
            std::vector<RawAnswer> answers;
            answers.push_back(exchange(host, port, request.toStdString()));
            answers.push_back(
                exchange(host, port, get_request("/callback?token=rt-after-refusal", port)));
            return answers;
        });
        s.start_login();
        QVERIFY(eventually([&] { return s.browser.done(); }));
        QVERIFY(eventually([&] { return s.recorder.logins() == 1; }));

        const auto answers = s.browser.answers();
        QCOMPARE(answers.size(), std::size_t(2));
        const auto& refused = answers[0];
        QVERIFY(refused.connected);
        QVERIFY2(refused.status >= 400, std::to_string(refused.status).c_str());
        QCOMPARE(refused.body, std::string());
        QVERIFY(refused.closed_by_server);
        verify_callback_answer(answers[1]);
        QCOMPARE(stored_token(), std::optional<std::string>("rt-after-refusal"));
        QVERIFY(eventually([&] { return settings_loads_finished() == 1; }));
    }

    // A local client that connects and then sends nothing holds the one worker only until its
    // read time runs out; the browser's callback behind it is served after that.
    void stalled_client_cannot_hold_the_server() {
        Session s;
        s.browser.on_open([](const QUrl& callback) {
            const std::string host = callback.host().toStdString();
            const int port = callback.port();
            const int stalled = connect_to(host, port);
            const std::string partial = "GET /callback?tok";
            ::send(stalled, partial.data(), partial.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(100ms);  // the stalled request reaches the worker first
            std::vector<RawAnswer> answers;
            answers.push_back(
                exchange(host, port, get_request("/callback?token=rt-behind", port), 30s));
            ::close(stalled);
            return answers;
        });
        s.start_login();
        QVERIFY(eventually([&] { return s.browser.done(); }, 40000));
        QVERIFY(eventually([&] { return s.recorder.logins() == 1; }));
        verify_callback_answer(s.browser.answers().at(0));
        QCOMPARE(stored_token(), std::optional<std::string>("rt-behind"));
        QVERIFY(eventually([&] { return settings_loads_finished() == 1; }));
    }

    // Hostile local clients that are already connected when the browser's callback arrives:
    // none of them delays it beyond the time a request may take, and the token is taken.
    void hostile_clients_do_not_delay_the_callback_data() {
        QTest::addColumn<int>("kind_value");  // a Hostility
        QTest::addColumn<int>("connections");
        QTest::newRow("one connection trickling a byte every 2 s") << int(Hostility::trickle) << 1;
        QTest::newRow("50 idle connections") << int(Hostility::idle) << 50;
        QTest::newRow("an idle preconnect") << int(Hostility::idle) << 1;
        QTest::newRow("10 MB of request headers") << int(Hostility::flood) << 1;
    }
    void hostile_clients_do_not_delay_the_callback() {
        QFETCH(int, kind_value);
        const auto kind = static_cast<Hostility>(kind_value);
        QFETCH(int, connections);
        Session s;
        std::unique_ptr<HostileClient> hostile;
        std::chrono::milliseconds took{};
        s.browser.on_open([&hostile, &took, kind, connections](const QUrl& callback) {
            const int port = callback.port();
            hostile = std::make_unique<HostileClient>(kind, connections, port);
            std::this_thread::sleep_for(300ms);  // the server has taken them in first
            const auto start = std::chrono::steady_clock::now();
            std::vector<RawAnswer> answers{
                exchange("localhost", port, get_request("/callback?token=rt-real", port), 30s)};
            took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            return answers;
        });
        s.start_login();
        QVERIFY(eventually([&] { return s.browser.done(); }, 60000));
        QVERIFY(hostile->all_connected());
        qInfo("callback answered after %lld ms", static_cast<long long>(took.count()));
        QVERIFY2(took <= PROMPT, (std::to_string(took.count()) + " ms").c_str());
        verify_callback_answer(s.browser.answers().at(0));
        QVERIFY(eventually([&] { return s.recorder.logins() == 1; }));
        QCOMPARE(stored_token(), std::optional<std::string>("rt-real"));
        QVERIFY(eventually([&] { return settings_loads_finished() == 1; }));

        // The server let go of every hostile connection when it stopped, and never read the
        // flood to its end.
        const auto report = hostile->finish();
        for (const auto& closed : report.closed_after) QVERIFY(closed.has_value());
        if (kind == Hostility::flood) {
            qInfo("flood: %zu bytes sent before the server closed", report.bytes_sent);
            QVERIFY2(report.bytes_sent < FLOOD_BYTES, std::to_string(report.bytes_sent).c_str());
        }
    }

    // A request that has not arrived whole within the request deadline is cut off then,
    // however its client dribbles, and a head beyond its cap as soon as the cap is passed, long
    // before 10 MB are read; the browser's callback afterwards still signs in.
    void slow_or_oversized_requests_are_cut_off_data() {
        QTest::addColumn<int>("kind_value");  // a Hostility
        QTest::addColumn<int>("connections");
        QTest::newRow("trickling a byte every 2 s") << int(Hostility::trickle) << 1;
        QTest::newRow("an idle preconnect") << int(Hostility::idle) << 1;
        QTest::newRow("5 idle connections") << int(Hostility::idle) << 5;
        QTest::newRow("10 MB of request headers") << int(Hostility::flood) << 1;
    }
    void slow_or_oversized_requests_are_cut_off() {
        QFETCH(int, kind_value);
        const auto kind = static_cast<Hostility>(kind_value);
        QFETCH(int, connections);
        Session s;
        s.start_login();
        const auto port = s.server_port();
        QVERIFY(port.has_value());
        // 15 s: long enough for an unbounded server to show that it never cuts the trickle.
        HostileClient hostile(kind, connections, *port, 15s);
        QVERIFY(hostile.all_connected());
        const auto report = hostile.finish();
        for (const auto& closed : report.closed_after) {
            QVERIFY2(closed.has_value(), "the server kept a slow request past its deadline");
            qInfo("cut off after %lld ms", static_cast<long long>(closed->count()));
            QVERIFY2(*closed <= PROMPT, (std::to_string(closed->count()) + " ms").c_str());
        }
        if (kind == Hostility::flood) {
            qInfo("flood: %zu bytes sent before the server closed", report.bytes_sent);
            QVERIFY2(report.bytes_sent < FLOOD_BYTES, std::to_string(report.bytes_sent).c_str());
        }

        const RawAnswer answer =
            exchange("127.0.0.1", *port, get_request("/callback?token=rt-after-slow", *port));
        verify_callback_answer(answer);
        QVERIFY(eventually([&] { return s.recorder.logins() == 1; }));
        QCOMPARE(stored_token(), std::optional<std::string>("rt-after-slow"));
        QVERIFY(eventually([&] { return settings_loads_finished() == 1; }));
    }

    // A callback that is still arriving when the services stop (a logout, the window closing)
    // is never acted on: completed afterwards, it stores no token and signs nobody in.
    void request_in_progress_at_stop_is_never_acted_on() {
        Session s(quick_timings(1s));
        s.start_login();
        const auto port = s.server_port();
        QVERIFY(port.has_value());
        const int fd = connect_to("127.0.0.1", *port);
        QVERIFY(fd >= 0);
        const std::string start = "GET /callback?token=rt-late HTTP/1.1\r\nHost: localhost\r\n";
        ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        // One header line a second keeps the request alive past the stop's wait for the
        // server, then the request is completed.
        std::thread keeper([fd] {
            for (int i = 0; i < 7; ++i) {
                std::this_thread::sleep_for(1s);
                const std::string line = "X-Keep-" + std::to_string(i) + ": 1\r\n";
                if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) <= 0) return;
            }
            ::send(fd, "\r\n", 2, MSG_NOSIGNAL);
        });
        QTest::qWait(300);
        async::run_until_complete(s.core->stop_all_services());
        keeper.join();
        std::string answer;
        char buffer[1024];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) break;
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        QVERIFY2(answer.find("Token received!") == std::string::npos, answer.c_str());
        QVERIFY(!stored_token());
        QVERIFY(!s.core->has_refresh_token());
        QVERIFY(!logged("Received refresh token via callback."));
        QCOMPARE(s.recorder.logins(), 0);
    }

    // Stopping the services stops a callback server that still waits for the browser, at once:
    // a stalled client connected to it does not hold the stop, and the serving has ended when
    // the stop returns.
    void stopping_services_stops_the_callback_server_data() {
        QTest::addColumn<bool>("stalled_client");
        QTest::newRow("idle server") << false;
        QTest::newRow("a stalled client connected") << true;
    }
    void stopping_services_stops_the_callback_server() {
        QFETCH(bool, stalled_client);
        Session s(quick_timings(1s));
        s.start_login();
        QVERIFY(s.has_server());
        const int port = *s.server_port();
        int stalled = -1;
        if (stalled_client) {
            stalled = connect_to("127.0.0.1", port);
            QVERIFY(stalled >= 0);
            const std::string partial = "GET /call";
            ::send(stalled, partial.data(), partial.size(), MSG_NOSIGNAL);
            QTest::qWait(200);  // the server has taken the connection
        }
        async::run_until_complete(s.core->stop_all_services());
        QVERIFY(!s.has_server());
        QVERIFY(!accepts_connections("127.0.0.1", port));
        QVERIFY(logged("Local callback server stopped."));
        QVERIFY(!s.core->is_sign_in_in_progress());
        if (stalled >= 0) ::close(stalled);
        QCOMPARE(s.recorder.logins(), 0);
    }

    // A sign-in whose wait ran out leaves its server serving until the next sign-in, which
    // stops it before it starts its own (one sign-in at a time); stopping the services stops the
    // second, so no token can arrive after the stop.
    void a_new_sign_in_ends_the_earlier_one() {
        Session s(quick_timings(1s));
        s.start_login();
        const auto first = s.server_port();
        QVERIFY(first);
        QVERIFY(eventually([&] { return s.waiter()->done(); }, 10000));
        QVERIFY(accepts_connections("127.0.0.1", *first));
        // A client that holds a connection to the first server does not keep it alive.
        const int held = connect_to("127.0.0.1", *first);
        QVERIFY(held >= 0);
        s.start_login();
        const auto second = s.server_port();
        QVERIFY(second);
        QCOMPARE(s.recorder.statuses().count("Starting login..."), 2);
        if (*second != *first) QVERIFY(!accepts_connections("127.0.0.1", *first));
        async::run_until_complete(s.core->stop_all_services());
        QVERIFY(!accepts_connections("127.0.0.1", *first));
        QVERIFY(!accepts_connections("127.0.0.1", *second));
        QVERIFY(!s.has_server());
        ::close(held);
    }

    // Two clicks on the login button, the second while the first is still starting or while
    // its page waits for the user: one waiter, one verification and one success report.
    void double_click_signs_in_once_data() {
        QTest::addColumn<bool>("second_while_waiting");
        QTest::newRow("second click while starting") << false;
        QTest::newRow("second click while the page waits") << true;
    }
    void double_click_signs_in_once() {
        QFETCH(bool, second_while_waiting);
        Session s;
        if (second_while_waiting) {
            s.start_login();  // the user signs in on the page of the second click
            s.browser.on_open(deliver("rt-twice"));
            s.start_login();
        } else {
            s.browser.on_open(deliver("rt-twice"));
            const auto first = s.core->start_login();
            const auto second = s.core->start_login();
            async::run_until_complete(first);
            async::run_until_complete(second);
            QVERIFY(logged("Sign-in already in progress."));
            QCOMPARE(s.browser.opened().size(), std::size_t{1});
        }
        QVERIFY(eventually([&] { return s.recorder.logins() >= 1; }));
        QVERIFY(s.threads_end(20s));
        QTest::qWait(200);  // a second report would be on its way by now
        QCOMPARE(s.recorder.logins(), 1);
        QCOMPARE(s.recorder.statuses().count("Verifying authorization..."), 1);
        QCOMPARE(_backend->count("/user_info"), 2);  // app_login and location
    }

    // A stop of the services while the authorization probe is under way: when the stop has
    // returned, the sign-in reports nothing and calls the backend no more, although the probe
    // is answered afterwards.
    void nothing_of_the_sign_in_acts_after_a_stop() {
        std::atomic<bool> probed{false};
        _backend->on("GET", "/", [&probed](const FakeBackend::Request&, httplib::Response& res) {
            probed = true;
            std::this_thread::sleep_for(1500ms);
            res.set_content(R"j({"message": "probe"})j", "application/json");
        });
        Session s;
        s.browser.on_open(deliver("rt-stopped"));
        s.start_login();
        QVERIFY(eventually([&] { return probed.load(); }));
        const auto waiter = s.waiter();
        async::run_until_complete(s.core->stop_all_services());
        QVERIFY(waiter && waiter->done());
        const auto statuses = s.recorder.statuses();
        QTest::qWait(2500);  // the probe's answer has come by now
        QCOMPARE(s.recorder.statuses(), statuses);
        QCOMPARE(s.recorder.logins(), 0);
        QCOMPARE(_backend->count("/user_info"), 0);
    }

    // A click while the page waits for the user (its tab may have been closed) opens the same
    // page again and starts nothing new.
    void click_while_waiting_opens_the_page_again() {
        Session s(quick_timings(5s));
        s.start_login();
        const auto waiter = s.waiter();
        const auto port = s.server_port();
        s.start_login();
        QVERIFY(s.waiter() == waiter);
        QCOMPARE(s.server_port(), port);
        const auto opened = s.browser.opened();
        QCOMPARE(opened.size(), std::size_t{2});
        QCOMPARE(opened[1], opened[0]);
        QCOMPARE(s.recorder.statuses().count("Starting login..."), 1);
    }

    // A stop of the services ends the token wait of the sign-in before it returns, and the
    // next sign-in's token is verified once.
    void earlier_waiter_ignores_the_next_sign_in() {
        Session s(quick_timings(4s));
        s.start_login();  // the user never finishes this one
        const auto old_waiter = s.waiter();
        async::run_until_complete(s.core->stop_all_services());
        QVERIFY(old_waiter && old_waiter->done());
        s.browser.on_open(deliver("rt-after-stop"));
        s.start_login();
        QVERIFY(eventually([&] { return s.recorder.logins() >= 1; }));
        QVERIFY(s.threads_end(20s));
        QCOMPARE(s.recorder.logins(), 1);
        QCOMPARE(s.recorder.statuses().count("Verifying authorization..."), 1);
    }

    // Port 8550 taken: the server listens on 8551, and the sign-in page receives that port in
    // its form-encoded callback address.
    void busy_first_port_moves_to_the_next() {
        const int held = occupy(core::DEFAULT_PORT);
        const int next = occupy(core::DEFAULT_PORT + 1);
        if (next < 0) {
            if (held >= 0) ::close(held);
            QSKIP("port 8551 is in use by another process on this machine");
        }
        ::close(next);
        Session s;
        s.browser.on_open(deliver("rt-8551"));
        s.start_login();
        QVERIFY(eventually([&] { return s.recorder.logins() == 1; }));
        if (held >= 0) ::close(held);

        // The address, then this sign-in's one-time state (32 hex digits).
        const std::string address =
            WEBSITE_ORIGIN + "/app_login?callback_url=http%3A%2F%2Flocalhost%3A8551%2Fcallback";
        QCOMPARE(s.browser.opened().size(), std::size_t{1});
        const std::string opened = s.browser.opened().front();
        QCOMPARE(opened.substr(0, address.size() + 7), address + "&state=");
        QCOMPARE(opened.size(), address.size() + 7 + 32);
        QVERIFY(logged("Port 8550 is busy, trying next one."));
        QVERIFY(logged("Found available port: 8551"));
        QVERIFY(logged("Local callback server starting on http://localhost:8551"));
        QVERIFY(eventually([&] { return settings_loads_finished() == 1; }));
    }

    // A sign-in that cannot start reports the reason in red and leaves nothing running.
    void start_failures_data() {
        QTest::addColumn<bool>("all_ports_busy");
        QTest::addColumn<QStringList>("statuses");
        QTest::addColumn<int>("pages_opened");
        QTest::newRow("all ports busy")
            << true
            << QStringList{"Starting login...",
                           "Login Error: Could not find an available port. [red]"}
            << 0;
        QTest::newRow("browser cannot be opened")
            << false
            << QStringList{"Starting login...", "Opening browser for Google Sign-In...",
                           "Login Error: Could not open the sign-in page in the web browser. "
                           "[red]"}
            << 1;
    }
    void start_failures() {
        QFETCH(bool, all_ports_busy);
        QFETCH(QStringList, statuses);
        QFETCH(int, pages_opened);
        std::vector<int> held;
        if (all_ports_busy) {
            for (int p = core::DEFAULT_PORT; p <= core::DEFAULT_PORT + core::PORT_SEARCH_SPAN; ++p)
                held.push_back(occupy(p));
        }
        Session s;
        s.browser.refuse_to_open();
        s.start_login();
        for (int fd : held) {
            if (fd >= 0) ::close(fd);
        }
        QVERIFY2(s.recorder.statuses() == statuses, qPrintable(s.recorder.statuses().join(" | ")));
        QCOMPARE(static_cast<int>(s.browser.opened().size()), pages_opened);
        QVERIFY(!s.waiter());
        // The failed start stops all services, the server it may have started included.
        QVERIFY(!s.has_server());
        QVERIFY(s.threads_end(10s));
        QVERIFY(log_text().find("Login process failed: ") != std::string::npos);
    }

    // After the token arrives: the authorization probe decides, the backend is told of the
    // sign-in and the location, and the user sees each outcome.
    void verification_data() {
        QTest::addColumn<int>("refresh_status");  // 200: tokens are issued
        QTest::addColumn<QString>("refresh_body");
        QTest::addColumn<int>("probe_status");
        QTest::addColumn<int>("user_info_status");
        QTest::addColumn<bool>("geolocation_ok");
        QTest::addColumn<QString>("outcome");  // last status; empty: "Verifying authorization..."
        QTest::addColumn<QStringList>("user_info_bodies");
        QTest::addColumn<QStringList>("snackbars");
        const QString login = R"j({"app_login": true})j";
        const QString location = QString(R"j({"location": %1})j").arg(GEOLOCATION_ANSWER);
        QTest::newRow("verified") << 200 << "" << 200 << 200 << true << ""
                                  << QStringList{login, location} << QStringList{};
        QTest::newRow("geolocation fails")
            << 200 << "" << 200 << 200 << false << "" << QStringList{login} << QStringList{};
        const QString refused = R"j({"error": "storage down"})j";
        QTest::newRow("user information refused")
            << 200 << "" << 200 << 500 << true << "" << QStringList{login, location}
            << QStringList{"Error saving user info: 500 - " + refused,
                           "Error saving user info: 500 - " + refused};
        QTest::newRow("probe 403") << 200 << "" << 403 << 200 << true
                                   << "Authorization Failed (403). Check permissions. [red]"
                                   << QStringList{} << QStringList{};
        QTest::newRow("refresh 403 with a message")
            << 403 << R"j({"message": "The beta is full for now."})j" << 200 << 200 << true
            << "The beta is full for now. [red]" << QStringList{} << QStringList{};
        QTest::newRow("refresh fails")
            << 500 << R"j({"error": "boom"})j" << 200 << 200 << true
            << "Login Error (Connection): Failed to refresh authentication token before "
               "request. [red]"
            << QStringList{} << QStringList{};
    }
    void verification() {
        QFETCH(int, refresh_status);
        QFETCH(QString, refresh_body);
        QFETCH(int, probe_status);
        QFETCH(int, user_info_status);
        QFETCH(bool, geolocation_ok);
        QFETCH(QString, outcome);
        QFETCH(QStringList, user_info_bodies);
        QFETCH(QStringList, snackbars);
        const std::string token = "rt-verify";
        if (refresh_status != 200)
            refuse_refresh(token, refresh_status, refresh_body.toStdString());
        _probe_status = probe_status;
        if (user_info_status != 200) {
            _backend->on("POST", "/user_info", user_info_status, R"j({"error": "storage down"})j");
        }
        if (!geolocation_ok) _geolocation->on("GET", "/json", 500, "{}");

        Session s;
        s.browser.on_open(deliver(token));
        s.start_login();
        QVERIFY(eventually([&] { return s.browser.done(); }));
        QVERIFY(s.threads_end(20s));

        const bool verified = outcome.isEmpty();
        QCOMPARE(s.recorder.logins(), verified ? 1 : 0);
        QStringList expected{"Starting login...", "Opening browser for Google Sign-In...",
                             "Verifying authorization..."};
        if (!verified) expected << outcome;
        QCOMPARE(s.recorder.statuses(), expected);
        QCOMPARE(s.recorder.snackbars(), snackbars);

        const auto posts = _backend->requests("/user_info");
        QCOMPARE(static_cast<qsizetype>(posts.size()), user_info_bodies.size());
        for (int i = 0; i < user_info_bodies.size(); ++i) {
            QCOMPARE(nlohmann::json::parse(posts[i].body),
                     nlohmann::json::parse(user_info_bodies[i].toStdString()));
        }
        QCOMPARE(logged("Failed to retrieve geolocation data. Not sending user info."),
                 verified && !geolocation_ok);
        // Only a token the backend accepted is remembered for the next start; the client stays
        // set either way, so the next sign-in replaces it.
        QCOMPARE(stored_token(),
                 verified ? std::optional<std::string>(token) : std::optional<std::string>());
        QVERIFY(s.core->api_handler() != nullptr);
        // The settings load scheduled on the GUI loop runs whatever the probe said.
        QVERIFY(eventually([&] { return settings_loads_finished() == 1; }));
        QCOMPARE(_backend->count("/settings"), refresh_status == 200 ? 1 : 0);
        if (refresh_status == 200) verify_session_uses(token, 0);
    }

    // A browser sign-in after an earlier session (a stored token the backend rejected at
    // start-up, or a logout) runs every later call on the newly delivered token.
    void sign_in_replaces_the_earlier_session_data() {
        QTest::addColumn<bool>("old_token_rejected");
        QTest::newRow("stored token rejected at start-up") << true;
        QTest::newRow("after a logout") << false;
    }
    void sign_in_replaces_the_earlier_session() {
        QFETCH(bool, old_token_rejected);
        backend::RefreshTokenService store;
        QVERIFY(store.save_token("rt-old"));
        if (old_token_rejected) refuse_refresh("rt-old", 401, R"j({"error": "revoked"})j");

        Session s;
        const bool verified = async::run_until_complete(s.core->check_initial_token());
        QCOMPARE(verified, !old_token_rejected);
        if (verified) {
            async::run_until_complete(s.core->logout());
            QCOMPARE(s.recorder.logouts(), 1);
        } else {
            QCOMPARE(stored_token(), std::optional<std::string>("rt-old"));
        }

        const auto before = _backend->requests().size();
        s.browser.on_open(deliver("rt-new"));
        s.start_login();
        QVERIFY(eventually([&] { return s.recorder.logins() == 1; }));
        QVERIFY(eventually([&] { return settings_loads_finished() == (verified ? 2 : 1); }));
        // A later call of the session, as the dictation services make them.
        auto* api = s.core->api_handler();
        QVERIFY(api != nullptr);
        const auto later = api->make_request("GET", _backend->url() + "/later");
        QCOMPARE(later.status, 200L);
        QVERIFY(_backend->count("/later") == 1);
        verify_session_uses("rt-new", before);
        QCOMPARE(stored_token(), std::optional<std::string>("rt-new"));
    }

    // The start-up check of a stored token: true only when the probe says 200; a rejected
    // token stays on disk; the user sees nothing either way.
    void check_initial_token_data() {
        QTest::addColumn<QString>("stored");  // empty: no token file
        QTest::addColumn<bool>("broken_key_file");
        QTest::addColumn<int>("refresh_status");
        QTest::addColumn<int>("probe_status");
        QTest::addColumn<bool>("verified");
        QTest::addColumn<QString>("log_line");
        QTest::newRow("no stored token")
            << "" << false << 200 << 200 << false << "No stored refresh token found.";
        QTest::newRow("verified") << "rt-stored" << false << 200 << 200 << true
                                  << "Stored refresh token verified.";
        QTest::newRow("probe 403")
            << "rt-stored" << false << 200 << 403 << false
            << "Existing token verification failed (Status: 403). Proceeding to login.";
        QTest::newRow("refresh 403") << "rt-stored" << false << 403 << 200 << false
                                     << "Error verifying the stored refresh token: "
                                        "BetaProgramRestricted: closed";
        // The key is set aside with the token it encrypted; the sign-in that follows is told.
        QTest::newRow("damaged key file")
            << "rt-stored" << true << 200 << 200 << false << "No stored refresh token found.";
    }
    void check_initial_token() {
        QFETCH(QString, stored);
        QFETCH(bool, broken_key_file);
        QFETCH(int, refresh_status);
        QFETCH(int, probe_status);
        QFETCH(bool, verified);
        QFETCH(QString, log_line);
        backend::RefreshTokenService store;
        if (!stored.isEmpty()) QVERIFY(store.save_token(stored.toStdString()));
        std::string key_backup;
        if (broken_key_file) {
            std::ifstream in(store.key_path(), std::ios::binary);
            key_backup.assign(std::istreambuf_iterator<char>(in), {});
            std::ofstream(store.key_path(), std::ios::trunc) << "not a key";
        }
        if (refresh_status != 200) {
            refuse_refresh(stored.toStdString(), refresh_status, R"j({"message": "closed"})j");
        }
        _probe_status = probe_status;

        {
            Session s;
            QCOMPARE(async::run_until_complete(s.core->check_initial_token()), verified);
            QCOMPARE(s.recorder.statuses(), QStringList{});
            QCOMPARE(s.core->api_handler() != nullptr, verified);
            QCOMPARE(s.core->has_refresh_token(), verified);
            QVERIFY2(log_text().find(log_line.toStdString()) != std::string::npos,
                     qPrintable(log_line));
            if (verified) {
                QCOMPARE(_backend->count("/settings"), 1);
                QCOMPARE(
                    backend::SettingsHandler::get_instance().get_setting("transcription/language"),
                    backend::Json("de"));
                verify_session_uses(stored.toStdString(), 0);
            }
        }
        if (broken_key_file) {
            QVERIFY(!stored_token());
            // Nothing of it reaches the login view yet: the user sees no status at start-up.
            std::ofstream(store.key_path(), std::ios::trunc | std::ios::binary) << key_backup;
        } else if (!stored.isEmpty()) {
            QCOMPARE(stored_token(), std::optional<std::string>(stored.toStdString()));
        }
    }

    // A key file damaged from outside would make every sign-in forgotten at the next start. The
    // vault sets it aside and makes a new key, whether the damage is found by the start-up check
    // or by the sign-in's save; the token is stored, and the user is told once, at the sign-in.
    void damaged_key_is_replaced_and_the_user_told_data() {
        QTest::addColumn<bool>("checked_at_start");
        QTest::newRow("found by the start-up check") << true;
        QTest::newRow("found while storing the sign-in's token") << false;
    }
    void damaged_key_is_replaced_and_the_user_told() {
        QFETCH(bool, checked_at_start);
        backend::RefreshTokenService store;
        QVERIFY(store.save_token("rt-old"));
        std::ofstream(store.key_path(), std::ios::trunc | std::ios::binary) << "not a key at all";

        Session s;
        if (checked_at_start) {
            QVERIFY(!async::run_until_complete(s.core->check_initial_token()));
            QCOMPARE(s.recorder.snackbars(), QStringList{});
        }
        s.browser.on_open(deliver("rt-new"));
        s.start_login();
        QVERIFY(eventually([&] { return s.recorder.logins() == 1; }));
        QVERIFY(s.threads_end(20s));
        const QStringList told{
            "The stored sign-in key was damaged; it was set aside and a new one made."};
        QCOMPARE(s.recorder.snackbars(), told);
        QCOMPARE(stored_token(), std::optional<std::string>("rt-new"));
        QCOMPARE(s.recorder.statuses(),
                 (QStringList{"Starting login...", "Opening browser for Google Sign-In...",
                              "Verifying authorization..."}));

        // A later sign-in has nothing more to tell.
        s.browser.on_open(deliver("rt-later"));
        s.start_login();
        QVERIFY(eventually([&] { return s.recorder.logins() == 2; }));
        QVERIFY(s.threads_end(20s));
        QCOMPARE(s.recorder.snackbars(), told);
        QCOMPARE(stored_token(), std::optional<std::string>("rt-later"));
    }

    // Logout forgets the session everywhere and ends with the GUI's callback, with or without a
    // stored token and while a sign-in still waits for the browser.
    void logout_data() {
        QTest::addColumn<bool>("signed_in");
        QTest::addColumn<bool>("sign_in_waiting");
        QTest::newRow("signed in with a stored token") << true << false;
        QTest::newRow("no stored token") << false << false;
        QTest::newRow("while a sign-in waits for the browser") << false << true;
    }
    void logout() {
        QFETCH(bool, signed_in);
        QFETCH(bool, sign_in_waiting);
        Session s(quick_timings(1s));
        if (signed_in) {
            backend::RefreshTokenService store;
            QVERIFY(store.save_token("rt-logout"));
            QVERIFY(async::run_until_complete(s.core->check_initial_token()));
        }
        std::optional<int> port;
        if (sign_in_waiting) {
            s.start_login();
            port = s.server_port();
            QVERIFY(port.has_value());
        }
        const int statuses_before = static_cast<int>(s.recorder.statuses().size());

        async::run_until_complete(s.core->logout());
        QCOMPARE(s.recorder.logouts(), 1);
        QCOMPARE(s.recorder.statuses().mid(statuses_before), QStringList{"Logging out..."});
        QCOMPARE(s.recorder.snackbars(), QStringList{});
        QVERIFY(!stored_token());
        QVERIFY(s.core->api_handler() == nullptr);
        QVERIFY(!s.core->has_refresh_token());
        // The shared API client forgot the session: it has to be initialised anew.
        if (backend::ApiRequestHandler::instance_exists()) {
            bool initialised = true;
            try {
                initialised = backend::ApiRequestHandler::get_instance().is_initialized();
            } catch (const backend::ArgumentError&) {
                initialised = false;
            }
            QVERIFY(!initialised);
        }
        if (port) {
            QVERIFY(!s.has_server());
            QVERIFY(!accepts_connections("127.0.0.1", *port));
        }
    }

    // User information needs a signed-in client; without one it is not sent, and the user is
    // told.
    void user_info_needs_a_session() {
        Session s;
        QVERIFY(
            !async::run_until_complete(s.core->send_user_info(backend::Json{{"app_login", true}})));
        QCOMPARE(s.recorder.snackbars(),
                 QStringList{"Error: Authentication handler not ready to send user info."});
        QCOMPARE(_backend->count("/user_info"), 0);
    }

    // No secret leaves the process by the log or the screen, the stored token is private to
    // the user, and the callback server answers on 127.0.0.1 only.
    void secrets_and_exposure() {
        const std::string token = "rt-SECRET-b81f4c0e";
        std::vector<std::string> unreachable;
        Session s;
        s.browser.on_open([&unreachable, token](const QUrl& callback) {
            const int port = callback.port();
            std::vector<RawAnswer> answers;
            for (const auto& address : other_local_addresses()) {
                RawAnswer a = exchange(address, port, get_request("/callback?token=x", port), 2s);
                if (!a.connected) unreachable.push_back(address);
                answers.push_back(a);
            }
            answers.push_back(
                exchange("localhost", port, get_request("/callback?token=" + token, port)));
            return answers;
        });
        s.start_login();
        QVERIFY(eventually([&] { return s.browser.done(); }));
        QVERIFY(eventually([&] { return s.recorder.logins() == 1; }));
        QVERIFY(eventually([&] { return settings_loads_finished() == 1; }));
        const auto addresses = other_local_addresses();
        QCOMPARE(unreachable, addresses);
        verify_callback_answer(s.browser.answers().back());

        backend::RefreshTokenService store;
        const auto mode = std::filesystem::status(store.token_path()).permissions();
        QCOMPARE(static_cast<int>(mode & std::filesystem::perms::all),
                 static_cast<int>(std::filesystem::perms::owner_read |
                                  std::filesystem::perms::owner_write));

        async::run_until_complete(s.core->logout());
        std::vector<std::string> secrets{token};
        for (const auto& id : issued_id_tokens()) secrets.push_back(id);
        QVERIFY(secrets.size() >= 2);
        const std::string log = _log->text();
        const QString shown = (s.recorder.statuses() + s.recorder.snackbars()).join('\n');
        for (const auto& secret : secrets) {
            QVERIFY2(log.find(secret) == std::string::npos, secret.c_str());
            QVERIFY2(!shown.contains(QString::fromStdString(secret)), secret.c_str());
        }
        // The sign-in page address is all a browser's command line ever gets: no token in it.
        for (const auto& page : s.browser.opened()) QVERIFY(page.find("rt-") == std::string::npos);
    }
};

QTEST_GUILESS_MAIN(SignInTest)
#include "test_sign_in.moc"
