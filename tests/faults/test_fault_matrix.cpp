// The fault matrix: one row per failure of the world outside the program (backend, transcription
// service, the disk under the token vault, the log bucket, the geolocation service, the update
// download), each driven over real sockets or real files against the fakes. Every row checks that
// the program survives, the exact text the user is given, the log line that records the fault,
// and that nothing stored is lost: the token on disk, the settings, the folders the program
// writes into.

#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QTcpServer>
#include <QThread>
#include <QtTest>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "async/async.h"
#include "backend/api_request_handler.h"
#include "backend/refresh_token_service.h"
#include "backend/settings_handler.h"
#include "core/app_core.h"
#include "diagnostics/geolocation.h"
#include "diagnostics/log_upload.h"
#include "events/event_bus.h"
#include "fakes/fake_backend.h"
#include "fakes/fake_transcription_service.h"
#include "logging/log_file.h"
#include "pipeline/llm_service.h"
#include "pipeline/microphone.h"
#include "pipeline/transcription_client.h"
#include "platform/paths.h"
#include "support/child_process.h"
#include "support/fake_storage.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/test_pki.h"
#include "updates/update_checker.h"

using namespace velmora;
using namespace std::chrono_literals;
using async::run_until_complete;
namespace fs = std::filesystem;

namespace {

constexpr const char* STORED_TOKEN = "rt-matrix-0b7c1d9e4f2a";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.insert(it->path().filename().string());
    }
    return names;
}

std::set<std::string> vault_files() {
    return {backend::KEY_FILE_NAME, backend::TOKEN_FILE_NAME};
}

// A loopback port nothing listens on.
int closed_port() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// `pattern` as a regular expression in which "*" stands for any text within one line (the
// transport's own wording of a failure, a port, a duration).
QString wildcard_rx(const QString& pattern) {
    QString rx;
    for (const auto& part : pattern.split('*')) {
        if (!rx.isEmpty() || pattern.startsWith('*')) rx += "[^\\n]*";
        rx += QRegularExpression::escape(part);
    }
    return rx;
}

// True when some log line's message field matches `pattern`.
bool log_matches(const LogCapture& log, const QString& pattern) {
    const QRegularExpression re(" - " + wildcard_rx(pattern) + "\\n");
    return re.match(QString::fromStdString(log.text())).hasMatch();
}

// True when the whole of `text` matches `pattern`.
bool text_matches(const std::string& text, const QString& pattern) {
    const QRegularExpression re(QRegularExpression::anchoredPattern(wildcard_rx(pattern)));
    return re.match(QString::fromStdString(text)).hasMatch();
}

std::size_t uploads_requested(const LogCapture& log) {
    return log.count("Initiated non-blocking upload for log file") + log.count("Cannot upload.");
}

// What the core told the GUI, in order.
struct GuiRecorder {
    std::vector<std::string> events;
    std::vector<std::string> take() { return std::exchange(events, {}); }

    core::AppCoreCallbacks callbacks() {
        core::AppCoreCallbacks cb;
        cb.update_status_callback = [this](const std::string& m,
                                           const std::optional<std::string>& c) {
            events.push_back("status:" + m + ":" + c.value_or(""));
        };
        cb.update_mic_button_callback = [this](bool on, const std::string& tip,
                                               const std::optional<std::string>& colour) {
            events.push_back(std::string("button:") + (on ? "on" : "off") + ":" + tip + ":" +
                             colour.value_or(""));
        };
        cb.show_snackbar_callback = [this](const std::string& m) {
            events.push_back("snackbar:" + m);
        };
        cb.schedule_coro_callback = [](std::function<void()> fn) {
            QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn),
                                      Qt::QueuedConnection);
        };
        cb.update_mic_activation_ring_callback = [this](bool on) {
            events.push_back(std::string("ring:") + (on ? "true" : "false"));
        };
        return cb;
    }
};

// The microphone of these rows captures nothing: the faults are on the network side, and the
// machine's capture device is not what they test.
class SilentMicrophone : public pipeline::MicrophonePublisher {
  public:
    using pipeline::MicrophonePublisher::MicrophonePublisher;
    async::Task<void> start() override { co_return; }
    async::Task<void> stop() override { co_return; }
};

