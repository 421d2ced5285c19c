// The main window's flows with a recording stand-in of the application core, offscreen: what the
// window shows and starts for each answer of the core at start-up, the status line's rule for the
// login button, the sign-in reported from another thread, the recording toggle through every
// permission path of a scripted operating system (macOS with its system prompt answering from a
// thread of its own, and Linux), the microphone button's states, logout, and the orderly
// shutdown. The same flows against the real core are in test_main_window_session.

#include <QFontDatabase>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "async/async.h"
#include "backend/api_request_handler.h"
#include "base/error.h"
#include "config/local_preferences.h"
#include "config/resources.h"
#include "gui/collapsed_display.h"
#include "gui/core_connection.h"
#include "gui/floating_circle.h"
#include "gui/loading_view.h"
#include "gui/login_view.h"
#include "gui/main_window.h"
#include "gui/main_window_flows.h"
#include "gui/mic_button.h"
#include "gui/permission_dialog.h"
#include "gui/recent_dictations_panel.h"
#include "gui/recording_view.h"
#include "gui/style_sheet.h"
#include "gui_test_support.h"
#include "permissions/permissions.h"
#include "platform/desktop.h"
#include "platform/fake/fake_permissions.h"
#include "platform/fake/fake_system_info.h"
#include "platform/fake/fake_text_input.h"
#include "platform/fake/fake_window_system.h"
#include "support/log_capture.h"

using namespace velmora;
using gui::CoreConnection;
using gui::MainWindow;
using gui::PermissionStatusDialog;
using platform::FakePermissionSystem;
using platform::FakeSystemInfo;

namespace {

QString resource(const char* file, const char* folder) {
    return QString::fromStdString(config::resource_path(file, folder).string());
}

const std::string CLOUD = "https://cloud.velmora.test";

// The core as the window sees it: every operation is recorded, answers as the test scripted it,
// and may be held until the test lets it go.
class RecordingCore : public CoreConnection {
  public:
    explicit RecordingCore(core::AppCoreCallbacks callbacks) : callbacks(std::move(callbacks)) {}

    core::AppCoreCallbacks callbacks;
    QStringList calls;

    // check_initial_token
    bool token_valid = false;
    std::optional<std::string> token_error;
    int unreachable_checks = 0;  // the next this many checks find no server
    async::Event token_gate;     // set: answers at once
    // start_core_services
    std::optional<std::string> start_error;
    bool start_leaves_services_running = true;
    // toggle_mic
    std::optional<std::string> toggle_error;
    bool start_fails = false;
    // start_login: waits until cancelled
    bool login_waits = false;
    // logout: until set
    async::Event logout_gate;
    // stop_all_services
    async::Event stop_gate;

    bool mic_publishing = false;
    bool services_running = false;

    async::Task<bool> check_initial_token() override {
        calls << "check_initial_token";
        co_await token_gate.wait();
        if (unreachable_checks > 0) {
            --unreachable_checks;
            throw backend::BackendUnreachableError(
                CLOUD, "Failed to connect to cloud.velmora.test port 443: Couldn't connect");
        }
        if (token_error) throw base::Error(*token_error);
        co_return token_valid;
    }
    async::Task<void> start_core_services() override {
        calls << "start_core_services";
        co_await async::sleep(std::chrono::milliseconds(0));
        if (start_error) throw base::Error(*start_error);
        services_running = start_leaves_services_running;
    }
    async::Task<void> start_login() override {
        calls << "start_login";
        if (!login_waits) co_return;
        try {
            co_await async::sleep(std::chrono::hours(1));
        } catch (const async::CancelledError&) {
            calls << "start_login cancelled";
            throw;
        }
    }
    async::Task<bool> toggle_mic() override {
        calls << "toggle_mic";
        co_await async::sleep(std::chrono::milliseconds(0));
        if (toggle_error) throw base::Error(*toggle_error);
        // A start that failed (its device would not open, its connection did not come): the
        // core has reported it and the recording stays off.
        if (!mic_publishing && start_fails) co_return false;
        mic_publishing = !mic_publishing;
        callbacks.update_mic_button_callback(
            mic_publishing, mic_publishing ? "Stop Recording" : "Start Recording",
            std::string(mic_publishing ? "red" : "black_opacity_50"));
        co_return true;
    }
    async::Task<void> logout() override {
        calls << "logout";
        callbacks.update_status_callback("Logging out...", std::nullopt);
        co_await logout_gate.wait();
        services_running = false;
        mic_publishing = false;
        callbacks.logout_complete_callback();
    }
    async::Task<void> stop_all_services() override {
        calls << "stop_all_services";
        co_await stop_gate.wait();
        services_running = false;
        mic_publishing = false;
    }
    // retry: withdraws its offer when it succeeds, as the core does
    bool retry_succeeds = true;
    async::Task<bool> retry() override {
        calls << "retry";
        co_await async::sleep(std::chrono::milliseconds(0));
        if (retry_succeeds) callbacks.retry_available_callback(false);
        co_return retry_succeeds;
    }
    bool is_mic_publishing() const override { return mic_publishing; }
    bool are_core_services_running() const override { return services_running; }
    backend::ApiRequestHandler* api_handler() const override { return nullptr; }

    // Recent dictations: the list the test sets, emptied when keeping goes off, as the core does.
    std::vector<core::RecentDictation> recent;
    std::vector<bool> keep_calls;
    std::vector<core::RecentDictation> recent_dictations() const override { return recent; }
    void set_keep_recent_dictations(bool keep) override {
        keep_calls.push_back(keep);
        if (keep || recent.empty()) return;
        recent.clear();
        callbacks.recent_dictations_changed_callback();
    }
    void report_recent(std::vector<core::RecentDictation> entries) {
        recent = std::move(entries);
        callbacks.recent_dictations_changed_callback();
    }
    // type_text: each text, with the window that had the keyboard focus when it was typed.
    std::vector<std::pair<std::string, std::uintptr_t>> typed;
    async::Task<void> type_text(std::string text) override {
        calls << "type_text";
        typed.emplace_back(std::move(text), platform::focused_window().window);
        co_return;
    }
};

// A message box or the permission dialog, as it stood when it came up.
struct SeenModal {
    QString title;
    QString status;  // the window's status line at that moment
    QString text;
};

// Answers the modal windows that the flows open inside their own loops: a message box with its
// OK button, the permission dialog with its Close button once `close_dialog_when` holds (at once
// by default). `in_dialog` runs once in each dialog, after it came up.
class ModalWatcher {
  public:
    explicit ModalWatcher(MainWindow& window) : _window(window) {
        _timer.setInterval(10);
        QObject::connect(&_timer, &QTimer::timeout, [this] { tick(); });
        _timer.start();
    }

    QList<SeenModal> seen;
    std::function<void(PermissionStatusDialog&)> in_dialog;
    std::function<bool()> close_dialog_when = [] { return true; };

    QStringList summary() const {
        QStringList out;
        for (const auto& m : seen) out << m.title + " @ " + m.status;
        return out;
    }

