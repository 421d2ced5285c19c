#include "gui/main_window_flows.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStringList>
#include <QThread>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <utility>

#include "async/blocking.h"
#include "async/primitives.h"
#include "backend/api_request_handler.h"
#include "backend/settings_handler.h"
#include "base/error.h"
#include "base/json_limits.h"
#include "config/deployment.h"
#include "config/local_preferences.h"
#include "diagnostics/log_upload.h"
#include "diagnostics/ping.h"
#include "gui/collapsed_display.h"
#include "gui/floating_circle.h"
#include "gui/focus_return.h"
#include "gui/loading_view.h"
#include "gui/login_view.h"
#include "gui/main_window.h"
#include "gui/mic_button.h"
#include "gui/permission_dialog.h"
#include "gui/recent_dictations_panel.h"
#include "gui/recording_view.h"
#include "gui/texts.h"
#include "logging/log.h"
#include "permissions/permissions.h"
#include "platform/text_input.h"
#include "updates/app_version.h"
#include "updates/update_checker.h"

namespace velmora::gui {
namespace {

const logging::Logger& logger() {
    static const auto instance = logging::get_logger("MainWindow");
    return instance;
}

// How long a passing confirmation stays in the status bar; messages about a failure stay until
// the person's next action.
constexpr int NOTICE_MS = 5000;
// How long closing waits for the cancelled tasks of the window to end.
constexpr std::chrono::milliseconds SHUTDOWN_TASK_WAIT{2000};

constexpr QLatin1String RED("red");
constexpr QLatin1String GREEN("green");
constexpr QLatin1String ORANGE("orange");
constexpr QLatin1String NO_COLOR("");
constexpr QLatin1String CORE_MISSING("Error: Core not initialized.");
constexpr QLatin1String ACCESSIBILITY_MISSING("Accessibility permission missing.");
constexpr QLatin1String STARTING_MIC("Permissions granted. Starting mic...");

QString to_qstring(const std::optional<std::string>& text) {
    return text ? QString::fromStdString(*text) : QString();
}

QString error_text(const std::exception_ptr& error) {
    return QString::fromStdString(logging::exception_text(error));
}

void set_enabled(std::initializer_list<QWidget*> widgets, bool enabled) {
    for (QWidget* widget : widgets) widget->setEnabled(enabled);
}

// A modal message box on `parent`. The window may be destroyed from inside its loop, which
// destroys the box too; false then, and nothing of the window may be touched afterwards.
bool show_message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                      const QString& text) {
    const QPointer<QWidget> alive(parent);
    const QPointer<QMessageBox> box = new QMessageBox(icon, title, text, QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);
    box->exec();
    delete box.data();
    return !alive.isNull();
}

// Why answers cannot be typed into other applications on this desktop (Linux), for the status
// line.
QString keys_unavailable_text() {
    const auto problem = permissions::key_synthesis_problem();
    return QStringLiteral("Velmora cannot type into other applications: %1.")
        .arg(problem ? QString::fromStdString(*problem)
                     : QStringLiteral("synthetic key presses are unavailable"));
}

// The versions the user asked not to be prompted for again, as the setting holds them: one
// text, versions separated by commas, blanks around them not counted.
QStringList dismissed_versions(const backend::Json& stored) {
    if (!stored.is_string()) {
        throw base::Error(std::string("The setting ") + backend::DISMISSED_VERSIONS_KEY +
                          " is not a text but " + stored.type_name() + ": " +
                          base::json_log_text(stored));
    }
    QStringList versions;
    for (const QString& entry :
         QString::fromStdString(stored.get_ref<const std::string&>()).split(QLatin1Char(','))) {
        const QString version = entry.trimmed();
        if (!version.isEmpty()) versions << version;
    }
    return versions;
}

}  // namespace

// Cleared by the destructor, under the lock the prompt's completion holds while it emits.
struct MainWindowFlows::PromptRelay {
    std::mutex lock;
    MainWindowFlows* flows = nullptr;
};

bool MainWindowFlows::is_busy_message(const QString& message) {
    return message == QLatin1String("Verifying authorization...") ||
           message == QLatin1String("Starting login...") ||
           message == QLatin1String("Initializing...") ||
           message == QLatin1String("Loading services...");
}

MainWindowFlows::MainWindowFlows(MainWindow& window, const CoreFactory& make_core)
    : _window(window),
      _prompt_relay(std::make_shared<PromptRelay>()),
      // Without a client until the core services run: _start_post_init_update_check hands it
      // over.
      _update_checker(std::make_unique<updates::UpdateChecker>()),
      _focus_return(std::make_unique<FocusReturn>(window)) {
    _prompt_relay->flows = this;
    _connect_signals();
    _initialize_core(make_core);
    _apply_history_preference();
    connect(&config::LocalPreferencesStore::instance(), &config::LocalPreferencesStore::changed,
            this, &MainWindowFlows::_apply_history_preference);
}

MainWindowFlows::~MainWindowFlows() {
    std::lock_guard lock(_prompt_relay->lock);
    _prompt_relay->flows = nullptr;
}

