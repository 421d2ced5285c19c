#pragma once

// The application's one main window: a frameless, rounded dark panel with its own title bar, a
// left menu that widens under the pointer, a content area with three views (loading, login,
// recording) and a status bar inside the panel. It owns the application core, the floating
// circle that stands in for it while hidden, and the text bubble beside that circle.

#include <QMainWindow>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSettings>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/scope.h"
#include "async/task.h"
#include "core/app_core.h"
#include "gui/floating_circle.h"
#include "gui/frameless.h"

class QFrame;
class QLabel;
class QPropertyAnimation;
class QPushButton;
class QStackedWidget;
class QStatusBar;
class QTextEdit;
class QVBoxLayout;

namespace velmora::updates {
class UpdateChecker;
}  // namespace velmora::updates

namespace velmora::gui {

class CollapsedDisplayWidget;
class ConcentricCircleButton;

class MainWindow : public QMainWindow {
    Q_OBJECT

  public:
    // `splash_screen` (may be null) is closed a second after construction. The window is not
    // shown here: start_initial_check shows it.
    explicit MainWindow(QWidget* splash_screen = nullptr);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // --- State, in the order it is initialised. GUI thread only.
    QSettings settings;
    QPointer<QWidget> splash_screen;
    std::unique_ptr<core::AppCore> core;
    bool is_closing = false;
    std::optional<QPoint> drag_position;  // grab point minus the window's top-left (global)
    bool resizing = false;
    std::optional<ResizeEdge> resize_edge;
    int resize_margin = 5;
    std::optional<QPoint> resize_start_pos;  // global
    std::optional<QRect> resize_start_geom;
    int menu_width = 40;
    int menu_width_expanded = 220;
    QTimer menu_collapse_timer;
    QPointer<QWidget> how_to_use_dialog;
    bool is_always_on_top = false;
    std::unique_ptr<FloatingCircleWidget> floating_circle;
    std::unique_ptr<CollapsedDisplayWidget> collapsed_display;
    QString app_name;
    // The start-up update check's checker; it gets the core's API client once the services run.
    std::unique_ptr<updates::UpdateChecker> update_checker;
    // How long the start-up update check waits before it asks; tests shorten it.
    std::chrono::milliseconds post_init_update_check_delay{2000};

    // --- Widgets (owned by the window's widget tree).
    QFrame* central_frame = nullptr;
    QVBoxLayout* central_layout = nullptr;
    QFrame* frame_top = nullptr;
    QFrame* frame_toggle = nullptr;
    QPushButton* btn_toggle_menu = nullptr;
    QFrame* frame_top_right = nullptr;
    QLabel* label_title_bar = nullptr;
    QPushButton* always_on_top_button = nullptr;
    QPushButton* minimize_button = nullptr;
    QPushButton* collapse_button = nullptr;
    QFrame* frame_center = nullptr;
    QFrame* frame_left_menu = nullptr;
    QPushButton* how_to_use_button = nullptr;
    QPushButton* settings_button = nullptr;
    QPushButton* logout_button = nullptr;
    QPushButton* close_button = nullptr;
    QFrame* frame_content_right = nullptr;
    QStackedWidget* stacked_widget = nullptr;
    QStatusBar* status_bar = nullptr;
    QWidget* loading_view = nullptr;
    QWidget* login_view = nullptr;
    QLabel* login_text_image_label = nullptr;
    QLabel* login_title = nullptr;
    QPushButton* login_button = nullptr;
    QLabel* status_label = nullptr;
    QWidget* mic_view = nullptr;
    ConcentricCircleButton* mic_button = nullptr;
    QTextEdit* llm_display_area = nullptr;

    // The menu's width animations (minimum and maximum width), re-created for every expansion
    // or collapse; null before the first.
    QPointer<QPropertyAnimation> animation;
    QPointer<QPropertyAnimation> animation2;

