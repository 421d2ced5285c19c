#pragma once

// The application's one main window: a frameless, rounded dark panel with its own title bar, a
// left menu that widens under the pointer, a content area with three views (loading, login,
// recording) and a status bar inside the panel. It owns the floating circle that stands in for
// it while hidden and the text bubble beside that circle, and, through its flows, the
// application core.
//
// The window itself holds the frame and the window behaviours (always on top, hiding into the
// circle and back); the views, the hover menu, the frameless move and resize and the flows with
// the core are objects of their own that the window puts together.

#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <QSettings>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

#include "async/task.h"
#include "gui/core_connection.h"

class QFrame;
class QLabel;
class QPushButton;
class QStackedWidget;
class QStatusBar;
class FloatingCircleWidget;

namespace velmora::gui {

class CollapsedDisplayWidget;
class FramelessDrag;
class HoverMenu;
class LoadingView;
class LoginView;
class MainWindowFlows;
class RecentDictationsPanel;
class RecordingView;

class MainWindow : public QMainWindow {
    Q_OBJECT

  public:
    // `splash_screen` (may be null) is closed a second after construction. The window is not
    // shown here: start_initial_check shows it. `make_core` creates the application core; tests
    // give a stand-in.
    explicit MainWindow(QWidget* splash_screen = nullptr,
                        const CoreFactory& make_core = make_app_core_connection);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // The conversation with the core: its entry points, the flows and their tasks.
    MainWindowFlows& flows() const { return *_flows; }
    // The first task of the event loop: shows the window and decides on the first view.
    async::Task<void> start_initial_check();

    HoverMenu& hover_menu() const { return *_hover_menu; }
    FramelessDrag& frame_drag() const { return *_frame_drag; }

    QStackedWidget* stacked_widget() const { return _stacked_widget; }
    LoadingView* loading_view() const { return _loading_view; }
    LoginView* login_view() const { return _login_view; }
    RecordingView* mic_view() const { return _mic_view; }
    QStatusBar* status_bar() const { return _status_bar; }
    QFrame* frame_top() const { return _frame_top; }

    QPushButton* always_on_top_button() const { return _always_on_top_button; }
    QPushButton* minimize_button() const { return _minimize_button; }
    QPushButton* collapse_button() const { return _collapse_button; }
    QPushButton* history_button() const { return _history_button; }
    RecentDictationsPanel* history_panel() const { return _history_panel; }
    bool is_history_panel_open() const;
    QPushButton* how_to_use_button() const { return _how_to_use_button; }
    QPushButton* settings_button() const { return _settings_button; }
    QPushButton* logout_button() const { return _logout_button; }
    // The title area's "Signed in as NAME"; hidden while no account (or no name) is known.
    QLabel* account_label() const { return _account_label; }
    void show_account(const QString& name);
    QPushButton* close_button() const { return _close_button; }

    FloatingCircleWidget* floating_circle() const { return _floating_circle.get(); }
    CollapsedDisplayWidget* collapsed_display() const { return _collapsed_display.get(); }
    // The help window while it is open.
    QWidget* how_to_use_dialog() const { return _how_to_use_dialog; }

    bool is_always_on_top() const { return _is_always_on_top; }
    // The application's name for the windows' texts ("Velmora" when none was set).
    const QString& app_name() const { return _app_name; }

    // Closes the splash screen, if one is still up, and forgets it.
    void _close_splash_screen();
    // Shows the window on every desktop while it is on top, where the platform has desktops
    // that a window can join.
    void _update_macos_stickiness();
    // The native handle of the window as it is now (created if need be), for the platform layer.
    std::uintptr_t _native_handle();

  public slots:
    void hide_main_window_show_circle();
    void show_main_window_from_circle();
    void _toggle_always_on_top();
    void _log_circle_animation_finish(QPoint position);
    void _handle_collapsed_display_manual_close();
    // A new settings window on this one, run modally.
    void _open_settings_window();
    // A new settings window on this one, opened on its Updates page (which runs one check) and
    // locked there while `mandatory`; runs modally.
    void _open_settings_to_updates_tab(bool mandatory);
    // The help window, or the one already open raised.
    void _open_how_to_use_window();
    // The recent dictations in place of the views, or the views back.
    void set_history_panel_open(bool open);

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void _create_top_bar();
    void _create_center_content();
    void _create_left_menu();
    void _connect_signals();

    QSettings _settings;
    QPointer<QWidget> _splash_screen;
    bool _is_always_on_top = false;
    QString _app_name;
    QPointer<QWidget> _how_to_use_dialog;
    // The geometry the window had when it was collapsed into the circle.
    std::optional<QRect> _geometry_before_collapse;

    // Widgets, owned by the window's widget tree.
    QFrame* _central_frame = nullptr;
    QFrame* _frame_top = nullptr;
    QFrame* _frame_toggle = nullptr;
    QPushButton* _always_on_top_button = nullptr;
    QPushButton* _minimize_button = nullptr;
    QPushButton* _collapse_button = nullptr;
    QPushButton* _history_button = nullptr;
    QFrame* _frame_center = nullptr;
    QFrame* _frame_left_menu = nullptr;
    QPushButton* _how_to_use_button = nullptr;
    QPushButton* _settings_button = nullptr;
    QPushButton* _logout_button = nullptr;
    QLabel* _account_label = nullptr;
    QPushButton* _close_button = nullptr;
    QStackedWidget* _stacked_widget = nullptr;
    QStatusBar* _status_bar = nullptr;
    LoadingView* _loading_view = nullptr;
    LoginView* _login_view = nullptr;
    RecordingView* _mic_view = nullptr;
    RecentDictationsPanel* _history_panel = nullptr;

    std::unique_ptr<FloatingCircleWidget> _floating_circle;
    std::unique_ptr<CollapsedDisplayWidget> _collapsed_display;
    std::unique_ptr<HoverMenu> _hover_menu;
    std::unique_ptr<FramelessDrag> _frame_drag;
    // The last member: destroyed first, while the widgets its tasks use still live.
    std::unique_ptr<MainWindowFlows> _flows;
};

}  // namespace velmora::gui