void MainWindowFlows::_connect_signals() {
    connect(this, &MainWindowFlows::status_update_signal, this,
            &MainWindowFlows::_update_status_slot);
    connect(this, &MainWindowFlows::mic_button_update_signal, this,
            &MainWindowFlows::_update_mic_button_slot);
    connect(this, &MainWindowFlows::snackbar_signal, this, &MainWindowFlows::_show_snackbar_slot);
    connect(this, &MainWindowFlows::show_view_signal, this, &MainWindowFlows::_show_view_slot);
    connect(this, &MainWindowFlows::logout_complete_signal, this,
            &MainWindowFlows::_handle_logout_complete_slot);
    connect(this, &MainWindowFlows::login_success_signal, this,
            &MainWindowFlows::_handle_login_success_slot);
    connect(this, &MainWindowFlows::mic_activation_ring_signal, this,
            &MainWindowFlows::_update_mic_activation_ring_slot);
    connect(this, &MainWindowFlows::mic_permission_prompt_result_signal, this,
            &MainWindowFlows::_on_mic_permission_prompt_result);
    connect(this, &MainWindowFlows::retry_available_signal, this,
            &MainWindowFlows::_update_retry_slot);
    connect(this, &MainWindowFlows::recent_dictations_signal, this,
            &MainWindowFlows::_update_recent_dictations_slot);

    // The handlers of the user's clicks, each a task of its own.
    connect(_window.login_view()->login_button(), &QPushButton::clicked, this,
            [this] { (void)_handler_tasks.start("_start_login_handler", _start_login_handler()); });
    connect(_window.mic_view()->mic_button(), &QPushButton::clicked, this,
            [this] { request_mic_toggle(); });
    // The circle asks regardless of the microphone button's state.
    connect(_window.floating_circle(), &FloatingCircleWidget::mic_toggle_requested_signal, this,
            [this] { request_mic_toggle(); });
    connect(_window.logout_button(), &QPushButton::clicked, this,
            [this] { (void)_handler_tasks.start("_logout_handler", _logout_handler()); });
    const auto start_retry = [this] {
        (void)_handler_tasks.start("_retry_handler", _retry_handler());
    };
    connect(_window.mic_view(), &RecordingView::retry_requested, this, start_retry);
    connect(_window.collapsed_display(), &CollapsedDisplayWidget::retry_requested, this,
            start_retry);
    connect(_window.history_panel(), &RecentDictationsPanel::copy_requested, this,
            &MainWindowFlows::_copy_dictation);
    connect(_window.history_panel(), &RecentDictationsPanel::type_again_requested, this,
            [this](const QString& text) {
                (void)_handler_tasks.start("_type_again_handler", _type_again_handler(text));
            });
}

void MainWindowFlows::_initialize_core(const CoreFactory& make_core) {
    VLOG_INFO(logger(), "Initializing AppCore.");
    try {
        core::AppCoreCallbacks callbacks;
        callbacks.update_status_callback = [this](const std::string& message,
                                                  const std::optional<std::string>& color) {
            gui_update_status(message, color);
        };
        callbacks.show_main_view_callback = [this] { gui_show_main_view(); };
        callbacks.update_mic_button_callback = [this](bool is_on, const std::string& tooltip,
                                                      const std::optional<std::string>& color) {
            gui_update_mic_button(is_on, tooltip, color);
        };
        callbacks.show_snackbar_callback = [this](const std::string& message) {
            gui_show_snackbar(message);
        };
        callbacks.schedule_coro_callback = [this](std::function<void()> func) {
            gui_schedule_on_main_thread(std::move(func));
        };
        callbacks.update_display_callback = [this](const std::string& text) {
            gui_update_display(text);
        };
        callbacks.logout_complete_callback = [this] { gui_logout_complete(); };
        callbacks.login_successful_callback = [this] { gui_handle_login_success(); };
        callbacks.update_mic_activation_ring_callback = [this](bool activated) {
            gui_update_mic_activation_ring(activated);
        };
        callbacks.retry_available_callback = [this](bool available) {
            gui_update_retry(available);
        };
        callbacks.recent_dictations_changed_callback = [this] { gui_update_recent_dictations(); };
        // Called on the loop's thread, like every report of the core.
        callbacks.account_callback = [this](const std::string& name) {
            _window.show_account(QString::fromStdString(name));
        };
        _core = make_core(std::move(callbacks));
    } catch (...) {
        VREPORT_ERROR_AT(logger(), spdlog::level::critical, "Failed to initialize AppCore");
        // The error text may quote a file or a server; it is shown as it stands.
        QMessageBox box(
            QMessageBox::Critical, QStringLiteral("Initialization Error"),
            QStringLiteral("Failed to initialize core components: ") +
                QString::fromStdString(logging::exception_text(std::current_exception())));
        box.setTextFormat(Qt::PlainText);
        box.exec();
        std::exit(1);
    }
}

// ---------------------------------------------------------------------------------------------
// Entry points for the core

void MainWindowFlows::gui_update_status(const std::string& message,
                                        const std::optional<std::string>& color) {
    emit status_update_signal(QString::fromStdString(message), to_qstring(color));
}

void MainWindowFlows::gui_show_main_view() {
    emit show_view_signal(QStringLiteral("mic"));
}