    // --- Entry points handed to the core. Callable from any thread: they only emit signals or
    // post to the GUI thread, except gui_update_display, which the core calls on the GUI thread.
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

    // The first task of the event loop: shows the window and decides on the first view.
    async::Task<void> start_initial_check();

    // Called by the services-start handling once the recording view is shown: starts the
    // start-up update check as a tracked task and hands the core's API client to the checker
    // (the task waits post_init_update_check_delay before it uses it).
    void _start_post_init_update_check();
    // Waits, asks the backend for the newest version and, unless the user dismissed that
    // optional version before, shows the update prompt; the prompt may lead to the settings
    // window's Updates page. Errors are logged and reported, never thrown; a cancel (the window
    // closing) passes through.
    async::Task<void> _perform_post_init_update_check_async();
    // A new settings window on this one, opened on its Updates page (which runs one check) and
    // locked there while `mandatory`; runs modally.
    void _open_settings_to_updates_tab(bool mandatory);

    // Starts `task` as one of the window's tracked tasks (owned by active_core_tasks).
    template <class T>
    async::Task<T> _create_tracked_task(async::Task<T> task) {
        return active_core_tasks.start(std::move(task));
    }

    // The border zone under `pos` (window coordinates), if any.
    std::optional<ResizeEdge> _get_resize_edge(QPoint pos) const;

    // The menu's two forms.
    void expand_menu();
    void collapse_menu();
    void _update_button_text_collapsed();

    // Shows the window on every desktop while it is on top, where the platform has desktops
    // that a window can join.
    void _update_macos_stickiness();
    // The native handle of the window as it is now (created if need be), for the platform layer.
    std::uintptr_t _native_handle();

  signals:
    void status_update_signal(const QString& message, const QString& color_name);
    void mic_button_update_signal(bool is_on, const QString& tooltip, const QString& color_name);
    void snackbar_signal(const QString& message);
    void show_view_signal(const QString& view_name);
    void logout_complete_signal();
    void login_success_signal();
    void mic_activation_ring_signal(bool activated);
    void mic_permission_prompt_result_signal(bool granted);

  public slots:
    void hide_main_window_show_circle();
    void show_main_window_from_circle();
    void _toggle_always_on_top();
    void _trigger_menu_collapse();
    void _log_circle_animation_finish(QPoint position);
    void _handle_collapsed_display_manual_close();

    void _update_status_slot(const QString& message, const QString& color_name);
    void _update_mic_button_slot(bool is_on, const QString& tooltip, const QString& color_name);
    void _show_snackbar_slot(const QString& message);
    void _show_view_slot(const QString& view_name);
    void _handle_logout_complete_slot();
    void _handle_login_success_slot();
    void _update_mic_activation_ring_slot(bool activated);
    void _on_mic_permission_prompt_result(bool granted);

    // A new settings window on this one, run modally.
    void _open_settings_window();
    void _open_how_to_use_window();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void _create_top_bar();
    void _create_center_content();
    void _create_left_menu();
    QWidget* _create_login_view();
    QWidget* _create_mic_view();
    QWidget* _create_loading_view();
    void _connect_signals();
    void _initialize_core();

    // A mouse event of a widget inside the panel that belongs to a border resize: a left press
    // in a border zone, or any move or left release while a resize runs. Handles it as the
    // window's own and says whether it did.
    bool _take_border_mouse_event(QEvent* event);

    // Both width animations of the menu frame towards `target`, from the width it has now.
    void _animate_menu_to(int target);

    async::Task<void> _start_login_handler();
    async::Task<void> _toggle_mic_handler();
    async::Task<void> _logout_handler();
    async::Task<void> _shutdown();

    // The geometry the window had when it was collapsed into the circle.
    std::optional<QRect> _geometry_before_collapse;

  public:
    // The tasks the window started on the core. The last member: destroyed first, while the
    // core and the widgets their frames use still live.
    async::TaskScope active_core_tasks;
};

}  // namespace velmora::gui