// The fake transcription service on a thread of its own, so that the test can stop its event
// loop (a service that answers no ping) while the client's loop runs on.
class ServiceOnThread {
  public:
    ServiceOnThread() {
        _anchor.moveToThread(&_thread);
        _thread.start();
        on_thread([this] { _service = new FakeTranscriptionService(pki("trusted")); });
    }
    ~ServiceOnThread() {
        on_thread([this] {
            delete _service;
            _anchor.moveToThread(QCoreApplication::instance()->thread());
        });
        _thread.quit();
        _thread.wait();
    }
    ServiceOnThread(const ServiceOnThread&) = delete;
    ServiceOnThread& operator=(const ServiceOnThread&) = delete;

    QString url() {
        QString u;
        on_thread([&] { u = _service->url(); });
        return u;
    }
    template <class F>
    void on_thread(F f) {
        QMetaObject::invokeMethod(&_anchor, std::move(f), Qt::BlockingQueuedConnection);
    }
    // Runs `f` with the service on its thread, without waiting for it.
    void post(std::function<void(FakeTranscriptionService&)> f) {
        QMetaObject::invokeMethod(
            &_anchor, [this, f = std::move(f)] { f(*_service); }, Qt::QueuedConnection);
    }
    bool client_gone() {
        bool gone = false;
        on_thread([&] { gone = _service->client_gone; });
        return gone;
    }
    QStringList texts() {
        QStringList t;
        on_thread([&] { t = _service->texts; });
        return t;
    }

  private:
    QThread _thread;
    QObject _anchor;
    FakeTranscriptionService* _service = nullptr;
};

// A plain HTTP server for one download on raw sockets: it answers the first request with
// `head` and `body` and then ends the connection, with a reset when `reset` is true (the
// transfer is broken off) or an orderly close otherwise.
class RawDownloadServer {
  public:
    RawDownloadServer(std::string head, std::string body, bool reset)
        : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            qFatal("the download server cannot listen");
        }
        socklen_t length = sizeof address;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
        ::listen(_fd, 4);
        _thread = std::thread([this, head = std::move(head), body = std::move(body), reset] {
            const int c = ::accept(_fd, nullptr, nullptr);
            if (c < 0) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            const std::string answer = head + body;
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (reset) {
                // Give the client the bytes before the reset discards what is still queued.
                std::this_thread::sleep_for(200ms);
                linger hard{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            ::close(c);
        });
    }
    ~RawDownloadServer() {
        ::shutdown(_fd, SHUT_RDWR);  // ends an accept that never got a client
        _thread.join();
        ::close(_fd);
    }
    RawDownloadServer(const RawDownloadServer&) = delete;
    RawDownloadServer& operator=(const RawDownloadServer&) = delete;

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(_port) + path;
    }

  private:
    int _fd;
    int _port = 0;
    std::thread _thread;
};

backend::ApiRequestHandler& fresh_api_client(const std::string& url) {
    if (backend::ApiRequestHandler::instance_exists()) {
        auto& api = backend::ApiRequestHandler::get_instance();
        if (api.is_initialized()) api.reset();
    }
    return backend::ApiRequestHandler::get_instance(url, STORED_TOKEN);
}

}  // namespace

class FaultMatrix : public QObject {
    Q_OBJECT

    std::unique_ptr<LogCapture> _log;

    static fs::path data_dir() { return platform::user_data_dir(); }
    static fs::path token_file() { return data_dir() / backend::TOKEN_FILE_NAME; }
    static fs::path key_file() { return data_dir() / backend::KEY_FILE_NAME; }
    static backend::SettingsHandler& settings() { return backend::SettingsHandler::get_instance(); }

    // The settings a signed-in user had before the fault.
    static backend::Json stored_settings() {
        return backend::Json{{backend::LANGUAGE_KEY, "German (Germany)"},
                             {backend::ACTIVATION_MODE_KEY, "direct_mic"},
                             {backend::TOLERANCE_KEY, 7}};
    }

    QStringList with_paths(QStringList patterns) const {
        for (auto& p : patterns) {
            p.replace("{token}", QString::fromStdString(token_file().string()));
            p.replace("{key}", QString::fromStdString(key_file().string()));
            p.replace("{app.log}", QString::fromStdString(logging::log_file_path().string()));
        }
        return patterns;
    }

    void verify_logged(const QStringList& patterns) const {
        for (const auto& p : with_paths(patterns)) {
            QVERIFY2(log_matches(*_log, p), qPrintable("not logged: " + p));
        }
    }