void MainWindowFlows::gui_update_mic_button(bool is_on, const std::string& tooltip,
                                            const std::optional<std::string>& color) {
    emit mic_button_update_signal(is_on, QString::fromStdString(tooltip), to_qstring(color));
}

void MainWindowFlows::gui_show_snackbar(const std::string& message) {
    emit snackbar_signal(QString::fromStdString(message));
}

void MainWindowFlows::gui_schedule_on_main_thread(std::function<void()> func) {
    QMetaObject::invokeMethod(this, std::move(func), Qt::QueuedConnection);
}

void MainWindowFlows::gui_update_display(const std::string& text) {
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, text] { gui_update_display(text); }, Qt::QueuedConnection);
        return;
    }
    const QString display_text = QString::fromStdString(text);
    _window.mic_view()->show_display_text(display_text);
    FloatingCircleWidget* circle = _window.floating_circle();
    if (!_window.isVisible() && circle->isVisible()) {
        // Shown again even when the user closed the bubble before.
        _window.collapsed_display()->update_content(display_text);
        _window.collapsed_display()->show_alongside_circle(circle);
    }
}

void MainWindowFlows::gui_logout_complete() {
    emit logout_complete_signal();
}

void MainWindowFlows::gui_handle_login_success() {
    emit login_success_signal();
}

void MainWindowFlows::gui_update_mic_activation_ring(bool activated) {
    emit mic_activation_ring_signal(activated);
}

void MainWindowFlows::gui_update_retry(bool available) {
    emit retry_available_signal(available);
}

void MainWindowFlows::gui_update_recent_dictations() {
    emit recent_dictations_signal();
}

void MainWindowFlows::_handle_native_mic_prompt_callback(bool granted) {
    emit mic_permission_prompt_result_signal(granted);
}

// ---------------------------------------------------------------------------------------------
// Slots that show what the core reports

void MainWindowFlows::_update_status_slot(const QString& message, const QString& color_name) {
    LoginView* view = _window.login_view();
    view->set_status(message, color_name);
    const bool alarming = color_name == RED || color_name == ORANGE;
    view->login_button()->setEnabled(alarming || !is_busy_message(message));
}

void MainWindowFlows::_update_mic_button_slot(bool is_on, const QString& tooltip,
                                              const QString& /*color_name*/) {
    _window.mic_view()->show_mic_state(is_on, tooltip);
    _window.floating_circle()->update_mic_status(is_on);
}

void MainWindowFlows::_show_snackbar_slot(const QString& message) {
    // A failure that vanished on a timer was easily missed while the person looked at the
    // application they dictate into.
    _window.status_bar()->showMessage(message);
}

void MainWindowFlows::_show_notice(const QString& message) {
    _window.status_bar()->showMessage(message, NOTICE_MS);
}

void MainWindowFlows::_clear_snackbar() {
    _window.status_bar()->clearMessage();
}

void MainWindowFlows::_show_view_slot(const QString& view_name) {
    QStackedWidget* stack = _window.stacked_widget();
    if (view_name == QLatin1String("login")) {
        stack->setCurrentWidget(_window.login_view());
    } else if (view_name == QLatin1String("mic")) {
        stack->setCurrentWidget(_window.mic_view());
    } else if (view_name == QLatin1String("loading")) {
        stack->setCurrentWidget(_window.loading_view());
    } else {
        VLOG_WARNING(logger(), "Unknown view requested: {}", view_name.toStdString());
    }
}

void MainWindowFlows::_handle_logout_complete_slot() {
    // The signed-out account's last answer is not left for the next person to read.
    _window.mic_view()->show_display_text(QString());
    _window.collapsed_display()->update_content(QString());
    _window.collapsed_display()->hide();
    _show_view_slot(QStringLiteral("login"));
    _update_status_slot(QStringLiteral("Logged out."), NO_COLOR);
}

void MainWindowFlows::_update_mic_activation_ring_slot(bool activated) {
    _window.mic_view()->set_activation_ring(activated);
    _window.floating_circle()->update_activation_status(activated);
}

void MainWindowFlows::_update_retry_slot(bool available) {
    _window.mic_view()->set_retry_available(available);
    CollapsedDisplayWidget* bubble = _window.collapsed_display();
    bubble->set_retry_available(available);
    FloatingCircleWidget* circle = _window.floating_circle();
    if (_window.isVisible() || !circle->isVisible()) return;
    if (available) {
        // Collapsed, the bubble is where the user sees that the dictation failed.
        bubble->update_content(QStringLiteral("The dictation failed."));
        bubble->show_alongside_circle(circle);
    } else if (bubble->isVisible()) {
        bubble->show_alongside_circle(circle);  // its height without the button
    }
}

void MainWindowFlows::_update_recent_dictations_slot() {
    const bool keeping = config::LocalPreferencesStore::instance().get().history_enabled;
    _window.history_panel()->show_entries(
        _core ? _core->recent_dictations() : std::vector<core::RecentDictation>{}, keeping);
}

void MainWindowFlows::_apply_history_preference() {
    const bool keeping = config::LocalPreferencesStore::instance().get().history_enabled;
    // Switched off, the core empties its list and reports it; the hint changes either way.
    if (_core) _core->set_keep_recent_dictations(keeping);
    _update_recent_dictations_slot();
}

