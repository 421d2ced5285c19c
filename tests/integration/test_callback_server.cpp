// The loopback callback server on its own, over real sockets, with a token sink the test holds
// back at will: which of several requests is acted on, what a stop guarantees while a token is
// being delivered, and how the connection cap makes room. (What the sign-in makes of the server
// is in test_sign_in.)

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <QtTest>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/app_core.h"
#include "core/callback_server.h"
#include "support/log_capture.h"

using namespace velmora;
using namespace std::chrono_literals;
using core::CallbackServer;

namespace {

const std::string ORIGIN = "https://signin.velmora.test";
const std::string PAGE_TEXT = "Token received!";

int connect_local(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n";
}

// A connection that has sent its request whole (it is in the server's socket buffer once
// send() returns: loopback delivers at once).
int send_request(int port, const std::string& request) {
    const int fd = connect_local(port);
    if (fd >= 0) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

// Everything the server sends until it closes the connection (or `limit`).
std::string read_all(int fd, std::chrono::milliseconds limit = 10s) {
    std::string out;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// A token sink the test opens and closes: a delivery waits at the gate while it is closed.
class GatedSink {
  public:
    CallbackServer::TokenSink sink() {
        return [this](const std::string& token) {
            std::unique_lock lock(_mutex);
            _tokens.push_back(token);
            _changed.notify_all();
            _changed.wait(lock, [this] { return _open; });
        };
    }
    void open() {
        std::lock_guard lock(_mutex);
        _open = true;
        _changed.notify_all();
    }
    bool wait_for_delivery(std::size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, limit, [&] { return _tokens.size() >= count; });
    }
    std::vector<std::string> tokens() const {
        std::lock_guard lock(_mutex);
        return _tokens;
    }

  private:
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = false;
    std::vector<std::string> _tokens;
};

// A server serving on a thread of the test; the end stops it and waits for that thread.
class Served {
  public:
    explicit Served(CallbackServer::TokenSink sink, core::CallbackServerLimits limits = {})
        : server(std::make_shared<CallbackServer>(std::move(sink), ORIGIN, limits)) {
        port = core::find_available_port();
        server->listen(port);
        _ended = std::async(std::launch::async, [s = server] { s->serve(); });
    }
    ~Served() {
        server->stop();
        _ended.wait();
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    bool ended_within(std::chrono::milliseconds limit) {
        return _ended.wait_for(limit) == std::future_status::ready;
    }

    std::shared_ptr<CallbackServer> server;
    int port = 0;

  private:
    std::future<void> _ended;
};

}  // namespace

class CallbackServerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<LogCapture> _log;

  private slots:
    void initTestCase() { _log = std::make_unique<LogCapture>(); }

    // Only the first complete GET is acted on. A GET that had arrived while the first was being
    // delivered gets the same page and is not acted on, whatever it asks for; the server then
    // stops.
    void queued_get_gets_the_page_without_being_acted_on_data() {
        QTest::addColumn<QString>("queued");
        QTest::newRow("a second callback") << "/callback?token=rt-second";
        QTest::newRow("the site icon") << "/favicon.ico";
    }
    void queued_get_gets_the_page_without_being_acted_on() {
        QFETCH(QString, queued);
        GatedSink gate;
        Served s(gate.sink());
        const int first = send_request(s.port, get("/callback?token=rt-first"));
        QVERIFY(gate.wait_for_delivery(1));
        const int second = send_request(s.port, get(queued.toStdString()));
        QVERIFY(first >= 0 && second >= 0);
        gate.open();

        const std::string first_answer = read_all(first);
        const std::string second_answer = read_all(second);
        QVERIFY2(first_answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0, first_answer.c_str());
        QVERIFY(first_answer.find(PAGE_TEXT) != std::string::npos);
        QCOMPARE(second_answer, first_answer);
        QVERIFY(s.ended_within(5s));
        QCOMPARE(gate.tokens(), std::vector<std::string>{"rt-first"});
        QCOMPARE(connect_local(s.port), -1);
    }

    // A token is taken only when every character of it may stand in a URL as it is; any other
    // is refused with 400 and no content, delivers nothing and does not end the serving, so a
    // sound callback afterwards still wins.
    void token_characters_data() {
        QTest::addColumn<QString>("encoded");  // what follows "token=rt-"
        QTest::addColumn<bool>("taken");
        QTest::newRow("letters, digits, - and _") << "AZaz09-_x" << true;
        QTest::newRow("every other URL character, percent-encoded")
            << "%2E%7E%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D" << true;
        QTest::newRow("carriage return") << "a%0Db" << false;
        QTest::newRow("line feed") << "a%0Ab" << false;
        QTest::newRow("escape") << "a%1B%5B31m" << false;
        QTest::newRow("NUL") << "a%00b" << false;
        QTest::newRow("tab") << "a%09b" << false;
        QTest::newRow("DEL") << "a%7Fb" << false;
        QTest::newRow("blank, as +") << "a+b" << false;
        QTest::newRow("blank, as %20") << "a%20b" << false;
        QTest::newRow("double quote") << "a%22b" << false;
        QTest::newRow("angle bracket") << "a%3Cb" << false;
        QTest::newRow("backslash") << "a%5Cb" << false;
        QTest::newRow("percent sign") << "a%25b" << false;
        QTest::newRow("beyond ASCII") << "caf%C3%A9" << false;
    }
    void token_characters() {
        QFETCH(QString, encoded);
        QFETCH(bool, taken);
        GatedSink gate;
        gate.open();
        Served s(gate.sink());
        const std::string first =
            read_all(send_request(s.port, get("/callback?token=rt-" + encoded.toStdString())));
        if (taken) {
            QVERIFY(first.find(PAGE_TEXT) != std::string::npos);
            const auto decoded = QByteArray::fromPercentEncoding(encoded.toLatin1()).toStdString();
            QCOMPARE(gate.tokens(), std::vector<std::string>{"rt-" + decoded});
            QVERIFY(s.ended_within(5s));
            return;
        }
        QVERIFY2(first.rfind("HTTP/1.1 400 ", 0) == 0, first.c_str());
        QVERIFY(first.find("\r\nContent-Length: 0\r\n") != std::string::npos);
        QCOMPARE(first.find(PAGE_TEXT), std::string::npos);
        const std::string second = read_all(send_request(s.port, get("/callback?token=rt-sound")));
        QVERIFY(second.find(PAGE_TEXT) != std::string::npos);
        QCOMPARE(gate.tokens(), std::vector<std::string>{"rt-sound"});
    }

    // A stop while a token is being delivered waits for that delivery and no longer; after it
    // returns nothing is delivered, and the requests still arriving are cut off unanswered.
    void stop_waits_for_a_delivery_in_progress_and_no_more() {
        GatedSink gate;
        Served s(gate.sink());
        const int slow = connect_local(s.port);
        const std::string partial = "GET /callback?token=rt-slow HTTP/1.1\r\nHost: localhost\r\n";
        ::send(slow, partial.data(), partial.size(), MSG_NOSIGNAL);
        const int first = send_request(s.port, get("/callback?token=rt-first"));
        QVERIFY(gate.wait_for_delivery(1));

        auto stopped = std::async(std::launch::async, [server = s.server] { server->stop(); });
        QVERIFY2(stopped.wait_for(300ms) == std::future_status::timeout,
                 "stop returned while a token was being delivered");
        gate.open();
        QVERIFY(stopped.wait_for(5s) == std::future_status::ready);
        // The port is closed with the stop, not some time after it.
        QCOMPARE(connect_local(s.port), -1);
        QVERIFY(s.ended_within(2s));
        ::send(slow, "\r\n", 2, MSG_NOSIGNAL);

        QVERIFY(read_all(first).find(PAGE_TEXT) != std::string::npos);
        QCOMPARE(read_all(slow, 2s), std::string());
        QCOMPARE(gate.tokens(), std::vector<std::string>{"rt-first"});
    }

    // A stop before any request: serving has ended when it returns, and nothing is ever
    // delivered.
    void stop_before_any_request() {
        GatedSink gate;
        gate.open();
        Served s(gate.sink());
        const int idle = connect_local(s.port);
        QVERIFY(idle >= 0);
        s.server->stop();
        QCOMPARE(connect_local(s.port), -1);
        QVERIFY(s.ended_within(2s));
        QCOMPARE(read_all(idle, 2s), std::string());
        QVERIFY(!s.server->unless_stopped([] {}));
        QCOMPARE(gate.tokens(), std::vector<std::string>{});
    }

    // More idle connections than the server holds: the oldest make room, so the browser's
    // callback, arriving last, is still served at once.
    void connection_cap_makes_room_for_the_newest() {
        const auto notes_before = _log->count("Callback server: ");
        GatedSink gate;
        gate.open();
        core::CallbackServerLimits limits;
        limits.max_connections = 4;
        Served s(gate.sink(), limits);
        std::vector<int> idle;
        for (int i = 0; i < 12; ++i) idle.push_back(connect_local(s.port));
        QTest::qWait(200);
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = read_all(send_request(s.port, get("/callback?token=rt-real")));
        QVERIFY(std::chrono::steady_clock::now() - start < 1s);
        QVERIFY(answer.find(PAGE_TEXT) != std::string::npos);
        QCOMPARE(gate.tokens(), std::vector<std::string>{"rt-real"});
        for (int fd : idle) {
            if (fd >= 0) ::close(fd);
        }
        // The flood of cut-offs was not written line by line into the log.
        QVERIFY(_log->count("Callback server: ") - notes_before <= 6);
    }
};

QTEST_GUILESS_MAIN(CallbackServerTest)
#include "test_callback_server.moc"