    // The stored token survived: the vault's folder holds the key and the token file and no
    // leftover of a save, and a new instance (the next start) loads the token.
    static void verify_token_kept() {
        QCOMPARE(names_in(data_dir()), vault_files());
        QCOMPARE(backend::RefreshTokenService().load_token(),
                 std::optional<std::string>(STORED_TOKEN));
    }

  private slots:
    void initTestCase() {
        qputenv("VELMORA_EXTRA_CA_FILE", QByteArray::fromStdString(pki("trusted-ca.pem")));
        // Uploads requested by the rows find no log file, except in the rows about uploads.
        fs::remove(logging::log_file_path());
    }

    void init() {
        fs::remove_all(data_dir());
        QVERIFY(backend::RefreshTokenService().save_token(STORED_TOKEN));
        settings().reset_for_testing();
        _log = std::make_unique<LogCapture>();
    }

    void cleanup() {
        _log.reset();
        std::error_code ec;
        fs::permissions(data_dir(), fs::perms::owner_all, ec);
        fs::remove(logging::log_file_path(), ec);
    }

    // The backend fails while a signed-in user's settings are loaded and user information is
    // sent: the load reports false and keeps the settings the user had, the user sees the
    // snackbar of the failed send (naming a server out of reach as such), and the refresh token
    // on disk is untouched.
    void backend_faults_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("snackbar");
        QTest::addColumn<QStringList>("logged");
        QTest::newRow("backend down")
            << "down"
            << "Unexpected error saving user info: Cannot reach the server at "
               "https://127.0.0.1:*: Failed to connect to 127.0.0.1 port *"
            << QStringList{"Error refreshing ID token: Failed to connect to 127.0.0.1 port *",
                           "Exception during settings fetch: Cannot reach the server at "
                           "https://127.0.0.1:*: Failed to connect to 127.0.0.1 port *",
                           "Unexpected error sending user info: Cannot reach the server at "
                           "https://127.0.0.1:*: Failed to connect to 127.0.0.1 port *"};
        QTest::newRow("HTTP 500")
            << "500"
            << R"(Error saving user info: 500 - {"error": "internal"})"
            << QStringList{
                   R"(Error fetching settings: 500 - {"error": "internal"})",
                   R"(Failed to send user info. Status: 500, Response: {"error": "internal"})"};
        QTest::newRow("401 after a fresh token")
            << "401 twice"
            << R"(Error saving user info: 401 - {"error": "revoked"})"
            << QStringList{
                   "Retrying request with new token.",
                   R"(Error fetching settings: 401 - {"error": "revoked"})",
                   R"(Failed to send user info. Status: 401, Response: {"error": "revoked"})"};
        QTest::newRow("403 with a message")
            << "403"
            << "Unexpected error saving user info: BetaProgramRestricted: The beta is full for now."
            << QStringList{
                   "Exception during settings fetch: BetaProgramRestricted: The beta is "
                   "full for now.",
                   "Unexpected error sending user info: BetaProgramRestricted: The beta "
                   "is full for now."};
        QTest::newRow("stall past the time limit")
            << "stall"
            << "Unexpected error saving user info: Cannot reach the server at https://*: "
               "Operation timed out: no data received for 10 seconds"
            << QStringList{
                   "Error refreshing ID token: Operation timed out: no data received for "
                   "10 seconds",
                   "Exception during settings fetch: Cannot reach the server at https://*: "
                   "Operation timed out: no data received for 10 seconds"};
    }
    void backend_faults() {
        QFETCH(QString, fault);
        QFETCH(QString, snackbar);
        QFETCH(QStringList, logged);
        FakeBackend backend(pki("trusted"));
        // Holds the request until the row is over, so the client meets a server that accepted it
        // and never answers within its time limit.
        test::Gate stall;
        const auto release = qScopeGuard([&] { stall.open(); });  // before the backend goes
        if (fault == "403") {
            backend.on("POST", "/refresh_id_token", 403,
                       R"({"message": "The beta is full for now."})");
        } else if (fault == "stall") {
            backend.on("POST", "/refresh_id_token",
                       [&stall](const FakeBackend::Request&, httplib::Response& res) {
                           stall.wait(30s);
                           res.status = 503;
                       });
        } else {
            backend.on("POST", "/refresh_id_token", 200,
                       R"({"id_token": "idt-matrix", "expires_in": 3600})");
        }
        if (fault == "500" || fault == "401 twice") {
            const int status = fault == "500" ? 500 : 401;
            const std::string body =
                status == 500 ? R"({"error": "internal"})" : R"({"error": "revoked"})";
            backend.on("GET", "/settings", status, body);
            backend.on("POST", "/user_info", status, body);
        }
        const std::string url =
            fault == "down" ? "https://127.0.0.1:" + std::to_string(closed_port()) : backend.url();
        auto& api = fresh_api_client(url);
        settings().initialize(&api);
        const auto before = stored_settings();
        for (const auto& [key, value] : before.items()) {
            settings().update_setting(key, value);
        }

        GuiRecorder gui;
        core::AppCore app_core(gui.callbacks());
        app_core.set_api_handler_for_testing(&api);
        QVERIFY(!run_until_complete(settings().load_settings()));
        QCOMPARE(settings().get_all_settings(), stored_settings());
        QVERIFY(!run_until_complete(app_core.send_user_info(backend::Json{{"app_login", true}})));
        const auto shown = gui.take();
        QCOMPARE(shown.size(), std::size_t{1});
        QVERIFY2(text_matches(shown.front(), "snackbar:" + snackbar), shown.front().c_str());
        verify_logged(logged);

        if (fault == "401 twice") {
            // One retry per call with a fresh token, never a second.
            QCOMPARE(backend.count("/settings"), 2);
            QCOMPARE(backend.count("/user_info"), 2);
            QCOMPARE(backend.count("/refresh_id_token"), 3);
        }
        QCOMPARE(settings().get_all_settings(), stored_settings());
        verify_token_kept();
        run_until_complete(app_core.stop_all_services());
    }

    // The transcription service fails when a recording starts or while it streams. A failed
    // start leaves the services ready, the button off and the snackbar naming the service's
    // refusal; a failure while streaming ends the stream without a word to the user, and the
    // next press of the button turns recording off cleanly.
    void transcription_faults_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("snackbar");  // empty: the recording starts
        QTest::addColumn<QString>("logged");
        QTest::newRow("service down")
            << "down"
            << "Dictation could not start: the transcription service refused the connection."
            << "Connection refused. Is the server running at {url}?";
        QTest::newRow("handshake refused, connection closed at once")
            << "refused"
            << "Dictation could not start: the transcription service refused the connection "
               "(status 500)."
            << "WebSocket connection failed: Status 500. Check URI and auth.";
        QTest::newRow("handshake answered 403")
            << "403"
            << "Dictation could not start: the transcription service refused the connection "
               "(status 403)."
            << "WebSocket connection failed: Status 403. Check URI and auth.";
        QTest::newRow("connection dropped mid-stream")
            << "drop"
            << ""
            << "Connection closed with error: no close frame received (*)";
        QTest::newRow("ping never answered")
            << "no pong"
            << ""
            << "Connection closed with error: keepalive ping timeout: no pong within 300 ms";
        QTest::newRow("garbage message") << "garbage"
                                         << ""
                                         << "Received non-JSON message: \x01garbage{{ not json";
        // A forced quit: the core goes without stopping the recording. The client must not
        // outlive the bus it publishes on, or the connection's later end resumes it there.
        QTest::newRow("core gone mid-stream")
            << "core gone"
            << ""
            << "WebSocketTranscriptionClient stopped at once, without closing handshake.";
    }
    void transcription_faults() {
        QFETCH(QString, fault);
        QFETCH(QString, snackbar);
        QFETCH(QString, logged);
        FakeBackend backend(pki("trusted"));
        backend.on("POST", "/refresh_id_token", 200,
                   R"({"id_token": "idt-stream", "expires_in": 3600})");
        auto& api = fresh_api_client(backend.url());
        settings().initialize(&api);

        std::unique_ptr<RefusingTranscriptionService> refusing;
        std::unique_ptr<ServiceOnThread> service;
        QString url;
        if (fault == "down") {
            url = QString("wss://127.0.0.1:%1/").arg(closed_port());
        } else if (fault == "refused" || fault == "403") {
            refusing = std::make_unique<RefusingTranscriptionService>(
                pki("trusted"), fault == "403" ? 403 : 500,
                fault == "403" ? RefusingTranscriptionService::After::Wait
                               : RefusingTranscriptionService::After::Close);
            url = refusing->url();
        } else {
            service = std::make_unique<ServiceOnThread>();
            url = service->url();
        }
        qputenv("VELMORA_TRANSCRIPTION_URL", url.toUtf8());

        GuiRecorder gui;
        auto owned_core = std::make_unique<core::AppCore>(gui.callbacks());
        auto& app_core = *owned_core;
        pipeline::TranscriptionTimings timings;
        timings.open_timeout = 5s;
        timings.ping_interval = 200ms;
        timings.ping_timeout = 300ms;
        app_core.set_transcription_timings_for_testing(timings);
        app_core.set_api_handler_for_testing(&api);
        run_until_complete(app_core.start_core_services());
        app_core.replace_microphone_for_testing(
            std::make_unique<SilentMicrophone>(*app_core.event_bus_for_testing()));

        const bool started = run_until_complete(app_core.toggle_mic());
        QCOMPARE(started, snackbar.isEmpty());
        QString line = logged;
        line.replace("{url}", url);
        if (!started) {
            QCOMPARE(gui.take(),
                     (std::vector<std::string>{"button:off:Start Recording:black_opacity_50",
                                               "snackbar:" + snackbar.toStdString()}));
            verify_logged({line});
            QVERIFY(app_core.are_core_services_running());
            QVERIFY(!app_core.is_mic_publishing());
            QVERIFY(!app_core.transcription_client_for_testing());
        } else {
            QCOMPARE(gui.take(), std::vector<std::string>{"button:on:Stop Recording:red"});
            QTRY_VERIFY_WITH_TIMEOUT(service->texts().size() == 1, 10000);  // the configuration
            if (fault == "core gone") {
                owned_core.reset();
                verify_logged({line});
                QTRY_VERIFY_WITH_TIMEOUT(service->client_gone(), 10000);
                return;
            }
            if (fault == "drop") {
                service->post([](FakeTranscriptionService& s) { s.client()->abort(); });
            } else if (fault == "no pong") {
                // Its loop stands still: no pong can be sent.
                service->post(
                    [](FakeTranscriptionService&) { std::this_thread::sleep_for(1500ms); });
            } else {
                service->post([](FakeTranscriptionService& s) {
                    s.send(QString::fromUtf8("\x01garbage{{ not json"));
                    s.send(R"({"activated": true})");
                });
            }
            QTRY_VERIFY_WITH_TIMEOUT(log_matches(*_log, line), 10000);
            auto* llm = app_core.llm_service_for_testing();
            if (fault == "garbage") {
                // The stream goes on: the message after the garbage still arrives.
                QTRY_VERIFY_WITH_TIMEOUT(!gui.events.empty(), 10000);
                QCOMPARE(gui.take(), std::vector<std::string>{"ring:true"});
                QVERIFY(app_core.transcription_client_for_testing()->is_connected());
                QVERIFY(!llm->is_stopped());
                QVERIFY(app_core.is_mic_publishing());  // the user switches it off
                QVERIFY(run_until_complete(app_core.toggle_mic()));
                QCOMPARE(gui.take(),
                         std::vector<std::string>{"button:off:Start Recording:black_opacity_50"});
            } else {
                // The end of the stream reached the assistant service, and the loss ended the
                // recording, told the user and offered the Retry.
                QTRY_VERIFY_WITH_TIMEOUT(llm->is_stopped(), 10000);
                QTRY_VERIFY_WITH_TIMEOUT(!app_core.is_mic_publishing(), 10000);
                const auto told = gui.take();
                QCOMPARE(told.size(), std::size_t{2});
                QVERIFY(told[0].starts_with("snackbar:Connection to the transcription service"));
                QCOMPARE(told[1], "button:off:Start Recording:black_opacity_50");
                QCOMPARE(app_core.retry_kind(), core::RetryKind::Transcription);
            }
            QVERIFY(!app_core.is_mic_publishing());
            if (fault == "garbage") {
                QTRY_VERIFY_WITH_TIMEOUT(service->texts().contains(pipeline::END_STREAM), 10000);
            }
        }
        run_until_complete(app_core.stop_all_services());
    }

    // The disk under the token vault fails. A save that cannot be written returns false and
    // leaves the previous token readable and no temporary file; a load of damaged files gives
    // the login view without a status text, deletes only a token that can never be decrypted
    // with a usable key, and replaces only a damaged key, which it keeps with its token.
    void vault_faults_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QStringList>("logged");
        QTest::newRow("disk full while saving")
            << "disk full" << QStringList{"Error saving the refresh token to {token}"};
        QTest::newRow("read-only folder while saving")
            << "read-only" << QStringList{"Error saving the refresh token to {token}"};
        QTest::newRow("corrupt key file on load")
            << "corrupt key"
            << QStringList{
                   "The encryption key in {key} cannot be used (*); it was moved to "
                   "{key}.damaged-* and a new key is made.",
                   "The refresh token encrypted with that key was moved from {token} to "
                   "{token}.unreadable-*; the user has to sign in again.",
                   "No stored refresh token found."};
        QTest::newRow("corrupt token file on load")
            << "corrupt token"
            << QStringList{
                   "Could not decrypt the refresh token in {token}: the encryption key "
                   "might have changed or the file is damaged.",
                   "No stored refresh token found."};
    }
    void vault_faults() {
        QFETCH(QString, fault);
        QFETCH(QStringList, logged);
        const auto key = read_file(key_file());
        const auto token = read_file(token_file());
        if (fault == "disk full") {
            // The file size limit makes the write fail with EFBIG, as a full disk fails it with
            // ENOSPC; the row's own log stays far below the limit.
            backend::RefreshTokenService service;
            rlimit old_limit{};
            QVERIFY(::getrlimit(RLIMIT_FSIZE, &old_limit) == 0);
            rlimit limit = old_limit;
            limit.rlim_cur = rlim_t{16} * 1024;
            const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
            QVERIFY(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
            const bool saved = service.save_token(std::string(std::size_t{40} * 1024, 'L'));
            ::setrlimit(RLIMIT_FSIZE, &old_limit);
            ::signal(SIGXFSZ, old_handler);
            QVERIFY(!saved);
        } else if (fault == "read-only") {
            // The tests run as root, whom permission bits do not stop: the save runs in a child
            // that gives up the capabilities overriding them, so the 0500 folder binds it as it
            // binds any user.
            fs::permissions(data_dir(), fs::perms::owner_read | fs::perms::owner_exec);
            const auto child = run_in_child(
                [] { return int(backend::RefreshTokenService().save_token("rt-replacement")); },
                {.without_permission_override = true});
            fs::permissions(data_dir(), fs::perms::owner_all);
            QCOMPARE(child.code, 0);  // false, neither a crash nor a success
        } else {
            if (fault == "corrupt key") write_file(key_file(), "my-passphrase-not-a-fernet-key");
            if (fault == "corrupt token") write_file(token_file(), "gAAAAABnot-a-fernet-token==");
            GuiRecorder gui;
            core::AppCore app_core(gui.callbacks());
            QVERIFY(!run_until_complete(app_core.check_initial_token()));
            QCOMPARE(gui.take(), std::vector<std::string>{});  // the login view, no status
            QVERIFY(!app_core.api_handler());
            run_until_complete(app_core.stop_all_services());
        }
        verify_logged(logged);

        if (fault == "corrupt key") {
            // Both are kept under other names, a new key takes the damaged one's place, and the
            // next sign-in's token is stored and loads.
            std::multiset<std::string> kept;
            for (const auto& name : names_in(data_dir())) {
                if (name != backend::KEY_FILE_NAME) kept.insert(read_file(data_dir() / name));
            }
            QCOMPARE(kept, (std::multiset<std::string>{"my-passphrase-not-a-fernet-key", token}));
            QVERIFY(!fs::exists(token_file()));
            QVERIFY(backend::RefreshTokenService().save_token(STORED_TOKEN));
            QCOMPARE(backend::RefreshTokenService().load_token(),
                     std::optional<std::string>(STORED_TOKEN));
            return;
        }
        if (fault == "corrupt token") {
            // A token that can never be decrypted is lost; the key stays for good and the next
            // sign-in's token is stored and loads.
            QCOMPARE(names_in(data_dir()), std::set<std::string>{backend::KEY_FILE_NAME});
            QCOMPARE(read_file(key_file()), key);
            QVERIFY(backend::RefreshTokenService().save_token(STORED_TOKEN));
        } else {
            QCOMPARE(read_file(token_file()), token);
        }
        verify_token_kept();
    }

    // The log bucket and the geolocation service fail: nothing reaches the user, the log says
    // what happened, and the log file itself is left as it was.
    void diagnostics_faults_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<int>("uploads");  // log uploads the failure requested
        QTest::newRow("storage endpoint down")
            << "storage down"
            << "Error uploading file {app.log} to GCS bucket velmora-log: Failed to connect to "
               "127.0.0.1 port *"
            << 1;
        QTest::newRow("storage endpoint refusing")
            << "storage 503"
            << "Error uploading file {app.log} to GCS bucket velmora-log: 503 Server Error: "
               "Service Unavailable for url: {storage}/upload/storage/v1/b/velmora-log/o?*"
            << 1;
        QTest::newRow("geolocation answering 429")
            << "geolocation 429"
            << "Error fetching geolocation: 429 Client Error: Too Many Requests for url: "
               "{geolocation}/json"
            << 0;
    }
    void diagnostics_faults() {
        QFETCH(QString, fault);
        QFETCH(QString, logged);
        QFETCH(int, uploads);
        FakeStorage storage;
        storage.set_status(503);
        FakeBackend geolocation;
        geolocation.on("GET", "/json", 429, R"({"error": "rate limited"})");
        qputenv("VELMORA_GEOLOCATION_URL", QByteArray::fromStdString(geolocation.url()));
        const std::string down = "http://127.0.0.1:" + std::to_string(closed_port());
        qputenv("VELMORA_LOG_UPLOAD_URL",
                QByteArray::fromStdString(fault == "storage down" ? down : storage.url()));
        const auto restore = qScopeGuard([] {
            qputenv("VELMORA_LOG_UPLOAD_URL", "http://127.0.0.1:9");
            qputenv("VELMORA_GEOLOCATION_URL", "http://127.0.0.1:9");
        });

        fs::create_directories(logging::log_file_path().parent_path());
        const std::string previous_run = "2026-01-01 00:00:00,000 - AppCore - INFO - x:1 - kept\n";
        write_file(logging::log_file_path(), previous_run);
        if (fault == "geolocation 429") {
            QCOMPARE(diagnostics::get_loc(), std::optional<nlohmann::json>());
        } else {
            diagnostics::upload_log_file_non_blocking();
            QVERIFY(diagnostics::wait_for_log_uploads_idle(20s));
            // Not retried.
            QCOMPARE(storage.received().size(), std::size_t(fault == "storage 503" ? 1 : 0));
            QCOMPARE(_log->count("Error uploading file"), std::size_t(1));
        }
        QString line = logged;
        line.replace("{storage}", QString::fromStdString(storage.url()));
        line.replace("{geolocation}", QString::fromStdString(geolocation.url()));
        verify_logged({line});
        QCOMPARE(uploads_requested(*_log), std::size_t(uploads));
        QCOMPARE(read_file(logging::log_file_path()), previous_run);
    }

    // The update package's transfer fails: the download reports failure, and the folder keeps an
    // earlier file of the same name as it was and holds no partial or temporary file.
    void download_faults_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("logged");
        QTest::newRow("broken off mid-body")
            << "broken"
            << "Error downloading update package: Recv failure: Connection reset by peer";
        QTest::newRow("Content-Length longer than the body")
            << "short body"
            << "Error downloading update package: transfer closed with 60000 bytes remaining to "
               "read";
    }
    void download_faults() {
        QFETCH(QString, fault);
        QFETCH(QString, logged);
        const std::string body(40000, 'P');
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 100000"
            "\r\nConnection: close\r\n\r\n";
        RawDownloadServer server(head, body, fault == "broken");
        QTemporaryDir home;
        const fs::path target = fs::path(home.path().toStdString()) / "Downloads";
        fs::create_directories(target);
        write_file(target / "app-1.2.dmg", "the earlier download");

        updates::UpdateChecker checker;
        checker.download_read_timeout = 5s;  // a client that waits for more fails, not hangs
        std::int64_t written = 0;
        const auto result =
            checker.download_update_package(server.url("/packages/app-1.2.dmg"), target.string(),
                                            [&written](std::int64_t w, std::int64_t total) {
                                                written = w;
                                                return total == 100000;
                                            });
        QCOMPARE(result.outcome, updates::DownloadOutcome::failed);
        QVERIFY(!result.path);
        QVERIFY(written > 0);  // the transfer had begun
        verify_logged({logged, "Cleaned up partially downloaded file: " +
                                   QString::fromStdString(target.string()) + "/*"});
        QCOMPARE(names_in(target), std::set<std::string>{"app-1.2.dmg"});
        QCOMPARE(read_file(target / "app-1.2.dmg"), std::string("the earlier download"));
    }
};

QTEST_GUILESS_MAIN(FaultMatrix)
#include "test_fault_matrix.moc"
