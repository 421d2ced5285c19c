#pragma once

// The main window's conversation with the application core and the user: it creates the core
// with the nine entry points the core reports through, turns every report into a Qt signal (so
// that a report made on any thread reaches the widgets on the GUI thread), and runs the user's
// flows: the start-up decision between signing in and recording, the browser sign-in, the start
// of the core services, the recording toggle with its permission checks, logout, and the orderly
// shutdown when the window closes. Every task it starts is owned here, so that closing or
// destroying the window leaves nothing running.

#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "async/scope.h"
#include "async/task.h"
#include "gui/core_connection.h"

class QCloseEvent;

namespace velmora::backend {
class BackendUnreachableError;
}  // namespace velmora::backend
namespace velmora::updates {
class UpdateChecker;
}  // namespace velmora::updates

namespace velmora::gui {

class FocusReturn;
class MainWindow;

class MainWindowFlows : public QObject {
    Q_OBJECT

  public:
    // The busy messages, during which the login button is disabled unless they come in red or
    // orange.
    static bool is_busy_message(const QString& message);

    // Wires the window's login, microphone and menu buttons and the circle's toggle request to
    // the flows, then creates the core through `make_core`. A failure there shows a critical
    // message and ends the process with status 1.
    MainWindowFlows(MainWindow& window, const CoreFactory& make_core);
    ~MainWindowFlows() override;
    MainWindowFlows(const MainWindowFlows&) = delete;
    MainWindowFlows& operator=(const MainWindowFlows&) = delete;

    // --- Entry points handed to the core. Callable from any thread: they only emit signals or
    // post to the GUI thread, except gui_update_display, which the core calls on the GUI thread
    // (and which posts itself there when called elsewhere).
    void gui_update_status(const std::string& message, const std::optional<std::string>& color);
    void gui_show_main_view();
    void gui_update_mic_button(bool is_on, const std::string& tooltip,
                               const std::optional<std::string>& color);
    void gui_show_snackbar(const std::string& message);
    void gui_schedule_on_main_thread(std::function<void()> func);
    void gui_update_display(const std::string& text);
    void gui_logout_complete();
    void gui_handle_login_success();
    void gui_update_mic_activation_ring(bool activated);
    void gui_update_retry(bool available);
    void gui_update_recent_dictations();
    // The completion of the system's microphone prompt; may run on a thread of the system's.
    void _handle_native_mic_prompt_callback(bool granted);

    // The first task of the event loop: shows the window, checks the stored sign-in and leads to
    // the recording view (services started) or the login view. Owned by the flows; the returned
    // task may be awaited.
    async::Task<void> start_initial_check();

    // What a click on the microphone button does: the recording toggle with its permission
    // checks, as a task of the user's flows. The floating circle and the dictation shortcut ask
    // through here as well.
    void request_mic_toggle();

    // The window's close request: starts the shutdown, or refuses a second request while one
    // runs. The window stays on screen until the shutdown quits the application; after the
    // shutdown it closes like any window.
    void handle_close_event(QCloseEvent* event);
    bool is_closing() const { return _is_closing; }

    // Starts `task` as one of the window's tracked tasks: owned until it ends, cancelled by the
    // shutdown.
    template <class T>
    async::Task<T> _create_tracked_task(async::Task<T> task) {
        return _active_core_tasks.start(std::move(task));
    }
    const async::TaskScope& active_core_tasks() const { return _active_core_tasks; }

    // Where typing asked for from the window goes: the application the user worked in before.
    FocusReturn& focus_return() const { return *_focus_return; }

    // The core; null only when its creation failed (which ends the process).
    CoreConnection* core() const { return _core.get(); }
    // The real application core behind it, for its test seams; null on a stand-in.
    core::AppCore* app_core() const { return _core ? _core->app_core() : nullptr; }

    // --- The start-up update check, started once the services run.
    // Starts the check as a tracked task and hands the core's API client to the checker (the
    // task waits post_init_update_check_delay before it uses it).
    void _start_post_init_update_check();
    // Waits, asks the backend for the newest version and, unless the user dismissed that
    // optional version before, shows the update prompt; the prompt may lead to the settings
    // window's Updates page. Errors are logged and reported, never thrown; a cancel (the window
    // closing) passes through.
    async::Task<void> _perform_post_init_update_check_async();
    updates::UpdateChecker* update_checker() const { return _update_checker.get(); }
    // How long the start-up update check waits before it asks; tests shorten it.
    void set_post_init_update_check_delay(std::chrono::milliseconds delay) {
        _post_init_update_check_delay = delay;
    }

    // --- A server out of reach at start-up: the stored sign-in is checked again after `first`,
    // then after twice as long each time, up to `longest`; tests shorten them.
    void set_server_retry_delays(std::chrono::milliseconds first,
                                 std::chrono::milliseconds longest) {
        _server_retry_first = first;
        _server_retry_longest = longest;
    }
    // True while the stored sign-in waits for the server to be reached again.
    bool is_retrying_server() const { return _server_retry && !_server_retry->done(); }