void MainWindowFlows::_set_mic_button_enabled(bool enabled) {
    _window.mic_view()->mic_button()->setEnabled(enabled);
}

// ---------------------------------------------------------------------------------------------
// Start-up and the start of the core services

async::Task<void> MainWindowFlows::start_initial_check() {
    return _handler_tasks.start("start_initial_check", _initial_check());
}

async::Task<void> MainWindowFlows::_initial_check() {
    if (!_core) {
        _update_status_slot(CORE_MISSING, RED);
        _show_view_slot(QStringLiteral("login"));
        _window._close_splash_screen();
        _window.show();
        co_return;
    }
    _show_view_slot(QStringLiteral("loading"));
    _window.show();
    _window._close_splash_screen();
    if (!_deployment_settings_usable()) co_return;

    TokenResult result = false;
    try {
        result = co_await _create_tracked_task(_core->check_initial_token());
    } catch (const backend::BackendUnreachableError& e) {
        // Reported once, here; the tries that follow only note what they found.
        VREPORT_ERROR_AT(logger(), spdlog::level::warn,
                         "The stored sign-in could not be checked at start-up: {}; trying again "
                         "in {} ms.",
                         e.what(), _server_retry_first.count());
        _server_unreachable_at_start(e);
        co_return;
    } catch (const std::exception& e) {
        VREPORT_ERROR(logger(), "Error during the start-up token check: {}", e.what());
        result = std::current_exception();
    }
    co_await _handle_initial_token_result(std::move(result));
}

bool MainWindowFlows::_deployment_settings_usable() {
    const auto problems = config::deployment_problems();
    if (problems.empty()) return true;
    QStringList lines;
    for (const auto& problem : problems) {
        VLOG_ERROR(logger(), "Deployment setting: {}", problem);
        lines << QString::fromStdString(problem);
    }
    diagnostics::upload_log_file_non_blocking();
    // No server is asked anything until the settings are mended: a stored sign-in checked
    // against a wrong address would only add a second, vaguer failure. The stored token stays.
    _update_status_slot(lines.join(QLatin1Char('\n')), RED);
    _show_view_slot(QStringLiteral("login"));
    return false;
}

void MainWindowFlows::_server_unreachable_at_start(const backend::BackendUnreachableError& error) {
    _update_status_slot(QStringLiteral("Velmora cannot reach its server at %1; it keeps trying.")
                            .arg(QString::fromStdString(error.server())),
                        ORANGE);
    _show_view_slot(QStringLiteral("login"));
    _server_retry =
        _handler_tasks.start("retry the stored sign-in", _retry_stored_sign_in(_server_retry_first))
            .ref();
}

async::Task<void> MainWindowFlows::_retry_stored_sign_in(std::chrono::milliseconds delay) {
    for (;;) {
        co_await async::sleep(delay);
        TokenResult result = false;
        std::optional<std::string> still_unreachable;
        try {
            result = co_await _create_tracked_task(_core->check_initial_token());
        } catch (const backend::BackendUnreachableError& e) {
            still_unreachable = e.what();
        } catch (const std::exception& e) {
            VREPORT_ERROR(logger(), "Error during the start-up token check: {}", e.what());
            result = std::current_exception();
        }
        if (still_unreachable) {
            delay = std::min(delay * 2, _server_retry_longest);
            VLOG_WARNING(logger(), "{}; trying again in {} ms.", *still_unreachable, delay.count());
            continue;
        }
        // The server answered: from here on this is the start it would have been, and a sign-in
        // no longer cancels it.
        VLOG_INFO(logger(), "The server answered the check of the stored sign-in.");
        _server_retry.reset();
        // The line spoke of the server; a refused sign-in leaves the login view as a start
        // without one does.
        if (const auto* verified = std::get_if<bool>(&result); verified != nullptr && !*verified) {
            _update_status_slot(QString(), NO_COLOR);
        }
        co_await _handle_initial_token_result(std::move(result));
        co_return;
    }
}

void MainWindowFlows::_stop_server_retry() {
    const auto retry = std::exchange(_server_retry, std::nullopt);
    if (!retry || retry->done()) return;
    // The person signs in anew; two checks of two sign-ins must not race for the session.
    VLOG_INFO(logger(), "A sign-in was started: the stored sign-in is no longer tried.");
    retry->cancel();
}

async::Task<void> MainWindowFlows::_handle_initial_token_result(TokenResult result) {
    if (const auto* error = std::get_if<std::exception_ptr>(&result)) {
        // Reported where it was caught.
        _update_status_slot(QStringLiteral("Startup Error: ") + error_text(*error), RED);
        _show_view_slot(QStringLiteral("login"));
        co_return;
    }
    if (!std::get<bool>(result)) {
        _show_view_slot(QStringLiteral("login"));
        co_return;
    }
    if (!_core) {
        _update_status_slot(CORE_MISSING, RED);
        _show_view_slot(QStringLiteral("login"));
        co_return;
    }
    _update_status_slot(QStringLiteral("Token valid. Loading services..."), GREEN);
    _show_view_slot(QStringLiteral("loading"));
    co_await _handle_core_services_start_result(_create_tracked_task(_core->start_core_services()));
}

