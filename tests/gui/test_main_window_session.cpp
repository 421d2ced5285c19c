// The main window with the real application core, offscreen, against the HTTPS fake backend and
// the WSS fake transcription service: the start-up decision for each state of the stored sign-in,
// the browser sign-in through the loopback callback (a stand-in browser on a thread of its own),
// a dictation whose display text reaches the window and, while it is collapsed, the bubble, a
// logout during a recording, and closing the window while a "/generate" request is outstanding.
// Speech comes from a file through the JACK-paced ALSA capture device; the paste goes to a
// recording stand-in of the keyboard and clipboard. Every view is kept as a screenshot.

#include <httplib.h>

#include <QElapsedTimer>
#include <QFontDatabase>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTcpServer>
#include <QTextEdit>
#include <QUrl>
#include <QUrlQuery>
#include <QtTest>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "async/async.h"
#include "backend/api_request_handler.h"
#include "backend/refresh_token_service.h"
#include "backend/settings_handler.h"
#include "config/resources.h"
#include "core/app_core.h"
#include "fakes/fake_backend.h"
#include "fakes/fake_transcription_service.h"
#include "gui/collapsed_display.h"
#include "gui/floating_circle.h"
#include "gui/loading_view.h"
#include "gui/login_view.h"
#include "gui/main_window.h"
#include "gui/main_window_flows.h"
#include "gui/mic_button.h"
#include "gui/recording_view.h"
#include "gui/style_sheet.h"
#include "gui_test_support.h"
#include "pipeline/llm_service.h"
#include "platform/desktop.h"
#include "platform/fake/fake_permissions.h"
#include "platform/fake/fake_text_input.h"
#include "support/alsa_capture.h"
#include "support/log_capture.h"
#include "support/test_pki.h"

using namespace velmora;
using namespace std::chrono_literals;
using gui::MainWindow;

namespace {

const std::string WEBSITE_ORIGIN = "https://signin.velmora.test";
const std::string BETA_MESSAGE = "The beta is full for now.";

QString resource(const char* file, const char* folder) {
    return QString::fromStdString(config::resource_path(file, folder).string());
}

// A "/generate" answer whose content is pasted and whose display text is shown.
std::string generate_answer(const std::string& content, const std::string& display) {
    const backend::Json data{{"content", content}, {"display_content", display}};
    return backend::Json{{"data", data.dump()}, {"new_messages", "WyJoZWxsbyJd"}}.dump();
}

// A gate the backend's handler thread waits at until the test opens it (or a time limit passes).
class Gate {
  public:
    void close() {
        std::lock_guard lock(_mutex);
        _open = false;
    }
    void open() {
        {
            std::lock_guard lock(_mutex);
            _open = true;
        }
        _changed.notify_all();
    }
    void pass(std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(_mutex);
        _changed.wait_for(lock, limit, [this] { return _open; });
    }

  private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = true;
};

// The user's browser: given the sign-in page, it brings `token` back to the page's callback
// address from a thread of its own, as the browser's request arrives from another process.
class StandInBrowser {
  public:
    explicit StandInBrowser(std::string token) : _token(std::move(token)) {
        platform::set_url_opener([this](const std::string& url) {
            const QUrlQuery query(QUrl(QString::fromStdString(url)));
            const QUrl callback(query.queryItemValue("callback_url", QUrl::FullyDecoded));
            join();
            _visit = std::thread([this, callback] {
                httplib::Client client(callback.host().toStdString(), callback.port());
                const auto answer = client.Get(callback.path().toStdString() + "?token=" + _token);
                _answered = answer && answer->status == 200;
            });
            return true;
        });
    }
    StandInBrowser(const StandInBrowser&) = delete;
    StandInBrowser& operator=(const StandInBrowser&) = delete;
    ~StandInBrowser() {
        join();
        platform::set_url_opener({});
    }
    void join() {
        if (_visit.joinable()) _visit.join();
    }
    bool answered() const { return _answered; }

  private:
    std::string _token;
    std::thread _visit;
    std::atomic<bool> _answered{false};
};

// The lines a child process has written to its standard output so far.
class ChildOutput {
  public:
    explicit ChildOutput(QProcess& child) {
        QObject::connect(&child, &QProcess::readyReadStandardOutput, [this, &child] {
            while (child.canReadLine()) {
                lines << QString::fromUtf8(child.readLine()).trimmed();
            }
        });
    }
    QStringList lines;
};

}  // namespace

class MainWindowSessionTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    std::unique_ptr<FakeBackend> _backend;
    std::unique_ptr<FakeBackend> _geolocation;
    std::unique_ptr<FakeTranscriptionService> _service;
    std::unique_ptr<MainWindow> _window;
    platform::FakeTextInput _keyboard;
    // The keyboard is a stand-in and there is no X display: whether keys can be sent is the
    // stand-in's to say as well (they can).
    platform::FakePermissionSystem _permissions;
    Gate _refresh_gate;
    Gate _generate_gate;
    std::atomic<int> _refresh_status{200};
    std::mutex _answers_mutex;
    std::deque<std::string> _generate_answers;

    void install_backend_routes() {
        _backend->on("POST", "/refresh_id_token",
                     [this](const FakeBackend::Request&, httplib::Response& res) {
                         _refresh_gate.pass();
                         res.status = _refresh_status;
                         if (res.status == 200) {
                             res.set_content(
                                 R"({"id_token": "idt-1", "expires_in": 3600, "user_id": "u-1"})",
                                 "application/json");
                         } else {
                             res.set_content(R"({"message": ")" + BETA_MESSAGE + R"("})",
                                             "application/json");
                         }
                     });
        _backend->on("GET", "/", 200, R"({"ok": true})");
        _backend->on("GET", "/settings", 200, R"({"transcription/language": "en"})");
        _backend->on("POST", "/user_info", 200, R"({"status": "ok"})");
        _backend->on("GET", "/update_info", 200, R"({"latest_version": "0.1.0"})");
        _backend->on("POST", "/generate",
                     [this](const FakeBackend::Request&, httplib::Response& res) {
                         _generate_gate.pass();
                         std::lock_guard lock(_answers_mutex);
                         std::string answer = generate_answer("(none)", "(none)");
                         if (!_generate_answers.empty()) {
                             answer = _generate_answers.front();
                             _generate_answers.pop_front();
                         }
                         res.set_content(answer, "application/json");
                     });
        _geolocation->on("GET", "/json", 200, R"({"city": "Testville"})");
    }

    void queue_generate_answer(const std::string& content, const std::string& display) {
        std::lock_guard lock(_answers_mutex);
        _generate_answers.push_back(generate_answer(content, display));
    }

    MainWindow& make_window() {
        _window = std::make_unique<MainWindow>();
        _window->setGeometry(100, 100, 600, 450);
        core::SignInTimings timings;
        timings.token_wait = 20s;
        _window->flows().app_core()->set_sign_in_timings_for_testing(timings);
        return *_window;
    }

    // Start-up with a stored token the backend accepts, up to the recording view.
    MainWindow& running_window() {
        backend::RefreshTokenService().save_token("rt-stored");
        MainWindow& w = make_window();
        (void)w.start_initial_check();
        [&] {
            QTRY_COMPARE_WITH_TIMEOUT(w.stacked_widget()->currentWidget(), w.mic_view(), 20000);
            QVERIFY(QTest::qWaitForWindowExposed(&w));
        }();
        return w;
    }

    // Switches recording on through the microphone button and waits until audio streams.
    void start_recording(MainWindow& w) {
        w.mic_view()->mic_button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.mic_view()->mic_button()->property("activeState").toString(),
                                  QStringLiteral("on"), 15000);
        QCOMPARE(status_of(w), QStringLiteral("Permissions granted. Starting mic..."));
        QTRY_VERIFY_WITH_TIMEOUT(_service->binaries.size() >= 3, 15000);
    }

    // Closes the window the way the user does and waits for the shutdown's end.
    static void close_window(MainWindow& w) {
        w.close();
        QTRY_VERIFY_WITH_TIMEOUT(!w.flows().is_closing(), 15000);
    }

    static QString status_of(const MainWindow& w) { return w.login_view()->status_label()->text(); }

    static void screenshot(MainWindow& w, const QString& name) {
        QCoreApplication::processEvents();
        gui_test::save_screenshot(gui_test::render(&w), name);
    }

  private slots:
    void initTestCase() {
        for (const char* file : {"Inter-Regular.ttf", "Inter-Bold.ttf"}) {
            QVERIFY(QFontDatabase::addApplicationFont(resource(file, "fonts")) >= 0);
        }
        qApp->setStyleSheet(QString::fromUtf8(gui::dark_stylesheet));
        use_alsa_file_capture(_dir.path().toStdString(), VELMORA_TEST_SPEECH);
        qputenv("VELMORA_EXTRA_CA_FILE", QByteArray::fromStdString(pki("trusted-ca.pem")));
        qputenv("VELMORA_WEBSITE_ORIGIN", QByteArray::fromStdString(WEBSITE_ORIGIN));
        platform::set_text_input(&_keyboard);
        platform::set_permission_system(&_permissions);
    }

    void cleanupTestCase() {
        platform::set_permission_system(nullptr);
        platform::set_text_input(nullptr);
    }

    void init() {
        _backend = std::make_unique<FakeBackend>(pki("trusted"));
        _geolocation = std::make_unique<FakeBackend>();
        _service = std::make_unique<FakeTranscriptionService>(pki("trusted"));
        install_backend_routes();
        _refresh_status = 200;
        _refresh_gate.open();
        _generate_gate.open();
        qputenv("CLOUD_FUNCTION_URL", QByteArray::fromStdString(_backend->url()));
        qputenv("VELMORA_UPDATE_URL", QByteArray::fromStdString(_backend->url() + "/update_info"));
        qputenv("VELMORA_GEOLOCATION_URL", QByteArray::fromStdString(_geolocation->url()));
        qputenv("VELMORA_TRANSCRIPTION_URL", _service->url().toUtf8());
        if (backend::ApiRequestHandler::instance_exists()) {
            backend::ApiRequestHandler::get_instance("https://unused.invalid", "x").reset();
        }
        backend::SettingsHandler::get_instance().reset_for_testing();
        backend::RefreshTokenService().delete_token();
        pipeline::clear_chat_history_for_testing();
        _keyboard = platform::FakeTextInput();
    }

    void cleanup() {
        if (_window && _window->flows().core() != nullptr &&
            !_window->flows().active_core_tasks().closed()) {
            close_window(*_window);
        }
        _window.reset();
        _refresh_gate.open();
        _generate_gate.open();
        _service.reset();
        _geolocation.reset();
        _backend.reset();
    }

    // The start-up decision for each state of the stored sign-in. Only a verified token leads to
    // the recording view; a refusal leads to the login view without a word on the status line;
    // an unreachable backend leads to the login view that says so while the check is tried
    // again. The stored token stays in every case.
    void start_up_data() {
        QTest::addColumn<bool>("stored");
        QTest::addColumn<int>("refresh_status");
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<bool>("signed_in");
        QTest::addColumn<QString>("status");  // {url}: the backend's address
        QTest::newRow("no stored token") << false << 200 << true << false << "";
        QTest::newRow("stored token verified")
            << true << 200 << true << true << "Token valid. Loading services...";
        QTest::newRow("stored token refused (403, beta)") << true << 403 << true << false << "";
        QTest::newRow("backend unreachable")
            << true << 200 << false << false
            << "Velmora cannot reach its server at {url}; it keeps trying.";
    }
    void start_up() {
        QFETCH(bool, stored);
        QFETCH(int, refresh_status);
        QFETCH(bool, reachable);
        QFETCH(bool, signed_in);
        QFETCH(QString, status);
        LogCapture log;
        if (stored) backend::RefreshTokenService().save_token("rt-stored");
        _refresh_status = refresh_status;
        if (!reachable) {
            // A port nobody listens on.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            qputenv("CLOUD_FUNCTION_URL",
                    QString("https://127.0.0.1:%1").arg(probe.serverPort()).toUtf8());
        }
        status.replace("{url}", qEnvironmentVariable("CLOUD_FUNCTION_URL"));
        _refresh_gate.close();
        MainWindow& w = make_window();
        const auto check = w.start_initial_check();
        QTRY_VERIFY(w.isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.stacked_widget()->currentWidget(), w.loading_view());
        if (stored && reachable) {
            QTRY_COMPARE(_backend->count("/refresh_id_token"), 1);
            if (signed_in) screenshot(w, "session_loading");
        }
        _refresh_gate.open();
        QTRY_VERIFY_WITH_TIMEOUT(check.done(), 20000);

        QCOMPARE(w.stacked_widget()->currentWidget(),
                 signed_in ? static_cast<QWidget*>(w.mic_view()) : w.login_view());
        QCOMPARE(status_of(w), status);
        QVERIFY(w.login_view()->login_button()->isEnabled());
        QCOMPARE(w.mic_view()->mic_button()->isEnabled(), signed_in);
        QCOMPARE(w.flows().core()->are_core_services_running(), signed_in);
        QCOMPARE(backend::RefreshTokenService().load_token(),
                 stored ? std::optional<std::string>("rt-stored") : std::optional<std::string>());
        if (signed_in) {
            // The settings were loaded, and the connectivity check reached the service.
            QCOMPARE(_backend->count("/settings"), 1);
            QTRY_VERIFY(_service->connections >= 1);
            QVERIFY(log.has_message("ApiRequestHandler set on the UpdateChecker."));
        }
        if (refresh_status == 403) {
            QVERIFY(log.text().find(BETA_MESSAGE) != std::string::npos);
        }
    }

    // The sign-in through the browser and the loopback callback: verified, the services start
    // and the recording view follows; refused by the beta restriction, its message stays on the
    // login view in red.
    void sign_in_through_the_callback_data() {
        QTest::addColumn<int>("refresh_status");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("colour");
        QTest::newRow("verified") << 200 << "Login successful. Loading services..."
                                  << "#2ecc71";
        QTest::newRow("beta restriction")
            << 403 << QString::fromStdString(BETA_MESSAGE) << "#e74c3c";
    }
    void sign_in_through_the_callback() {
        QFETCH(int, refresh_status);
        QFETCH(QString, status);
        QFETCH(QString, colour);
        _refresh_status = refresh_status;
        StandInBrowser browser("rt-new");
        MainWindow& w = make_window();
        (void)w.start_initial_check();
        QTRY_COMPARE_WITH_TIMEOUT(w.stacked_widget()->currentWidget(), w.login_view(), 20000);
        QVERIFY(QTest::qWaitForWindowExposed(&w));

        w.login_view()->login_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(browser.answered(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(status_of(w), status, 20000);
        QCOMPARE(w.login_view()->status_label()->styleSheet(),
                 QStringLiteral("#LoginStatusLabel { color: %1; }").arg(colour));
        // Only a token the backend accepted is remembered.
        QCOMPARE(backend::RefreshTokenService().load_token(),
                 refresh_status == 200 ? std::optional<std::string>("rt-new") : std::nullopt);
        if (refresh_status == 200) {
            QTRY_COMPARE_WITH_TIMEOUT(w.stacked_widget()->currentWidget(), w.mic_view(), 20000);
            QVERIFY(w.mic_view()->mic_button()->isEnabled());
            QCOMPARE(_backend->count("/user_info"), 2);
        } else {
            QTest::qWait(200);
            QCOMPARE(w.stacked_widget()->currentWidget(), w.login_view());
            QVERIFY(w.login_view()->login_button()->isEnabled());
            QVERIFY(!w.flows().core()->are_core_services_running());
            screenshot(w, "session_login_refused");
        }
    }

    // One dictated sentence with the window shown, a second while it is collapsed into the
    // circle: each answer is pasted, its display text replaces the display area, and the second
    // shows in the bubble too. The service's activation reaches the button and the circle.
    void dictation_into_window_and_bubble() {
        MainWindow& w = running_window();
        start_recording(w);
        queue_generate_answer("Hello world, rewritten.", " Rewritten. ");
        _service->send(R"({"activated": true})");
        _service->send(R"({"transcription": "hello world", "isFinished": true})");
        QTRY_VERIFY(w.mic_view()->is_activation_ring_on());
        QVERIFY(w.floating_circle()->is_activated());
        QTRY_COMPARE_WITH_TIMEOUT(w.mic_view()->llm_display_area()->toPlainText(),
                                  QStringLiteral("Rewritten."), 15000);
        QCOMPARE(_keyboard.pasted, std::vector<std::string>{"Hello world, rewritten."});
        QVERIFY(!w.collapsed_display()->isVisible());
        screenshot(w, "session_recording");

        w.hide_main_window_show_circle();
        queue_generate_answer("A second sentence.", "Second answer, beside the circle.");
        _service->send(R"({"transcription": "a second sentence", "isFinished": true})");
        QTRY_VERIFY_WITH_TIMEOUT(w.collapsed_display()->isVisible(), 15000);
        QCOMPARE(w.collapsed_display()->displayed_text(),
                 QStringLiteral("Second answer, beside the circle."));
        QCOMPARE(w.mic_view()->llm_display_area()->toPlainText(),
                 QStringLiteral("Second answer, beside the circle."));
        gui_test::save_screenshot(w.collapsed_display()->grab().toImage(), "session_bubble");

        // Back, and recording off: the stream ends as the service expects.
        w.show_main_window_from_circle();
        w.mic_view()->mic_button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.mic_view()->mic_button()->property("activeState").toString(),
                                  QStringLiteral("off"), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(_service->client_gone, 15000);
        QCOMPARE(_service->texts.last(), QStringLiteral("END_STREAM"));
        QVERIFY(!w.flows().core()->is_mic_publishing());
        QCOMPARE(_backend->count("/generate"), 2);
    }

    // Logout while recording: the core stops the recording and the services, the stored token
    // goes, and the login view says so.
    void logout_during_a_recording() {
        MainWindow& w = running_window();
        start_recording(w);
        w.logout_button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.stacked_widget()->currentWidget(), w.login_view(), 15000);
        QCOMPARE(status_of(w), QStringLiteral("Logged out."));
        QVERIFY(!w.flows().core()->is_mic_publishing());
        QVERIFY(!w.flows().core()->are_core_services_running());
        QVERIFY(w.flows().core()->api_handler() == nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(_service->client_gone, 15000);
        QCOMPARE(_service->texts.last(), QStringLiteral("END_STREAM"));
        QVERIFY(!backend::RefreshTokenService().load_token());
        for (QPushButton* b :
             {w.logout_button(), w.settings_button(), w.how_to_use_button(), w.collapse_button()}) {
            QVERIFY2(!b->isEnabled(), qPrintable(b->objectName()));
        }
        QVERIFY(w.close_button()->isEnabled());
        QVERIFY(w.login_view()->login_button()->isEnabled());
        screenshot(w, "session_logged_out");
    }

    // Closing while the backend still works on a "/generate" request: the shutdown does not wait
    // for it, and its answer, when it comes, is neither pasted nor shown.
    void closing_with_a_generate_request_in_flight() {
        LogCapture log;
        MainWindow& w = running_window();
        start_recording(w);
        queue_generate_answer("Must never be pasted.", "Must never be shown.");
        _generate_gate.close();
        _service->send(R"({"transcription": "too late", "isFinished": true})");
        QTRY_COMPARE_WITH_TIMEOUT(_backend->count("/generate"), 1, 15000);

        QElapsedTimer clock;
        clock.start();
        w.close();
        QTRY_VERIFY_WITH_TIMEOUT(!w.flows().is_closing(), 15000);
        const qint64 quit_ms = clock.elapsed();
        qInfo(
            "Closing with a /generate request in flight: the shutdown asked the application to "
            "quit after %lld ms.",
            static_cast<long long>(quit_ms));

        // Nothing of the services is left: no recording, no stream, no services, no tasks.
        QVERIFY(log.has_message("Shutdown complete; quitting."));
        QVERIFY(!w.flows().core()->is_mic_publishing());
        QVERIFY(!w.flows().core()->are_core_services_running());
        QVERIFY(w.flows().active_core_tasks().empty());
        QTRY_VERIFY(_service->client_gone);
        QVERIFY(!w.flows().app_core()->sign_in_callback_port());

        _generate_gate.open();
        QTest::qWait(2500);
        QVERIFY(_keyboard.pasted.empty());
        QCOMPARE(w.mic_view()->llm_display_area()->toPlainText(), QString());
        QVERIFY(!w.collapsed_display()->isVisible());
    }

    // The whole process, as the user runs it: closing the window while a "/generate" request is
    // outstanding ends the process, and cleanly, without waiting for the answer. The time from
    // the close to the end of the process is printed.
    void the_process_ends_with_a_generate_request_in_flight() {
        backend::RefreshTokenService().save_token("rt-stored");
        queue_generate_answer("Must never be pasted.", "Must never be shown.");
        _generate_gate.close();
        QProcess child;
        child.setProgram(QStringLiteral(VELMORA_WINDOW_PROCESS));
        child.setStandardErrorFile(_dir.filePath("main_window_process.log"));
        ChildOutput output(child);
        child.start();
        QVERIFY(child.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(output.lines.contains("view mic"), 30000);
        child.write("toggle\n");
        QTRY_VERIFY_WITH_TIMEOUT(output.lines.contains("mic on"), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(_service->binaries.size() >= 3, 15000);
        _service->send(R"({"transcription": "too late", "isFinished": true})");
        QTRY_COMPARE_WITH_TIMEOUT(_backend->count("/generate"), 1, 15000);

        QElapsedTimer clock;
        clock.start();
        child.write("close\n");
        // The loop runs meanwhile: the fake service answers the end of the stream.
        QTRY_VERIFY_WITH_TIMEOUT(child.state() == QProcess::NotRunning, 15000);
        const qint64 ended_ms = clock.elapsed();
        qInfo(
            "Closing with a /generate request in flight: the process ended %lld ms after the "
            "close.",
            static_cast<long long>(ended_ms));
        _generate_gate.open();
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(output.lines.last(), QStringLiteral("quit 0"));
        QVERIFY(_service->client_gone);
        QCOMPARE(_service->texts.last(), QStringLiteral("END_STREAM"));
    }
};

QTEST_MAIN(MainWindowSessionTest)
#include "test_main_window_session.moc"