  private:
    void tick() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (!widget->isVisible()) continue;
            if (auto* box = qobject_cast<QMessageBox*>(widget)) {
                if (_answered.contains(widget)) continue;
                _answered << widget;
                seen << SeenModal{box->windowTitle(), status(), box->text()};
                QAbstractButton* ok = box->button(QMessageBox::Ok);
                if (ok != nullptr) {
                    ok->click();
                } else {
                    box->reject();
                }
                return;
            }
            if (auto* dialog = qobject_cast<PermissionStatusDialog*>(widget)) {
                if (!_answered.contains(widget)) {
                    _answered << widget;
                    seen << SeenModal{dialog->windowTitle(), status(), {}};
                    if (in_dialog) {
                        // Outside this timer's own slot, so that a box the dialog opens is
                        // answered by the next tick.
                        QTimer::singleShot(0, dialog, [this, dialog] { in_dialog(*dialog); });
                    }
                    continue;
                }
                if (QApplication::activeModalWidget() == dialog && close_dialog_when()) {
                    dialog->accept();
                }
            }
        }
    }
    QString status() const { return _window.login_view()->status_label()->text(); }

    MainWindow& _window;
    QTimer _timer;
    QList<QPointer<QWidget>> _answered;
};

// Counts the changes of a widget's enabled state.
class EnabledChanges : public QObject {
  public:
    explicit EnabledChanges(QWidget* widget) { widget->installEventFilter(this); }
    int count = 0;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::EnabledChange) ++count;
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

class MainWindowFlowsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<MainWindow> _window;
    RecordingCore* _core = nullptr;
    std::unique_ptr<FakeSystemInfo> _host;
    std::unique_ptr<FakePermissionSystem> _system;
    std::vector<std::string> _opened_urls;

    MainWindow& make_window(QWidget* splash = nullptr) {
        _window = std::make_unique<MainWindow>(
            splash, [this](core::AppCoreCallbacks callbacks) -> std::unique_ptr<CoreConnection> {
                auto core = std::make_unique<RecordingCore>(std::move(callbacks));
                _core = core.get();
                return core;
            });
        _window->setGeometry(100, 100, 600, 450);
        // The start-up update check has nothing to ask here; it would only wait.
        _window->flows().set_post_init_update_check_delay(std::chrono::hours(1));
        return *_window;
    }

    // Through the start-up with a valid token to the recording view.
    MainWindow& running_window() {
        MainWindow& w = make_window();
        _core->token_valid = true;
        _core->token_gate.set();
        (void)w.start_initial_check();
        [&] {
            QTRY_COMPARE(w.stacked_widget()->currentWidget(), w.mic_view());
            QVERIFY(QTest::qWaitForWindowExposed(&w));
        }();
        _core->calls.clear();
        return w;
    }

    void use_host(bool macos) {
        _host = macos ? std::make_unique<FakeSystemInfo>("Darwin", "arm64", true)
                      : std::make_unique<FakeSystemInfo>("Linux", "x86_64", false);
        platform::set_system_info(_host.get());
        permissions::rebind_avfoundation();
    }

    static QString status_of(const MainWindow& w) { return w.login_view()->status_label()->text(); }
    static QString status_colour_of(const MainWindow& w) {
        return w.login_view()->status_label()->styleSheet();
    }
    static QString colour_rule(const char* colour) {
        return QStringLiteral("#LoginStatusLabel { color: %1; }").arg(QLatin1String(colour));
    }
    static QList<QPushButton*> session_buttons(const MainWindow& w) {
        return {w.logout_button(), w.settings_button(), w.how_to_use_button(), w.collapse_button(),
                w.mic_view()->mic_button()};
    }

  private slots:
    void initTestCase() {
        for (const char* file : {"Inter-Regular.ttf", "Inter-Bold.ttf"}) {
            QVERIFY(QFontDatabase::addApplicationFont(resource(file, "fonts")) >= 0);
        }
        qApp->setStyleSheet(QString::fromUtf8(gui::dark_stylesheet));
        // Nothing of the explanation boxes may reach the desktop.
        platform::set_url_opener([this](const std::string& url) {
            _opened_urls.push_back(url);
            return true;
        });
    }

    void init() {
        _system = std::make_unique<FakePermissionSystem>();
        platform::set_permission_system(_system.get());
        use_host(false);
        _opened_urls.clear();
    }

    void cleanup() {
        _window.reset();
        _core = nullptr;
        platform::set_permission_system(nullptr);
        platform::set_system_info(nullptr);
        permissions::rebind_avfoundation();
    }

    // What the window shows and starts for each answer of the start-up check and of the start of
    // the services.
    void start_up_decisions_data() {
        QTest::addColumn<bool>("token_valid");
        QTest::addColumn<QString>("token_error");
        QTest::addColumn<QString>("start_error");
        QTest::addColumn<bool>("services_run");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("view");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("colour");
        const QStringList check_only{"check_initial_token"};
        const QStringList check_and_start{"check_initial_token", "start_core_services"};
        QTest::newRow("no stored token") << false << ""
                                         << "" << true << check_only << "login"
                                         << ""
                                         << "";
        QTest::newRow("token verified, services started") << true << ""
                                                          << "" << true << check_and_start << "mic"
                                                          << "Token valid. Loading services..."
                                                          << "#2ecc71";
        QTest::newRow("token check raised") << false << "token store unreadable"
                                            << "" << true << check_only << "login"
                                            << "Startup Error: token store unreadable"
                                            << "#e74c3c";
        QTest::newRow("services failed to start")
            << true << ""
            << "Authentication handler not initialized before starting core services." << true
            << check_and_start << "login"
            << "Error starting services: Authentication handler not initialized before starting "
               "core services.. Check logs."
            << "#e74c3c";
        QTest::newRow("services not running after their start")
            << true << ""
            << "" << false << check_and_start << "login"
            << "Failed to start core services. Check logs."
            << "#e74c3c";
    }
    void start_up_decisions() {
        QFETCH(bool, token_valid);
        QFETCH(QString, token_error);
        QFETCH(QString, start_error);
        QFETCH(bool, services_run);
        QFETCH(QStringList, calls);
        QFETCH(QString, view);
        QFETCH(QString, status);
        QFETCH(QString, colour);
        LogCapture log;
        QWidget splash;
        splash.show();
        MainWindow& w = make_window(&splash);
        _core->token_valid = token_valid;
        if (!token_error.isEmpty()) _core->token_error = token_error.toStdString();
        if (!start_error.isEmpty()) _core->start_error = start_error.toStdString();
        _core->start_leaves_services_running = services_run;
        QVERIFY(!w.isVisible());

        const auto check = w.start_initial_check();
        // While the token is checked: the loading view on a shown window, the splash gone.
        QTRY_COMPARE(_core->calls, QStringList{"check_initial_token"});
        QCOMPARE(w.stacked_widget()->currentWidget(), w.loading_view());
        QVERIFY(w.isVisible());
        QVERIFY(!splash.isVisible());
        _core->token_gate.set();
        QTRY_VERIFY(check.done());

        QCOMPARE(_core->calls, calls);
        const QHash<QString, QWidget*> views{{"login", w.login_view()}, {"mic", w.mic_view()}};
        QCOMPARE(w.stacked_widget()->currentWidget(), views[view]);
        QCOMPARE(status_of(w), status);
        // No status at all leaves the line without a colour rule of its own.
        QCOMPARE(status_colour_of(w),
                 colour.isEmpty() ? QString() : colour_rule(colour.toLatin1().constData()));
        const bool running = view == QLatin1String("mic");
        QCOMPARE(w.mic_view()->mic_button()->isEnabled(), running);
        if (running) {
            QCOMPARE(w.mic_view()->mic_button()->toolTip(), QStringLiteral("Start Recording"));
            QCOMPARE(w.mic_view()->mic_button()->property("activeState").toString(),
                     QStringLiteral("off"));
            // The start-up update check was started; with no signed-in client it warns.
            QVERIFY(log.has_message(
                "ApiRequestHandler not available after core services started. UpdateChecker may "
                "not function correctly."));
        }
        // A failure is shown once and reported where it happened: the window's note of a failed
        // start carries the core's text.
        if (!start_error.isEmpty()) {
            QVERIFY(log.text().find("The core services did not start; back to the login view: " +
                                    start_error.toStdString()) != std::string::npos);
        }
        if (!token_error.isEmpty()) {
            QVERIFY(log.text().find("Error during the start-up token check: " +
                                    token_error.toStdString()) != std::string::npos);
        }
    }

    // Settings that cannot work are named on the login view before any server is asked: the
    // stored sign-in is not checked against them, and the login button stays usable.
    void deployment_settings_named_at_start_data() {
        QTest::addColumn<QStringList>("settings");  // NAME=value
        QTest::addColumn<QString>("status");
        QTest::newRow("backend address not a web address")
            << QStringList{"CLOUD_FUNCTION_URL=not a url"}
            << "The setting CLOUD_FUNCTION_URL is not a web address: not a url";
        QTest::newRow("backend address without a host")
            << QStringList{"CLOUD_FUNCTION_URL=https://"}
            << "The setting CLOUD_FUNCTION_URL is not a web address: https://";
        QTest::newRow("transcription address of the wrong kind")
            << QStringList{"VELMORA_TRANSCRIPTION_URL=https://transcribe.velmora.test/ws"}
            << "The setting VELMORA_TRANSCRIPTION_URL is not a WebSocket address (wss://...): "
               "https://transcribe.velmora.test/ws";
        QTest::newRow("certificate file missing")
            << QStringList{"VELMORA_EXTRA_CA_FILE=/nonexistent/velmora/ca.pem"}
            << "The certificate file named by VELMORA_EXTRA_CA_FILE does not exist: "
               "/nonexistent/velmora/ca.pem";
        QTest::newRow("certificate file is a folder")
            << QStringList{"VELMORA_EXTRA_CA_FILE=/tmp"}
            << "The certificate file named by VELMORA_EXTRA_CA_FILE is not a file: /tmp";
        QTest::newRow("two at once") << QStringList{"VELMORA_UPDATE_URL=ftp://velmora.test/u",
                                                    "VELMORA_EXTRA_CA_FILE=/nonexistent/ca.pem"}
                                     << "The setting VELMORA_UPDATE_URL is not a web address: "
                                        "ftp://velmora.test/u\n"
                                        "The certificate file named by VELMORA_EXTRA_CA_FILE "
                                        "does not exist: /nonexistent/ca.pem";
    }
    void deployment_settings_named_at_start() {
        QFETCH(QStringList, settings);
        QFETCH(QString, status);
        LogCapture log;
        std::vector<std::pair<QByteArray, std::optional<QByteArray>>> previous;
        for (const QString& setting : settings) {
            const QByteArray name = setting.section('=', 0, 0).toUtf8();
            previous.emplace_back(name, qEnvironmentVariableIsSet(name)
                                            ? std::optional<QByteArray>(qgetenv(name))
                                            : std::nullopt);
            qputenv(name, setting.section('=', 1).toUtf8());
        }
        const auto restore = qScopeGuard([&previous] {
            for (const auto& [name, value] : previous) {
                if (value) {
                    qputenv(name, *value);
                } else {
                    qunsetenv(name);
                }
            }
        });
        MainWindow& w = make_window();
        _core->token_valid = true;
        _core->token_gate.set();
        const auto check = w.start_initial_check();
        QTRY_VERIFY(check.done());
        QCOMPARE(w.stacked_widget()->currentWidget(), w.login_view());
        QCOMPARE(status_of(w), status);
        QCOMPARE(status_colour_of(w), colour_rule("#e74c3c"));
        QVERIFY(w.login_view()->login_button()->isEnabled());
        QCOMPARE(_core->calls, QStringList{});
        for (const QString& line : status.split('\n')) {
            QVERIFY2(log.has_message("Deployment setting: " + line.toStdString()),
                     qPrintable(line));
        }
    }

    // A server out of reach at start-up: the login view says so and stays usable, the stored
    // sign-in is checked again after 20, 40, 80, 80 ... ms (shortened here from 2 s up to 60 s),
    // and when the server answers the start goes on as it would have: a verified sign-in leads to
    // the recording view, a refused one to the login view without the server's note. A sign-in
    // started meanwhile ends the tries.
    void server_out_of_reach_at_start_data() {
        QTest::addColumn<int>("unreachable");
        QTest::addColumn<bool>("token_valid");
        QTest::addColumn<bool>("sign_in_meanwhile");
        QTest::addColumn<QString>("view");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("waits");  // the "trying again in N ms" of each failure
        QTest::newRow("answers at the fifth try, sign-in verified")
            << 4 << true << false << "mic"
            << "Token valid. Loading services..." << QStringList{"20", "40", "80", "80"};
        QTest::newRow("answers at the second try, sign-in refused")
            << 1 << false << false << "login"
            << "" << QStringList{"20"};
        QTest::newRow("the person signs in meanwhile") << 1000 << true << true << "login"
                                                       << "Starting login..." << QStringList{"20"};
    }
    void server_out_of_reach_at_start() {
        QFETCH(int, unreachable);
        QFETCH(bool, token_valid);
        QFETCH(bool, sign_in_meanwhile);
        QFETCH(QString, view);
        QFETCH(QString, status);
        QFETCH(QStringList, waits);
        LogCapture log;
        MainWindow& w = make_window();
        // Each try waits at the gate until the test has looked at the window.
        _core->unreachable_checks = unreachable;
        _core->token_valid = token_valid;
        _core->login_waits = true;
        w.flows().set_server_retry_delays(std::chrono::milliseconds(20),
                                          std::chrono::milliseconds(80));
        QPushButton* login = w.login_view()->login_button();
        const auto check = w.start_initial_check();
        QTRY_COMPARE(_core->calls, QStringList{"check_initial_token"});
        _core->token_gate.set();

        // The start itself is over: the window waits for nobody.
        QTRY_VERIFY(check.done());
        QCOMPARE(w.stacked_widget()->currentWidget(), w.login_view());
        QCOMPARE(status_of(w),
                 QStringLiteral(
                     "Velmora cannot reach its server at https://cloud.velmora.test; it keeps "
                     "trying."));
        QCOMPARE(status_colour_of(w), colour_rule("#f39c12"));
        QVERIFY(login->isEnabled());
        QVERIFY(w.flows().is_retrying_server());

        if (sign_in_meanwhile) {
            QTRY_VERIFY(_core->calls.count("check_initial_token") >= 2);
            login->click();
            QTRY_VERIFY(_core->calls.contains("start_login"));
            QVERIFY(!w.flows().is_retrying_server());
            const auto tries = _core->calls.count("check_initial_token");
            QTest::qWait(300);  // more than three further waits
            QCOMPARE(_core->calls.count("check_initial_token"), tries);
        } else {
            QTRY_COMPARE(_core->calls.count("check_initial_token"), unreachable + 1);
            QTRY_VERIFY(!w.flows().is_retrying_server());
            const QHash<QString, QWidget*> views{{"login", w.login_view()}, {"mic", w.mic_view()}};
            QTRY_COMPARE(w.stacked_widget()->currentWidget(), views[view]);
            QCOMPARE(_core->calls.contains("start_core_services"), token_valid);
        }
        QCOMPARE(status_of(w), status);

        // Reported once, when it was first found; the later tries are noted only.
        const auto text = log.text();
        QCOMPARE(log.count("The stored sign-in could not be checked at start-up: Cannot reach "
                           "the server at https://cloud.velmora.test: Failed to connect"),
                 std::size_t{1});
        const QRegularExpression wait(QStringLiteral("trying again in (\\d+) ms\\."));
        QStringList logged;
        for (auto it = wait.globalMatch(QString::fromStdString(text)); it.hasNext();) {
            logged << it.next().captured(1);
        }
        if (sign_in_meanwhile) logged = logged.mid(0, 1);
        QCOMPARE(logged, waits);
    }

    // The status line: the colour of each colour name, and when the login button is enabled.
    void status_line_rule_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("colour_name");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<bool>("login_enabled");
        for (const char* busy : {"Verifying authorization...", "Starting login...",
                                 "Initializing...", "Loading services..."}) {
            QTest::addRow("busy: %s", busy) << busy << ""
                                            << "#f0f0f0" << false;
        }
        QTest::newRow("busy in red") << "Starting login..."
                                     << "red"
                                     << "#e74c3c" << true;
        QTest::newRow("busy in orange") << "Loading services..."
                                        << "orange"
                                        << "#f39c12" << true;
        QTest::newRow("busy in green") << "Loading services..."
                                       << "green"
                                       << "#2ecc71" << false;
        QTest::newRow("login success is not busy") << "Login successful. Loading services..."
                                                   << "green"
                                                   << "#2ecc71" << true;
        QTest::newRow("unknown colour name") << "Logged out."
                                             << "black_opacity_50"
                                             << "#f0f0f0" << true;
    }
    void status_line_rule() {
        QFETCH(QString, message);
        QFETCH(QString, colour_name);
        QFETCH(QString, colour);
        QFETCH(bool, login_enabled);
        MainWindow& w = make_window();
        // Through the entry point, as the core reports.
        w.flows().gui_update_status(message.toStdString(),
                                    colour_name.isEmpty()
                                        ? std::nullopt
                                        : std::optional<std::string>(colour_name.toStdString()));
        QCOMPARE(status_of(w), message);
        QCOMPARE(status_colour_of(w), colour_rule(colour.toLatin1().constData()));
        QCOMPARE(w.login_view()->login_button()->isEnabled(), login_enabled);
    }

    // The sign-in: the button's own step, then the core's reports from its token-wait thread,
    // which reach the widgets only on the GUI thread, and the start of the services.
    void sign_in_reported_from_another_thread() {
        MainWindow& w = make_window();
        _core->token_gate.set();
        (void)w.start_initial_check();
        QTRY_COMPARE(w.stacked_widget()->currentWidget(), w.login_view());
        w.flows().gui_update_status("Login Error: earlier", std::string("red"));

        QPushButton* login = w.login_view()->login_button();
        login->click();
        QTRY_COMPARE(status_of(w), QStringLiteral("Starting login..."));
        // The text alone changes; the line keeps the colour it had.
        QCOMPARE(status_colour_of(w), colour_rule("#e74c3c"));
        QVERIFY(!login->isEnabled());
        QTRY_VERIFY(_core->calls.contains("start_login"));

        std::thread waiter([this] {
            _core->callbacks.update_status_callback("Verifying authorization...", std::nullopt);
            _core->callbacks.login_successful_callback();
        });
        waiter.join();
        // Queued to the GUI thread: nothing has changed before its loop runs.
        QCOMPARE(status_of(w), QStringLiteral("Starting login..."));
        QTRY_COMPARE(status_of(w), QStringLiteral("Login successful. Loading services..."));
        QVERIFY(login->isEnabled());
        QTRY_COMPARE(w.stacked_widget()->currentWidget(), w.mic_view());
        QCOMPARE(_core->calls,
                 (QStringList{"check_initial_token", "start_login", "start_core_services"}));
        for (QPushButton* b : session_buttons(w)) QVERIFY(b->isEnabled());
        QVERIFY(w.close_button()->isEnabled());
    }

    // The entry points called on a thread of the core's own: every report reaches the widgets
    // through the GUI thread's loop, and a scheduled function runs there too.
    void entry_points_from_another_thread() {
        MainWindow& w = running_window();
        auto& flows = w.flows();
        std::atomic<bool> ran_on_gui_thread{false};
        std::atomic<bool> ran{false};
        QThread* gui_thread = QThread::currentThread();
        std::thread core_thread([&] {
            flows.gui_update_status("Verifying authorization...", std::nullopt);
            flows.gui_update_mic_button(true, "Stop Recording", std::string("red"));
            flows.gui_show_snackbar("Error saving user info: 500 - down");
            flows.gui_update_mic_activation_ring(true);
            flows.gui_update_display("from a worker");
            flows.gui_schedule_on_main_thread([&] {
                ran_on_gui_thread = QThread::currentThread() == gui_thread;
                ran = true;
            });
            flows.gui_logout_complete();
            // After the logout, which empties the display: this text stays to be seen.
            flows.gui_update_display("from a worker");
        });
        core_thread.join();
        // Nothing was touched from the other thread.
        QCOMPARE(w.stacked_widget()->currentWidget(), w.mic_view());
        QVERIFY(w.mic_view()->llm_display_area()->toPlainText().isEmpty());
        QVERIFY(!ran);

        QTRY_VERIFY(ran);
        QVERIFY(ran_on_gui_thread);
        QTRY_COMPARE(w.stacked_widget()->currentWidget(), w.login_view());
        QCOMPARE(status_of(w), QStringLiteral("Logged out."));
        QCOMPARE(w.mic_view()->mic_button()->property("activeState").toString(),
                 QStringLiteral("on"));
        QVERIFY(w.mic_view()->is_activation_ring_on());
        QVERIFY(w.mic_view()->mic_button()->is_fade_animation_running());
        QCOMPARE(w.status_bar()->currentMessage(),
                 QStringLiteral("Error saving user info: 500 - down"));
        QCOMPARE(w.mic_view()->llm_display_area()->toPlainText(), QStringLiteral("from a worker"));
    }

    // The signed-out account's last answer is not left on the screen for the next person: not in
    // the display area, not in the bubble beside the circle.
    void logout_empties_the_shown_answer() {
        MainWindow& w = running_window();
        auto& flows = w.flows();
        flows.gui_update_display("A's private answer");
        QTRY_COMPARE(w.mic_view()->llm_display_area()->toPlainText(),
                     QStringLiteral("A's private answer"));
        w.collapsed_display()->update_content(QStringLiteral("A's private answer"));
        w.collapsed_display()->show();
        flows.gui_logout_complete();
        QTRY_COMPARE(w.stacked_widget()->currentWidget(), w.login_view());
        QCOMPARE(w.mic_view()->llm_display_area()->toPlainText(), QString());
        QVERIFY(!w.collapsed_display()->isVisible());
        QCOMPARE(w.collapsed_display()->displayed_text(), QString());
    }

    // Switching recording on through each permission path. The statuses are those on the line
    // when each modal window came up, and at the end.
    void toggle_permission_paths_data() {
        QTest::addColumn<bool>("macos");
        QTest::addColumn<bool>("trusted");  // accessibility, or XTEST on Linux
        QTest::addColumn<int>("mic_status");
        QTest::addColumn<bool>("capture_device");
        QTest::addColumn<int>("prompt_answer");  // -1: no system prompt expected
        QTest::addColumn<bool>("trusted_at_answer");
        QTest::addColumn<bool>("test_mic_in_dialog");
        QTest::addColumn<QStringList>("modals");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("toggles");
        QTest::addColumn<bool>("start_fails");  // the core's start of the recording fails
        const QString denied = "Microphone access denied by user.";
        const QString granted = "Permissions granted. Starting mic...";
        const QString dialog = "Permissions Required";
        const QString denied_box = "Microphone Access Denied";
        const QString explanation = "Microphone Access Required";

        QTest::newRow("macOS, everything granted")
            << true << true << 3 << true << -1 << true << false << QStringList{} << granted << 1
            << false;
        QTest::newRow("macOS, accessibility untrusted")
            << true << false << 3 << true << -1 << false << false
            << QStringList{dialog + " @ Accessibility permission missing."}
            << "Accessibility permission missing." << 0 << false;
        QTest::newRow("macOS, never asked, granted at the prompt")
            << true << true << 0 << true << 1 << true << false << QStringList{} << granted << 1
            << false;
        QTest::newRow("macOS, never asked, granted, accessibility gone meanwhile")
            << true << true << 0 << true << 1 << false << false
            << QStringList{dialog + " @ Accessibility permission missing."}
            << "Accessibility permission missing." << 0 << false;
        QTest::newRow("macOS, never asked, denied at the prompt")
            << true << true << 0 << true << 0 << true << false
            << QStringList{denied_box + " @ " + denied, dialog + " @ " + denied} << denied << 0
            << false;
        // The system does not prompt again: its answer is a refusal, and the dialog's microphone
        // test leads to the explanation of where to grant it.
        for (const int status : {1, 2}) {
            QTest::addRow("macOS, status %d, explanation from the dialog", status)
                << true << true << status << true << 0 << true << true
                << QStringList{denied_box + " @ " + denied, dialog + " @ " + denied,
                               explanation + " @ " + denied}
                << "Microphone permission still missing." << 0 << false;
        }
        // Linux: the recording's own start is the microphone test; the device is examined only
        // after a start that failed, and the explanation comes up only when it would not open.
        QTest::newRow("Linux, no capture device")
            << false << true << 3 << false << -1 << true << false
            << QStringList{dialog + " @ Microphone permission issue."}
            << "Microphone permission issue." << 1 << true;
        QTest::newRow("Linux, start failed with a working device")
            << false << true << 3 << true << -1 << true << false << QStringList{} << granted << 1
            << true;
        // Without XTEST nothing can be typed: the same stop as an untrusted Mac, with the
        // desktop's reason on the status line.
        const QString no_keys =
            "Velmora cannot type into other applications: the X11 display ':0' has no XTEST "
            "extension.";
        QTest::newRow("Linux, no XTEST")
            << false << false << 3 << true << -1 << false << false
            << QStringList{dialog + " @ " + no_keys} << no_keys << 0 << false;
    }
    void toggle_permission_paths() {
        QFETCH(bool, macos);
        QFETCH(bool, trusted);
        QFETCH(int, mic_status);
        QFETCH(bool, capture_device);
        QFETCH(int, prompt_answer);
        QFETCH(bool, trusted_at_answer);
        QFETCH(bool, test_mic_in_dialog);
        QFETCH(QStringList, modals);
        QFETCH(QString, status);
        QFETCH(int, toggles);
        QFETCH(bool, start_fails);
        use_host(macos);
        _system->trusted = trusted;
        _system->microphone_status = mic_status;
        if (!trusted) _system->key_problem = "the X11 display ':0' has no XTEST extension";
        if (!capture_device) _system->capture_problem = "Invalid number of channels";
        MainWindow& w = running_window();
        _core->start_fails = start_fails;
        ModalWatcher watcher(w);
        if (test_mic_in_dialog) {
            watcher.in_dialog = [](PermissionStatusDialog& d) { d.test_mic_button()->click(); };
            watcher.close_dialog_when = [&w] {
                return status_of(w) == QLatin1String("Microphone permission still missing.");
            };
        }
        QPushButton* mic = w.mic_view()->mic_button();

        mic->click();
        if (prompt_answer >= 0) {
            // The system prompt is up; the button waits for its answer.
            QTRY_COMPARE(_system->access_requests, 1);
            QCOMPARE(status_of(w), QStringLiteral("Requesting microphone access..."));
            QVERIFY(!mic->isEnabled());
            _system->trusted = trusted_at_answer;
            const auto framework_thread =
                _system->answer_prompt_from_another_thread(prompt_answer == 1);
            QVERIFY(framework_thread != std::this_thread::get_id());
        }
        QTRY_VERIFY_WITH_TIMEOUT(mic->isEnabled(), 10000);
        QTRY_COMPARE(watcher.summary(), modals);
        QTRY_COMPARE(status_of(w), status);
        QTest::qWait(50);
        QCOMPARE(_core->calls.count("toggle_mic"), toggles);
        QCOMPARE(_core->mic_publishing, toggles == 1 && !start_fails);
        if (prompt_answer < 0) QCOMPARE(_system->access_requests, 0);
        // No trial open of the device delays a start on Linux; a failed start examines it.
        if (!macos && toggles == 1) QCOMPARE(_system->capture_probes > 0, start_fails);
        if (_core->mic_publishing) {
            QTRY_COMPARE(mic->property("activeState").toString(), QStringLiteral("on"));
            QCOMPARE(mic->toolTip(), QStringLiteral("Stop Recording"));
        }
        for (const SeenModal& m : watcher.seen) {
            if (m.title != QLatin1String("Microphone Access Denied")) continue;
            QCOMPARE(m.text, QStringLiteral("Microphone permission was denied. To use microphone "
                                            "features, please enable it in System Settings > "
                                            "Privacy & Security > Microphone."));
        }
        // The explanation leads to the microphone's pane of System Settings.
        QCOMPARE(_opened_urls, test_mic_in_dialog
                                   ? std::vector<std::string>{permissions::MICROPHONE_SETTINGS_URL}
                                   : std::vector<std::string>{});
    }

    // Switching off asks the operating system nothing and never disables the button.
    void switching_off_checks_no_permission() {
        use_host(true);
        _system->trusted = false;
        _system->microphone_status = 2;
        MainWindow& w = running_window();
        _core->mic_publishing = true;
        QPushButton* mic = w.mic_view()->mic_button();
        EnabledChanges changes(mic);
        const QString before = status_of(w);
        mic->click();
        QTRY_COMPARE(_core->calls, QStringList{"toggle_mic"});
        QCOMPARE(changes.count, 0);
        QCOMPARE(_system->trust_checks, 0);
        QCOMPARE(_system->status_queries, 0);
        QCOMPARE(_system->access_requests, 0);
        QCOMPARE(status_of(w), before);
        QTRY_COMPARE(mic->property("activeState").toString(), QStringLiteral("off"));
    }

    // The circle's request is not held back by the disabled button: a second one while the
    // system prompt is up asks again, and the answer starts recording once.
    void circle_request_while_the_prompt_is_up() {
        use_host(true);
        _system->trusted = true;
        _system->microphone_status = 0;
        MainWindow& w = running_window();
        w.hide_main_window_show_circle();
        emit w.floating_circle()->mic_toggle_requested_signal();
        QTRY_COMPARE(_system->access_requests, 1);
        QVERIFY(!w.mic_view()->mic_button()->isEnabled());
        emit w.floating_circle()->mic_toggle_requested_signal();
        QTRY_COMPARE(_system->access_requests, 2);
        _system->answer_prompt_from_another_thread(true);
        QTRY_COMPARE(_core->calls, QStringList{"toggle_mic"});
        QTRY_VERIFY(w.mic_view()->mic_button()->isEnabled());
        QTest::qWait(50);
        QCOMPARE(_core->calls, QStringList{"toggle_mic"});
    }

    // A message about a failure stays in the status bar until the person acts again (the next
    // toggle from the button or the circle, a Retry, a sign-in); a passing confirmation leaves on
    // its own.
    void status_bar_messages_data() {
        QTest::addColumn<QString>("message");  // "Copied.": the confirmation of a copy
        QTest::addColumn<QString>("action");   // none, microphone, circle, retry, sign-in
        QTest::addColumn<bool>("stays");
        const QString failure = "Mic start error: Velmora cannot reach its server (down).";
        QTest::newRow("failure, no action") << failure << "none" << true;
        QTest::newRow("failure, microphone pressed") << failure << "microphone" << false;
        QTest::newRow("failure, circle's toggle") << failure << "circle" << false;
        QTest::newRow("failure, Retry") << failure << "retry" << false;
        QTest::newRow("failure, sign-in") << failure << "sign-in" << false;
        QTest::newRow("confirmation, no action") << "Copied."
                                                 << "none" << false;
    }
    void status_bar_messages() {
        QFETCH(QString, message);
        QFETCH(QString, action);
        QFETCH(bool, stays);
        platform::FakeTextInput clipboard;
        platform::set_text_input(&clipboard);
        const auto restore = qScopeGuard([] { platform::set_text_input(nullptr); });
        MainWindow& w = running_window();
        QStatusBar* bar = w.status_bar();
        if (message == QLatin1String("Copied.")) {
            _core->report_recent({{"typed", "shown", std::chrono::system_clock::now()}});
            w.history_button()->click();
            w.history_panel()
                ->entries()
                .front()
                ->findChild<QPushButton*>("HistoryCopyButton")
                ->click();
        } else {
            _core->callbacks.show_snackbar_callback(message.toStdString());
        }
        QCOMPARE(bar->currentMessage(), message);

        if (action == QLatin1String("none")) {
            if (stays) {
                QTest::qWait(6000);  // past the time a passing message has
                QCOMPARE(bar->currentMessage(), message);
            } else {
                QTRY_VERIFY_WITH_TIMEOUT(bar->currentMessage().isEmpty(), 8000);
            }
            return;
        }
        if (action == QLatin1String("microphone")) {
            w.mic_view()->mic_button()->click();
        } else if (action == QLatin1String("circle")) {
            emit w.floating_circle()->mic_toggle_requested_signal();
        } else if (action == QLatin1String("retry")) {
            _core->callbacks.retry_available_callback(true);
            QCoreApplication::processEvents();
            w.mic_view()->retry_button()->click();
        } else {
            w.login_view()->login_button()->click();
        }
        // Once the action reached the core, well before a passing message would have gone.
        const QHash<QString, QString> calls{{"microphone", "toggle_mic"},
                                            {"circle", "toggle_mic"},
                                            {"retry", "retry"},
                                            {"sign-in", "start_login"}};
        QTRY_VERIFY(_core->calls.contains(calls[action]));
        QCOMPARE(bar->currentMessage(), QString());
    }

    // A toggle that fails outside the core's own handling is shown in the status bar.
    void failed_toggle_shows_the_snackbar() {
        LogCapture log;
        MainWindow& w = running_window();
        _core->toggle_error = "the core went away";
        w.mic_view()->mic_button()->click();
        QTRY_COMPARE(w.status_bar()->currentMessage(),
                     QStringLiteral("Mic toggle failed: the core went away"));
        QVERIFY(log.text().find("Mic toggle failed: the core went away") != std::string::npos);
        QVERIFY(w.mic_view()->mic_button()->isEnabled());
    }

    // The microphone button and the circle follow the recording state and the activation.
    void mic_button_and_activation_ring_data() {
        QTest::addColumn<QStringList>("steps");  // "on", "off", "ring", "no ring"
        QTest::addColumn<QString>("active_state");
        QTest::addColumn<bool>("ring");
        QTest::addColumn<bool>("pulse");
        QTest::newRow("on") << QStringList{"on"} << "on" << false << false;
        QTest::newRow("activated while off") << QStringList{"ring"} << "off" << true << false;
        QTest::newRow("on, then activated") << QStringList{"on", "ring"} << "on" << true << true;
        QTest::newRow("activated, then on") << QStringList{"ring", "on"} << "on" << true << true;
        QTest::newRow("activated while on, then off")
            << QStringList{"on", "ring", "off"} << "off" << true << false;
        QTest::newRow("activation ends while on")
            << QStringList{"on", "ring", "no ring"} << "on" << false << false;
    }
    void mic_button_and_activation_ring() {
        QFETCH(QStringList, steps);
        QFETCH(QString, active_state);
        QFETCH(bool, ring);
        QFETCH(bool, pulse);
        MainWindow& w = running_window();
        auto& flows = w.flows();
        for (const QString& step : steps) {
            if (step == "on" || step == "off") {
                flows.gui_update_mic_button(step == "on",
                                            step == "on" ? "Stop Recording" : "Start Recording",
                                            std::string("red"));
            } else {
                // As the core does it: through the scheduling entry point.
                flows.gui_schedule_on_main_thread(
                    [&flows, on = step == "ring"] { flows.gui_update_mic_activation_ring(on); });
                QCoreApplication::processEvents();
            }
        }
        QCoreApplication::processEvents();
        auto* mic = w.mic_view()->mic_button();
        QCOMPARE(mic->property("activeState").toString(), active_state);
        QCOMPARE(w.mic_view()->is_activation_ring_on(), ring);
        QCOMPARE(mic->is_fade_animation_running(), pulse);
        QCOMPARE(w.floating_circle()->is_activated(), ring);
        QCOMPARE(w.floating_circle()->is_pulsing(), pulse);
    }

    // Logout: the session's buttons go off at once, the close button stays, the login view
    // follows the core's completion, and the buttons stay off until the next sign-in.
    void logout_until_the_next_sign_in() {
        MainWindow& w = running_window();
        w.logout_button()->click();
        QTRY_COMPARE(_core->calls, QStringList{"logout"});
        for (QPushButton* b : session_buttons(w)) QVERIFY(!b->isEnabled());
        QVERIFY(w.close_button()->isEnabled());
        QCOMPARE(w.stacked_widget()->currentWidget(), w.mic_view());
        QTRY_COMPARE(status_of(w), QStringLiteral("Logging out..."));
        _core->logout_gate.set();
        QTRY_COMPARE(w.stacked_widget()->currentWidget(), w.login_view());
        QCOMPARE(status_of(w), QStringLiteral("Logged out."));
        QCOMPARE(status_colour_of(w), colour_rule("#f0f0f0"));
        QVERIFY(w.login_view()->login_button()->isEnabled());
        for (QPushButton* b : session_buttons(w)) QVERIFY(!b->isEnabled());

        w.flows().gui_handle_login_success();
        QTRY_COMPARE(w.stacked_widget()->currentWidget(), w.mic_view());
        for (QPushButton* b : session_buttons(w)) QVERIFY(b->isEnabled());
    }

    // The core's offer of a Retry shows a button in the window and in the bubble (which comes up
    // for it while the window is collapsed); a click asks the core once, and the buttons go
    // with the offer or come back for another try.
    void retry_button_in_window_and_bubble_data() {
        QTest::addColumn<bool>("collapsed");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("window, succeeds") << false << true;
        QTest::newRow("window, fails again") << false << false;
        QTest::newRow("collapsed, succeeds") << true << true;
        QTest::newRow("collapsed, fails again") << true << false;
    }
    void retry_button_in_window_and_bubble() {
        QFETCH(bool, collapsed);
        QFETCH(bool, succeeds);
        MainWindow& w = running_window();
        auto* in_window = w.mic_view()->retry_button();
        auto* bubble = w.collapsed_display();
        auto* in_bubble = bubble->retry_button();
        _core->retry_succeeds = succeeds;
        if (collapsed) w.hide_main_window_show_circle();
        QVERIFY(!in_window->isVisibleTo(w.mic_view()));
        QVERIFY(!bubble->isVisible());
        const int plain_height = gui::CollapsedDisplayWidget::MIN_HEIGHT;

        _core->callbacks.retry_available_callback(true);
        QCoreApplication::processEvents();
        QVERIFY(in_window->isVisibleTo(w.mic_view()));
        QVERIFY(bubble->is_retry_available());
        QCOMPARE(in_bubble->focusPolicy(), Qt::NoFocus);
        QCOMPARE(bubble->isVisible(), collapsed);
        if (collapsed) {
            QCOMPARE(bubble->displayed_text(), QStringLiteral("The dictation failed."));
            QVERIFY(in_bubble->isVisible());
            QVERIFY(bubble->height() > plain_height);
            QVERIFY(bubble->rect().contains(in_bubble->geometry()));
        }

        QTest::mouseClick(collapsed ? in_bubble : in_window, Qt::LeftButton);
        QTRY_COMPARE(_core->calls, QStringList{"retry"});
        QTRY_VERIFY(in_window->isEnabled() && in_bubble->isEnabled());
        QCOMPARE(in_window->isVisibleTo(w.mic_view()), !succeeds);
        QCOMPARE(bubble->is_retry_available(), !succeeds);
        if (collapsed && succeeds) QCOMPARE(bubble->height(), plain_height);
    }

    // The panel shows what the core reports, newest first, and the hint that fits the user's
    // choice; switching keeping off reaches the core, whose emptied list the panel follows.
    void recent_dictations_panel_follows_the_core() {
        config::LocalPreferencesStore::instance().set(config::LocalPreferences{});
        MainWindow& w = running_window();
        gui::RecentDictationsPanel* panel = w.history_panel();
        QVERIFY(!w.is_history_panel_open());
        w.history_button()->click();
        QVERIFY(w.is_history_panel_open());
        QVERIFY(w.history_button()->isChecked());
        QVERIFY(!w.stacked_widget()->isVisible());
        QVERIFY(panel->empty_hint()->isVisible());
        QVERIFY(panel->empty_hint()->text().startsWith("Nothing dictated yet."));
        QCOMPARE(_core->keep_calls, std::vector<bool>{true});
        QCoreApplication::processEvents();  // the content area's layout, for the picture
        gui_test::save_screenshot(gui_test::render(&w), "main_window_recent_dictations_empty");

        const auto now = std::chrono::system_clock::now();
        _core->report_recent({{"Second text.", "second", now}, {"First text.", "first", now}});
        QCOMPARE(panel->entries().size(), 2);
        QVERIFY(!panel->empty_hint()->isVisible());
        QStringList shown;
        for (QFrame* entry : panel->entries()) {
            shown << entry->findChild<QLabel*>("HistoryEntryTyped")->text() + " / " +
                         entry->findChild<QLabel*>("HistoryEntryShown")->text();
        }
        QCOMPARE(shown, (QStringList{"Second text. / second", "First text. / first"}));

        auto keep = config::LocalPreferencesStore::instance().get();
        keep.history_enabled = false;
        config::LocalPreferencesStore::instance().set(keep);
        QCOMPARE(_core->keep_calls, (std::vector<bool>{true, false}));
        QCOMPARE(panel->entries().size(), 0);
        QCOMPARE(panel->empty_hint()->text(),
                 QStringLiteral("Keeping recent dictations is off (Settings, This Computer)."));
        keep.history_enabled = true;
        config::LocalPreferencesStore::instance().set(keep);
        QCOMPARE(_core->keep_calls, (std::vector<bool>{true, false, true}));
        QVERIFY(panel->empty_hint()->text().startsWith("Nothing dictated yet."));

        // A change of view brings the views back; so does the panel's own button.
        w.flows()._show_view_slot("login");
        QVERIFY(!w.is_history_panel_open());
        QVERIFY(!w.history_button()->isChecked());
        w.flows()._show_view_slot("mic");
        w.history_button()->click();
        panel->close_button()->click();
        QVERIFY(!w.is_history_panel_open());
        QVERIFY(w.stacked_widget()->isVisible());
    }

    // Copy puts the typed text on the clipboard as an ordinary copy (not the paste's passing
    // text), or says why it could not.
    void copy_of_a_recent_dictation_data() {
        QTest::addColumn<bool>("clipboard_fails");
        QTest::addColumn<QString>("message");
        QTest::newRow("copied") << false << "Copied.";
        QTest::newRow("clipboard refuses") << true << "Copy failed: clipboard is read-only";
    }
    void copy_of_a_recent_dictation() {
        QFETCH(bool, clipboard_fails);
        QFETCH(QString, message);
        platform::FakeTextInput clipboard;
        clipboard.fail_writes = clipboard_fails;
        platform::set_text_input(&clipboard);
        const auto restore = qScopeGuard([] { platform::set_text_input(nullptr); });
        LogCapture log;
        MainWindow& w = running_window();
        _core->report_recent({{"Typed <b>text</b>", "shown", std::chrono::system_clock::now()}});
        w.history_button()->click();
        w.history_panel()->entries().front()->findChild<QPushButton*>("HistoryCopyButton")->click();
        QCOMPARE(w.status_bar()->currentMessage(), message);
        QCOMPARE(clipboard.writes, clipboard_fails ? std::vector<std::string>{}
                                                   : std::vector<std::string>{"Typed <b>text</b>"});
        QVERIFY(!clipboard.transient);
        QVERIFY(clipboard.chords.empty());
        QVERIFY(!_core->calls.contains("type_text"));
    }

    // Type again from the window: the click gave our window the keyboard focus, so the focus goes
    // back to the other application's window that had it when the pointer came in, and the text
    // is typed only once it is there. Where the window system cannot help, nothing is typed
    // into our own window and the status line says what to do.
    void type_again_hands_the_focus_back_first_data() {
        QTest::addColumn<bool>("known");
        QTest::addColumn<QString>("focus");     // at the click: ours, other or none
        QTest::addColumn<bool>("seen_before");  // another window had it when the pointer came in
        QTest::addColumn<QString>("handoff");   // moves, ignored, gone
        QTest::addColumn<int>("handoffs");
        QTest::addColumn<bool>("typed");
        QTest::addColumn<quint64>("typed_into");
        QTest::addColumn<QString>("message");
        QTest::newRow("handed back to the window used before")
            << true << "ours" << true << "moves" << 1 << true << quint64(0x777) << "";
        QTest::newRow("no window had the focus, one was seen before")
            << true << "none" << true << "moves" << 1 << true << quint64(0x777) << "";
        QTest::newRow("the focus is with another application already")
            << true << "other" << false << "moves" << 0 << true << quint64(0x500) << "";
        QTest::newRow("the window system cannot tell")
            << false << "none" << true << "moves" << 0 << true << quint64(0) << "";
        QTest::newRow("no other window seen")
            << true << "ours" << false << "moves" << 0 << false << quint64(0)
            << "Type again: click into the application that should get the text, then try again.";
        QTest::newRow("the window used before was closed")
            << true << "ours" << true << "gone" << 1 << false << quint64(0)
            << "Type again: the window you were typing in is closed. Click into the application "
               "that should get the text, then try again.";
        QTest::newRow("the focus does not arrive")
            << true << "ours" << true << "ignored" << 1 << false << quint64(0)
            << "Type again: the keyboard focus could not be given back to the application you "
               "were using.";
    }
    void type_again_hands_the_focus_back_first() {
        QFETCH(bool, known);
        QFETCH(QString, focus);
        QFETCH(bool, seen_before);
        QFETCH(QString, handoff);
        QFETCH(int, handoffs);
        QFETCH(bool, typed);
        QFETCH(quint64, typed_into);
        QFETCH(QString, message);
        platform::FakeWindowSystem windows;
        platform::set_window_system(&windows);
        const auto restore = qScopeGuard([] { platform::set_window_system(nullptr); });
        MainWindow& w = running_window();
        const auto ours = static_cast<std::uintptr_t>(w.winId());
        // The pointer comes into our window while another application's window has the focus.
        windows.focus = {true, seen_before ? 0x777u : ours};
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(&w, &enter);
        // Then the click that activates our window, or none.
        windows.focus = {known, focus == "ours" ? ours : focus == "other" ? 0x500u : 0u};
        windows.handoff_answer.status = handoff == "gone" ? platform::FocusHandoffStatus::gone
                                                          : platform::FocusHandoffStatus::requested;
        windows.handoff_moves_focus = handoff == "moves";
        w.status_bar()->clearMessage();

        _core->report_recent({{"Again, please.", "again", std::chrono::system_clock::now()}});
        w.history_button()->click();
        auto* again =
            w.history_panel()->entries().front()->findChild<QPushButton*>("HistoryTypeAgainButton");
        QVERIFY(again->isEnabled());
        again->click();
        if (typed) {
            QTRY_COMPARE_WITH_TIMEOUT(_core->typed.size(), std::size_t{1}, 5000);
            QCOMPARE(_core->typed.front().first, std::string("Again, please."));
            QCOMPARE(quint64(_core->typed.front().second), typed_into);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(w.status_bar()->currentMessage(), message, 5000);
        }
        QTRY_VERIFY(again->isEnabled());
        QCOMPARE(_core->typed.size(), std::size_t{typed ? 1u : 0u});
        QCOMPARE(w.status_bar()->currentMessage(), message);
        QCOMPARE(int(windows.handoffs.size()), handoffs);
        for (auto window : windows.handoffs) QCOMPARE(quint64(window), quint64(0x777));
    }

    void unknown_view_changes_nothing() {
        LogCapture log;
        MainWindow& w = running_window();
        w.flows().gui_show_main_view();
        QCoreApplication::processEvents();
        QCOMPARE(w.stacked_widget()->currentWidget(), w.mic_view());
        emit w.flows().show_view_signal(QStringLiteral("settings"));
        QCOMPARE(w.stacked_widget()->currentWidget(), w.mic_view());
        QVERIFY(log.has_message("Unknown view requested: settings"));
    }

    // Closing: the controls go off and the status bar says so, the core's services stop first,
    // then the window's remaining tasks are cancelled; a second close meanwhile changes nothing;
    // at the end the circle and the bubble are closed.
    void shutdown_in_order() {
        LogCapture log;
        MainWindow& w = running_window();
        _core->login_waits = true;
        (void)w.flows()._create_tracked_task(_core->start_login());
        w.hide_main_window_show_circle();
        w.flows().gui_update_display("shown in the bubble");
        QVERIFY(w.collapsed_display()->isVisible());
        QTRY_COMPARE(_core->calls, QStringList{"start_login"});

        QVERIFY(!w.close());
        QVERIFY(w.flows().is_closing());
        QTRY_COMPARE(w.status_bar()->currentMessage(),
                     QStringLiteral("Shutting down... Please wait."));
        for (QPushButton* b : w.findChildren<QPushButton*>()) {
            if (b->objectName().startsWith("Menu") || b->objectName() == "CollapseButton" ||
                b->objectName() == "MicButton" || b->objectName() == "LoginButton") {
                QVERIFY2(!b->isEnabled(), qPrintable(b->objectName()));
            }
        }
        QTRY_COMPARE(_core->calls, (QStringList{"start_login", "stop_all_services"}));
        QTest::qWait(100);
        // The services' stop comes first; the tracked task is still running meanwhile.
        QCOMPARE(_core->calls, (QStringList{"start_login", "stop_all_services"}));

        QVERIFY(!w.close());
        QVERIFY(log.has_message("Close event received while already closing. Ignoring."));
        QVERIFY(w.flows().is_closing());

        _core->stop_gate.set();
        QTRY_VERIFY(!w.flows().is_closing());
        QCOMPARE(_core->calls,
                 (QStringList{"start_login", "stop_all_services", "start_login cancelled"}));
        QVERIFY(w.flows().active_core_tasks().empty());
        QVERIFY(!w.floating_circle()->isVisible());
        QVERIFY(!w.collapsed_display()->isVisible());
        QCOMPARE(w.status_bar()->currentMessage(), QStringLiteral("Shutting down... Please wait."));
        QVERIFY(log.has_message("Shutdown complete; quitting."));
        // The application's quit closes its windows: now the window lets it, and no second
        // shutdown starts.
        QVERIFY(w.close());
        QVERIFY(!w.flows().is_closing());
        QCOMPARE(_core->calls.count("stop_all_services"), 1);
    }

    // A core that cannot be created ends the process with status 1, after saying why.
    void a_core_that_cannot_be_created_ends_the_process() {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
        QSKIP("ThreadSanitizer's runtime fails its own check when this process forks a child");
#endif
#endif
        QProcess child;
        child.setProgram(QStringLiteral(VELMORA_WINDOW_PROCESS));
        child.setArguments({QStringLiteral("--failing-core")});
        child.setStandardErrorFile(QProcess::nullDevice());
        child.start();
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 1);
        const QStringList lines = QString::fromUtf8(child.readAllStandardOutput())
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines, QStringList{"box Initialization Error: Failed to initialize core "
                                    "components: the token store is locked by another process"});
    }
};

QTEST_MAIN(MainWindowFlowsTest)
#include "test_main_window_flows.moc"