async::Task<void> MainWindowFlows::_start_core_services_and_handle_result() {
    if (!_core) {
        _update_status_slot(CORE_MISSING, RED);
        _show_view_slot(QStringLiteral("login"));
        co_return;
    }
    // The login view stays until the handling switches to the recording view.
    co_await _handle_core_services_start_result(_create_tracked_task(_core->start_core_services()));
}

async::Task<void> MainWindowFlows::_handle_core_services_start_result(async::Task<void> start) {
    std::exception_ptr error;
    try {
        co_await start;
    } catch (const std::exception& e) {
        // The core has reported the failure (with its log upload); the window only notes which
        // of its flows it ended.
        VLOG_EXCEPTION(logger(), "The core services did not start; back to the login view: {}",
                       e.what());
        error = std::current_exception();
    }
    if (error) {
        _update_status_slot(
            QStringLiteral("Error starting services: ") + error_text(error) + ". Check logs.", RED);
        _show_view_slot(QStringLiteral("login"));
        co_return;
    }
    if (!_core || !_core->are_core_services_running()) {
        _update_status_slot(QStringLiteral("Failed to start core services. Check logs."), RED);
        _show_view_slot(QStringLiteral("login"));
        co_return;
    }
    _show_view_slot(QStringLiteral("mic"));
    set_enabled({_window.mic_view()->mic_button(), _window.logout_button(), _window.close_button(),
                 _window.settings_button(), _window.how_to_use_button(), _window.collapse_button()},
                true);
    gui_update_mic_button(false, "Start Recording", std::string("black_opacity_50"));
    _start_post_init_update_check();
    (void)_create_tracked_task(diagnostics::ping_websocket_server());
}

// ---------------------------------------------------------------------------------------------
// Sign-in

async::Task<void> MainWindowFlows::_start_login_handler() {
    QPushButton* login_button = _window.login_view()->login_button();
    if (!_core) {
        _update_status_slot(CORE_MISSING, RED);
        login_button->setEnabled(true);
        co_return;
    }
    _stop_server_retry();
    _clear_snackbar();
    login_button->setEnabled(false);
    // The text alone: the line keeps its colour.
    _window.login_view()->status_label()->setText(QStringLiteral("Starting login..."));
    (void)_create_tracked_task(_reported("start_login", _core->start_login()));
    co_return;
}

void MainWindowFlows::_handle_login_success_slot() {
    _update_status_slot(QStringLiteral("Login successful. Loading services..."), GREEN);
    if (!_core) {
        _update_status_slot(CORE_MISSING, RED);
        _show_view_slot(QStringLiteral("login"));
        return;
    }
    (void)_create_tracked_task(_start_core_services_and_handle_result());
}