  signals:
    void status_update_signal(const QString& message, const QString& color_name);
    void mic_button_update_signal(bool is_on, const QString& tooltip, const QString& color_name);
    void snackbar_signal(const QString& message);
    void show_view_signal(const QString& view_name);
    void logout_complete_signal();
    void login_success_signal();
    void mic_activation_ring_signal(bool activated);
    void mic_permission_prompt_result_signal(bool granted);
    void retry_available_signal(bool available);
    void recent_dictations_signal();

  public slots:
    void _update_status_slot(const QString& message, const QString& color_name);
    void _update_mic_button_slot(bool is_on, const QString& tooltip, const QString& color_name);
    // A message about what went wrong or needs the person's attention: it stays in the status bar
    // until their next action (a toggle, a Retry, a sign-in) or the next message.
    void _show_snackbar_slot(const QString& message);
    void _show_view_slot(const QString& view_name);
    void _handle_logout_complete_slot();
    void _handle_login_success_slot();
    void _update_mic_activation_ring_slot(bool activated);
    // The Retry button of the window and of the bubble; a bubble is shown for it while the window
    // is collapsed into the circle.
    void _update_retry_slot(bool available);
    // The panel of recent dictations shows the core's list and whether results are kept.
    void _update_recent_dictations_slot();
    void _on_mic_permission_prompt_result(bool granted);
    // Each refresh of the permission dialog: the status says what is still missing.
    void _on_permission_dialog_closed();

  private:
    // What the start-up token check gave: its answer, or the error it raised.
    using TokenResult = std::variant<bool, std::exception_ptr>;

    // A passing confirmation ("Copied."): it leaves the status bar on its own after a while.
    void _show_notice(const QString& message);
    // The person's next action: a message that waited for it goes.
    void _clear_snackbar();

    void _initialize_core(const CoreFactory& make_core);
    void _connect_signals();

    async::Task<void> _initial_check();
    // The deployment settings, checked once before anything reaches a server; false when the
    // login view now says what is wrong with them.
    bool _deployment_settings_usable();
    // The stored sign-in could not be checked because the server was out of reach: the login view
    // says so and the check is tried again on its own, until the server answers or the user signs
    // in.
    void _server_unreachable_at_start(const backend::BackendUnreachableError& error);
    async::Task<void> _retry_stored_sign_in(std::chrono::milliseconds delay);
    void _stop_server_retry();
    async::Task<void> _handle_initial_token_result(TokenResult result);
    async::Task<void> _handle_core_services_start_result(async::Task<void> start);
    async::Task<void> _start_core_services_and_handle_result();

    async::Task<void> _start_login_handler();
    async::Task<void> _toggle_mic_handler();
    async::Task<void> _logout_handler();
    async::Task<void> _retry_handler();
    // Copy of an entry: its typed text onto the clipboard as the user's own copy.
    void _copy_dictation(const QString& text);
    // Type again of an entry: the focus back to the application used before, then the text
    // typed there the way a dictation's answer is. One at a time.
    async::Task<void> _type_again_handler(QString text);
    // This computer's "Keep recent dictations", applied to the core.
    void _apply_history_preference();
    async::Task<void> _shutdown();

    // Starts a recording toggle as a tracked task; a failure shows "Mic toggle failed: ".
    void _start_toggle_mic();
    // The toggle; true when it did what it was asked.
    async::Task<bool> _toggle_mic_reported();
    // Awaits a core operation that reports its own failures; anything it throws all the same is
    // reported here under `what`.
    async::Task<void> _reported(std::string what, async::Task<void> operation);

    // Asks the system to prompt for the microphone; its answer comes back through
    // _handle_native_mic_prompt_callback, while the flows exist.
    void _request_native_mic_prompt();
    // The permission dialog on the window, run modally, re-evaluating on each of its refreshes.
    // False when the flows went away while it was open.
    bool _run_permission_dialog();
    void _set_mic_button_enabled(bool enabled);

    MainWindow& _window;
    // The way back from the microphone prompt's completion, which may outlive the flows.
    struct PromptRelay;
    std::shared_ptr<PromptRelay> _prompt_relay;
    std::unique_ptr<updates::UpdateChecker> _update_checker;
    std::chrono::milliseconds _post_init_update_check_delay{2000};
    std::chrono::milliseconds _server_retry_first{2000};
    std::chrono::milliseconds _server_retry_longest{60000};
    std::optional<async::TaskRef> _server_retry;
    bool _is_closing = false;
    // The shutdown has run; what is left is the application's quit.
    bool _shutdown_done = false;
    bool _typing_again = false;
    std::unique_ptr<FocusReturn> _focus_return;
    std::unique_ptr<CoreConnection> _core;

    // The user's flows started by buttons, and the start-up check.
    async::TaskScope _handler_tasks;
    // The tracked tasks: the core operations and what the services' start added.
    async::TaskScope _active_core_tasks;
    // The shutdown. The last member: destroyed first, while everything its frame uses lives.
    async::TaskScope _shutdown_task;
};

}  // namespace velmora::gui