async::Task<void> MainWindowFlows::_reported(std::string what, async::Task<void> operation) {
    try {
        co_await operation;
    } catch (const std::exception& e) {
        VREPORT_ERROR(logger(), "{} failed: {}", what, e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Recording toggle and its permission checks

void MainWindowFlows::request_mic_toggle() {
    // The person acts again: what the last failure said has been read, or is overtaken.
    _clear_snackbar();
    (void)_handler_tasks.start("_toggle_mic_handler", _toggle_mic_handler());
}

void MainWindowFlows::_start_toggle_mic() {
    (void)_create_tracked_task(_toggle_mic_reported());
}

async::Task<bool> MainWindowFlows::_toggle_mic_reported() {
    try {
        co_return co_await _core->toggle_mic();
    } catch (const std::exception& e) {
        VREPORT_ERROR(logger(), "Mic toggle failed: {}", e.what());
        _show_snackbar_slot(QStringLiteral("Mic toggle failed: ") + QString::fromUtf8(e.what()));
    }
    co_return false;
}

async::Task<void> MainWindowFlows::_toggle_mic_handler() {
    if (!_core) {
        _update_status_slot(CORE_MISSING, RED);
        co_return;
    }
    // Switching off needs no permission, and a press while a toggle runs is the core's to queue
    // behind it (the permissions were checked for the start under way).
    if (_core->is_mic_publishing() || _core->is_toggle_under_way()) {
        _start_toggle_mic();
        co_return;
    }
    _set_mic_button_enabled(false);
    _update_status_slot(QStringLiteral("Checking permissions..."), NO_COLOR);

    const bool macos = permissions::_is_macos();
    if (!permissions::ensure_accessibility_permission()) {
        // Without a way to send the paste shortcut the answers would only be shown, never
        // typed: the same stop as a missing permission, with this desktop's reason.
        _update_status_slot(macos ? QString(ACCESSIBILITY_MISSING) : keys_unavailable_text(),
                            ORANGE);
        if (!_run_permission_dialog()) co_return;
        // A close of the window while the dialog was open ends the handler here.
        co_await async::sleep(std::chrono::milliseconds(0));
        _set_mic_button_enabled(true);
        co_return;
    }
    if (!macos) {
        // No permission guards the microphone here: whether capture works shows when the
        // recording opens the device. A trial open before it cost 0.4 s at every start, and the
        // words said meanwhile were lost; the device is examined after a start that failed.
        _update_status_slot(STARTING_MIC, GREEN);
        auto start = _create_tracked_task(_toggle_mic_reported());
        _set_mic_button_enabled(true);
        if (co_await std::move(start) || permissions::check_microphone_permission()) co_return;
        _update_status_slot(QStringLiteral("Microphone permission issue."), ORANGE);
        if (!_run_permission_dialog()) co_return;
        co_await async::sleep(std::chrono::milliseconds(0));
        _set_mic_button_enabled(true);
        co_return;
    }
    if (permissions::check_microphone_permission()) {
        _update_status_slot(STARTING_MIC, GREEN);
        _start_toggle_mic();
        _set_mic_button_enabled(true);
        co_return;
    }
    // The button stays disabled until the system's prompt answers.
    _update_status_slot(QStringLiteral("Requesting microphone access..."), NO_COLOR);
    _request_native_mic_prompt();
}

void MainWindowFlows::_request_native_mic_prompt() {
    permissions::trigger_native_mic_permission_prompt([relay = _prompt_relay](bool granted) {
        std::lock_guard lock(relay->lock);
        if (relay->flows != nullptr) relay->flows->_handle_native_mic_prompt_callback(granted);
    });
}

void MainWindowFlows::_on_mic_permission_prompt_result(bool granted) {
    _set_mic_button_enabled(true);
    if (granted) {
        _update_status_slot(
            QStringLiteral("Microphone access granted. Checking other permissions..."), GREEN);
        if (!permissions::ensure_accessibility_permission() && permissions::_is_macos()) {
            _update_status_slot(ACCESSIBILITY_MISSING, ORANGE);
            _run_permission_dialog();
            return;
        }
        _update_status_slot(STARTING_MIC, GREEN);
        if (_core) _start_toggle_mic();
        return;
    }
    _update_status_slot(QStringLiteral("Microphone access denied by user."), RED);
    if (!show_message_box(&_window, QMessageBox::Warning,
                          QStringLiteral("Microphone Access Denied"),
                          QStringLiteral("Microphone permission was denied. To use microphone "
                                         "features, please enable it in System Settings > "
                                         "Privacy & Security > Microphone."))) {
        return;
    }
    _run_permission_dialog();
}

bool MainWindowFlows::_run_permission_dialog() {
    const QPointer<MainWindowFlows> alive(this);
    const QPointer<PermissionStatusDialog> dialog = new PermissionStatusDialog(&_window);
    connect(dialog, &PermissionStatusDialog::permissions_updated, this,
            &MainWindowFlows::_on_permission_dialog_closed);
    dialog->exec();
    delete dialog.data();
    return !alive.isNull();
}

void MainWindowFlows::_on_permission_dialog_closed() {
    const bool mic_granted = permissions::check_microphone_permission();
    const bool accessibility_granted = permissions::ensure_accessibility_permission();
    const bool macos = permissions::_is_macos();
    if (mic_granted && accessibility_granted) {
        _update_status_slot(QStringLiteral("Permissions verified."), GREEN);
    } else if (!mic_granted && macos) {
        _update_status_slot(QStringLiteral("Microphone permission still missing."), ORANGE);
    } else if (!accessibility_granted && macos) {
        _update_status_slot(QStringLiteral("Accessibility permission still missing."), ORANGE);
    } else if (!accessibility_granted && mic_granted) {
        _update_status_slot(keys_unavailable_text(), ORANGE);
    } else {
        _update_status_slot(QStringLiteral("Some permissions still missing."), ORANGE);
    }
    // Recording waits for the user's next press.
    _set_mic_button_enabled(true);
}

// ---------------------------------------------------------------------------------------------
// Logout

async::Task<void> MainWindowFlows::_logout_handler() {
    set_enabled({_window.logout_button(), _window.settings_button(), _window.how_to_use_button(),
                 _window.collapse_button(), _window.mic_view()->mic_button()},
                false);
    if (_core) {
        // The core ends with the logout-complete report, which shows the login view.
        (void)_create_tracked_task(_reported("logout", _core->logout()));
        co_return;
    }
    _update_status_slot(CORE_MISSING, RED);
    set_enabled({_window.logout_button(), _window.close_button(), _window.settings_button(),
                 _window.how_to_use_button(), _window.collapse_button()},
                true);
}

async::Task<void> MainWindowFlows::_retry_handler() {
    if (!_core) {
        _update_status_slot(CORE_MISSING, RED);
        co_return;
    }
    _clear_snackbar();
    // One Retry at a time; the buttons come back for another try if the offer stays.
    const auto enable_retry = [this](bool enabled) {
        _window.mic_view()->retry_button()->setEnabled(enabled);
        _window.collapsed_display()->retry_button()->setEnabled(enabled);
    };
    enable_retry(false);
    try {
        co_await _create_tracked_task(_core->retry());
    } catch (const std::exception& e) {
        VREPORT_ERROR(logger(), "Retry failed: {}", e.what());
        _show_snackbar_slot(QStringLiteral("Retry failed: ") + QString::fromUtf8(e.what()));
    }
    enable_retry(true);
}

// ---------------------------------------------------------------------------------------------
// Recent dictations

void MainWindowFlows::_copy_dictation(const QString& text) {
    try {
        // A plain copy, unlike the paste's passing text: clipboard managers may keep it.
        platform::text_input().write_clipboard_text(text.toStdString());
        _show_notice(QStringLiteral("Copied."));
    } catch (const std::exception& e) {
        VREPORT_ERROR(logger(), "Copying a recent dictation failed: {}", e.what());
        _show_snackbar_slot(QStringLiteral("Copy failed: ") + QString::fromUtf8(e.what()));
    }
}

async::Task<void> MainWindowFlows::_type_again_handler(QString text) {
    if (!_core) {
        _update_status_slot(CORE_MISSING, RED);
        co_return;
    }
    // A second click while the first one types would paste into wherever the first put the
    // focus, over a clipboard that is not the user's at that moment.
    if (_typing_again) co_return;
    _typing_again = true;
    RecentDictationsPanel* panel = _window.history_panel();
    panel->set_typing(true);
    const auto done = qScopeGuard([this, panel] {
        _typing_again = false;
        panel->set_typing(false);
    });

    // The click gave our window the keyboard focus; the text is for the application the user
    // worked in before, and the paste chord goes wherever the focus is.
    const FocusReturn::Result focus = co_await _focus_return->hand_back();
    using Outcome = FocusReturn::Outcome;
    switch (focus.outcome) {
        case Outcome::nothing_remembered:
            _show_snackbar_slot(
                QStringLiteral("Type again: click into the application that should get the "
                               "text, then try again."));
            co_return;
        case Outcome::gone:
            VLOG_INFO(logger(), "Type again: the window that had the focus is gone: {}",
                      focus.reason.toStdString());
            _show_snackbar_slot(
                QStringLiteral("Type again: the window you were typing in is closed. Click into "
                               "the application that should get the text, then try again."));
            co_return;
        case Outcome::refused:
            VLOG_WARNING(logger(), "Type again: the focus could not be handed back: {}",
                         focus.reason.toStdString());
            _show_snackbar_slot(
                QStringLiteral("Type again: the keyboard focus could not be "
                               "given back to the application you were using."));
            co_return;
        case Outcome::already_elsewhere:
        case Outcome::handed_back:
        case Outcome::unknown:
            break;
    }
    try {
        co_await _create_tracked_task(_core->type_text(text.toStdString()));
    } catch (const std::exception& e) {
        VREPORT_ERROR(logger(), "Type again failed: {}", e.what());
        _show_snackbar_slot(QStringLiteral("Type again failed: ") + QString::fromUtf8(e.what()));
    }
}

// ---------------------------------------------------------------------------------------------
// Shutdown

void MainWindowFlows::handle_close_event(QCloseEvent* event) {
    // The application's quit closes every window first and stays when one refuses: once the
    // shutdown has run, the window lets itself be closed.
    if (_shutdown_done) {
        event->accept();
        return;
    }
    // The window stays on screen while the shutdown runs; the shutdown quits the application.
    event->ignore();
    if (_is_closing) {
        VLOG_WARNING(logger(), "Close event received while already closing. Ignoring.");
        return;
    }
    _is_closing = true;
    (void)_shutdown_task.start("shutdown", _shutdown());
}

async::Task<void> MainWindowFlows::_shutdown() {
    set_enabled({_window.logout_button(), _window.close_button(), _window.settings_button(),
                 _window.how_to_use_button(), _window.collapse_button(),
                 _window.mic_view()->mic_button(), _window.login_view()->login_button()},
                false);
    _window.status_bar()->showMessage(QStringLiteral("Shutting down... Please wait."));
    if (_core) {
        try {
            co_await _create_tracked_task(_core->stop_all_services());
        } catch (const std::exception& e) {
            VREPORT_ERROR(logger(), "Error while stopping the core services: {}", e.what());
        }
    } else {
        VLOG_WARNING(logger(), "No core to stop during shutdown.");
    }
    // A frame of a cancelled task that resumed after the window is gone would use freed
    // memory: wait, with the loop running, until they have ended, but not for ever. Each task
    // is cancelled once, so that its own clean-up may still await what it needs.
    const auto tracked = _active_core_tasks.close();
    const auto handlers = _handler_tasks.close();
    const auto deadline = std::chrono::steady_clock::now() + SHUTDOWN_TASK_WAIT;
    while (!(tracked.done() && handlers.done()) && std::chrono::steady_clock::now() < deadline) {
        co_await async::sleep(std::chrono::milliseconds(10));
    }
    if (!(tracked.done() && handlers.done())) {
        const std::size_t left =
            _active_core_tasks.cancel_and_drain() + _handler_tasks.cancel_and_drain();
        VLOG_WARNING(logger(), "{} task(s) still running after the shutdown wait.", left);
    }
    _is_closing = false;
    _shutdown_done = true;
    _window.floating_circle()->close();
    _window.collapsed_display()->close();
    VLOG_INFO(logger(), "Shutdown complete; quitting.");
    QCoreApplication::quit();
}

// ---------------------------------------------------------------------------------------------
// The start-up update check

void MainWindowFlows::_start_post_init_update_check() {
    (void)_create_tracked_task(
        async::spawn("post-init update check", _perform_post_init_update_check_async()));
    if (_update_checker && _core && _core->api_handler() != nullptr) {
        _update_checker->api_request_handler = _core->api_handler();
        VLOG_INFO(logger(), "ApiRequestHandler set on the UpdateChecker.");
    } else {
        VLOG_WARNING(logger(),
                     "ApiRequestHandler not available after core services started. "
                     "UpdateChecker may not function correctly.");
    }
}

async::Task<void> MainWindowFlows::_perform_post_init_update_check_async() {
    try {
        VLOG_INFO(logger(), "Performing post-initialization update check...");
        co_await async::sleep(_post_init_update_check_delay);
        if (!_update_checker) {
            VLOG_WARNING(logger(),
                         "No UpdateChecker: the post-initialization update check is skipped.");
            co_return;
        }
        // The check blocks for up to its time limit, so it runs on a worker and the windows keep
        // painting. A cancel does not stop the worker, which may then outlive this window: it
        // works on a checker of its own, made like the window's.
        const auto checker = std::make_shared<updates::UpdateChecker>(
            _update_checker->api_request_handler.load(), _update_checker->current_version_str);
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
        const auto check = [checker] { return checker->check_for_updates(); };
        auto [found, info] = co_await async::run_blocking(check);
        if (!info) {
            VLOG_INFO(logger(), "Post-init update check: Could not retrieve update information.");
            co_return;
        }
        if (!found) {
            VLOG_INFO(logger(), "Post-init update check: No update available.");
            co_return;
        }

        const std::string latest_version = info->at("latest_version").get<std::string>();
        bool mandatory = false;
        if (const auto flag = info->find("mandatory_update"); flag != info->end()) {
            if (flag->is_boolean()) {
                mandatory = flag->get<bool>();
            } else {
                VLOG_WARNING(logger(),
                             "The update information's mandatory_update is not a boolean but "
                             "{}: {}. Using false: the update is optional.",
                             flag->type_name(), base::json_log_text(*flag));
            }
        }

        auto& store = backend::SettingsHandler::get_instance();
        QStringList dismissed =
            dismissed_versions(store.get_setting(backend::DISMISSED_VERSIONS_KEY, ""));
        const QString version = QString::fromStdString(latest_version);
        if (!mandatory && dismissed.contains(version)) {
            VLOG_INFO(logger(),
                      "Non-mandatory update for version {} has been previously dismissed. "
                      "Skipping alert.",
                      latest_version);
            co_return;
        }

        // A child of the window, so that it stands over it; destroying the window from the
        // box's nested loop destroys the box too, which the guarded pointer notices.
        QPointer<QMessageBox> box = new QMessageBox(&_window);
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
        const auto discard_box = qScopeGuard([box] { delete box.data(); });
        const QString& app_name = _window.app_name();
        box->setIcon(QMessageBox::Information);
        box->setWindowTitle(QStringLiteral("%1 Update Found").arg(app_name));
        box->setTextFormat(Qt::RichText);
        QString text = QStringLiteral(
                           "A new version of %1 (<b>%2</b>) is available!<br>You are currently "
                           "using version %3.")
                           .arg(html_escaped(app_name), html_escaped(version),
                                html_escaped(QString::fromLatin1(updates::APP_VERSION)));
        if (mandatory) text += QStringLiteral("<br><br><b>This is a mandatory update.</b>");
        box->setText(text);
        QPushButton* go_to_updates =
            box->addButton(QStringLiteral("Go to Updates"), QMessageBox::ActionRole);
        QCheckBox* dont_show_again = nullptr;
        if (mandatory) {
            box->setDefaultButton(go_to_updates);
        } else {
            QPushButton* later = box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
            box->setDefaultButton(later);
            box->setEscapeButton(later);
            dont_show_again =
                new QCheckBox(QStringLiteral("Don't show this alert again for this version"));
            dont_show_again->setChecked(false);
            box->setCheckBox(dont_show_again);
        }
        box->exec();
        // The box ran a nested loop, in which the window may have closed or even been destroyed;
        // either cancels this task. A pending cancel ends it here, before anything of the window
        // is touched again.
        co_await async::sleep(std::chrono::milliseconds(0));
        if (!box) co_return;
        const bool chose_updates = box->clickedButton() == go_to_updates;
        const bool dismiss = dont_show_again != nullptr && dont_show_again->isChecked();
        delete box.data();

        if (dismiss) {
            dismissed << version;
            store.update_setting(backend::DISMISSED_VERSIONS_KEY,
                                 dismissed.join(QLatin1Char(',')).toStdString());
            VLOG_INFO(logger(), "Version {} added to the dismissed versions; saving the settings.",
                      latest_version);
            (void)_create_tracked_task(store.save_settings());
        }
        // A mandatory update leaves no way around the Updates page: a box closed without its
        // button leads there as well.
        if (chose_updates || mandatory) _window._open_settings_to_updates_tab(mandatory);
    } catch (const std::exception& e) {
        VREPORT_ERROR(logger(), "Error during post-initialization update check: {}", e.what());
    }
}

}  // namespace velmora::gui
