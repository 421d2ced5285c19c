#include "gui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSizePolicy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "backend/settings_handler.h"
#include "config/resources.h"
#include "diagnostics/log_upload.h"
#include "gui/collapsed_display.h"
#include "gui/floating_circle.h"
#include "gui/frameless_drag.h"
#include "gui/hover_menu.h"
#include "gui/how_to_use_window.h"
#include "gui/icons.h"
#include "gui/loading_view.h"
#include "gui/login_view.h"
#include "gui/main_window_flows.h"
#include "gui/pending_settings_notice.h"
#include "gui/recent_dictations_panel.h"
#include "gui/recording_view.h"
#include "gui/settings_window.h"
#include "gui/texts.h"
#include "logging/log.h"
#include "platform/windows.h"

namespace velmora::gui {
namespace {

const logging::Logger& logger() {
    static const auto instance = logging::get_logger("MainWindow");
    return instance;
}

constexpr int SPLASH_CLOSE_DELAY_MS = 1000;

QString resource(const char* file, const char* folder) {
    return QString::fromStdString(config::resource_path(file, folder).string());
}

bool contains(const QWidget* widget, const QWidget* window, QPoint window_pos) {
    return widget->rect().contains(widget->mapFrom(window, window_pos));
}

// The dialog's nested loop may outlive the window (destroyed from inside it): the dialog is held
// by a guarded pointer, and after the loop only it and the log are touched.
void run_settings_window(const QPointer<SettingsWindow>& dialog) {
    // The Updates page's check lets the loop run while the dialog is built.
    if (!dialog) return;
    const int result = dialog->exec();
    if (result == QDialog::Accepted) {
        VLOG_INFO(logger(), "Settings window closed with its changes saved.");
    } else {
        VLOG_INFO(logger(), "Settings window closed without saving.");
    }
    delete dialog.data();
}

}  // namespace

MainWindow::MainWindow(QWidget* splash, const CoreFactory& make_core)
    : QMainWindow(nullptr),
      _settings(QStringLiteral("velmoraio"), QStringLiteral("velmora")),
      _splash_screen(splash) {
    VLOG_INFO(logger(), "Initialized QSettings for MainWindow: {}",
              _settings.fileName().toStdString());

    setWindowTitle(QStringLiteral("velmora"));
    resize(600, 450);
    setMinimumSize(400, 300);
    setWindowFlags(Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);

    _floating_circle = std::make_unique<FloatingCircleWidget>();
    _floating_circle->hide();
    _collapsed_display = std::make_unique<CollapsedDisplayWidget>();
    _collapsed_display->hide();

    _central_frame = new QFrame(this);
    _central_frame->setObjectName(QStringLiteral("CentralFrame"));
    setCentralWidget(_central_frame);
    auto* central_layout = new QVBoxLayout(_central_frame);
    central_layout->setContentsMargins(0, 0, 0, 0);
    central_layout->setSpacing(0);

    _create_top_bar();
    _create_center_content();
    _status_bar = new QStatusBar(_central_frame);
    // The bottom-right grab zone belongs to the window's own resize handling; a size grip would
    // take the presses there.
    _status_bar->setSizeGripEnabled(false);
    // Says so for as long as saved settings wait for the server; the status bar owns it.
    new PendingSettingsNotice(_status_bar, backend::SettingsHandler::get_instance());

    _login_view = new LoginView;
    _mic_view = new RecordingView;
    _loading_view = new LoadingView;
    _stacked_widget->addWidget(_loading_view);
    _stacked_widget->addWidget(_login_view);
    _stacked_widget->addWidget(_mic_view);

    _connect_signals();
    // The core and its entry points; the flows wire the login, microphone and menu buttons.
    _flows = std::make_unique<MainWindowFlows>(*this, make_core);

    _app_name = application_display_name();

    _stacked_widget->setCurrentWidget(_loading_view);
    // A press on the title bar moves the window, except on the logo above the menu.
    _frame_drag = std::make_unique<FramelessDrag>(this, [this](QPoint pos) {
        return contains(_frame_top, this, pos) && !contains(_frame_toggle, this, pos);
    });
    _frame_drag->watch_panel(_central_frame);

    if (_splash_screen) {
        QTimer::singleShot(SPLASH_CLOSE_DELAY_MS, this, [this] {
            if (_splash_screen) _splash_screen->close();
        });
        VLOG_INFO(logger(), "Splash screen scheduled to close after 1 second.");
    }

    central_layout->addWidget(_frame_top);
    central_layout->addWidget(_frame_center, 1);
    central_layout->addWidget(_status_bar);
}

MainWindow::~MainWindow() = default;

async::Task<void> MainWindow::start_initial_check() {
    return _flows->start_initial_check();
}

void MainWindow::show_account(const QString& name) {
    _account_label->setText(name.isEmpty() ? QString() : QStringLiteral("Signed in as ") + name);
    _account_label->setToolTip(_account_label->text());
    _account_label->setVisible(!name.isEmpty());
}

void MainWindow::_close_splash_screen() {
    if (_splash_screen) _splash_screen->close();
    _splash_screen = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Construction

void MainWindow::_create_top_bar() {
    _frame_top = new QFrame(_central_frame);
    _frame_top->setObjectName(QStringLiteral("FrameTop"));
    _frame_top->setMinimumHeight(40);
    _frame_top->setMaximumHeight(40);
    _frame_top->setFrameShape(QFrame::NoFrame);
    _frame_top->setFrameShadow(QFrame::Raised);
    auto* top_layout = new QHBoxLayout(_frame_top);
    top_layout->setContentsMargins(0, 0, 5, 0);
    top_layout->setSpacing(0);

    _frame_toggle = new QFrame(_frame_top);
    _frame_toggle->setObjectName(QStringLiteral("FrameToggle"));
    _frame_toggle->setMinimumWidth(HoverMenu::MENU_WIDTH);
    _frame_toggle->setMaximumWidth(HoverMenu::MENU_WIDTH);
    auto* toggle_layout = new QVBoxLayout(_frame_toggle);
    toggle_layout->setContentsMargins(0, 0, 0, 0);
    toggle_layout->setSpacing(0);
    auto* logo = new QPushButton(_frame_toggle);
    logo->setObjectName(QStringLiteral("ToggleMenuButton"));
    logo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    logo->setToolTip(QStringLiteral("Menu"));
    logo->setIcon(QIcon(QPixmap(resource("velmora_logo.png", "images"))));
    logo->setIconSize(QSize(24, 24));
    toggle_layout->addWidget(logo);
    top_layout->addWidget(_frame_toggle);

    auto* frame_top_right = new QFrame(_frame_top);
    frame_top_right->setObjectName(QStringLiteral("FrameTopRight"));
    auto* title_layout = new QVBoxLayout(frame_top_right);
    title_layout->setContentsMargins(10, 0, 10, 0);
    title_layout->setSpacing(0);
    auto* title = new QLabel(QStringLiteral("velmora"), frame_top_right);
    title->setObjectName(QStringLiteral("LabelTitleBar"));
    QFont title_font(QStringLiteral("Segoe UI"), 12);
    title_font.setBold(true);
    title->setFont(title_font);
    title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    title_layout->addWidget(title);
    top_layout->addWidget(frame_top_right);

    top_layout->addStretch(1);
    // Which account dictation goes to: a sign-in may have come from another browser profile.
    _account_label = new QLabel(_frame_top);
    _account_label->setObjectName(QStringLiteral("AccountLabel"));
    _account_label->setTextFormat(Qt::PlainText);
    _account_label->setAccessibleName(QStringLiteral("Signed-in account"));
    _account_label->hide();
    top_layout->addWidget(_account_label);

    const auto title_button = [this, top_layout](const char* object_name, const QIcon& icon,
                                                 const char* tooltip) {
        auto* button = new QPushButton(_frame_top);
        button->setObjectName(QString::fromLatin1(object_name));
        button->setFixedSize(24, 24);
        button->setIcon(icon);
        button->setToolTip(QString::fromUtf8(tooltip));
        top_layout->addWidget(button);
        return button;
    };
    _history_button = title_button("HistoryButton", _create_history_icon(), "Recent dictations");
    _history_button->setCheckable(true);
    _always_on_top_button = title_button(
        "AlwaysOnTopButton", _create_pin_icon(16, ICON_COLOR, false), "Toggle Always on Top");
    _always_on_top_button->setCheckable(true);
    _always_on_top_button->setChecked(false);
    _minimize_button = title_button("MinimizeButton", _create_minimize_icon(), "Minimize");
    _collapse_button = title_button("CollapseButton", _create_hollow_circle_icon(), "Collapse");

    connect(_minimize_button, &QPushButton::clicked, this, &MainWindow::showMinimized);
    connect(_always_on_top_button, &QPushButton::clicked, this, &MainWindow::_toggle_always_on_top);
}

void MainWindow::_create_center_content() {
    _frame_center = new QFrame(_central_frame);
    _frame_center->setObjectName(QStringLiteral("FrameCenter"));
    _frame_center->setFrameShape(QFrame::NoFrame);
    _frame_center->setFrameShadow(QFrame::Raised);
    auto* center_layout = new QHBoxLayout(_frame_center);
    center_layout->setContentsMargins(0, 0, 0, 0);
    center_layout->setSpacing(0);

    _create_left_menu();
    center_layout->addWidget(_frame_left_menu);

    auto* frame_content_right = new QFrame(_frame_center);
    frame_content_right->setObjectName(QStringLiteral("FrameContentRight"));
    auto* content_layout = new QVBoxLayout(frame_content_right);
    content_layout->setContentsMargins(5, 5, 5, 5);
    content_layout->setSpacing(0);
    _stacked_widget = new QStackedWidget(frame_content_right);
    _stacked_widget->setObjectName(QStringLiteral("StackedWidget"));
    content_layout->addWidget(_stacked_widget);
    // In the views' place while open, so that it never adds to the window's size.
    _history_panel = new RecentDictationsPanel(frame_content_right);
    _history_panel->hide();
    content_layout->addWidget(_history_panel);
    center_layout->addWidget(frame_content_right);
}

void MainWindow::_create_left_menu() {
    _frame_left_menu = new QFrame(_frame_center);
    _frame_left_menu->setObjectName(QStringLiteral("FrameLeftMenu"));
    _frame_left_menu->setMinimumWidth(HoverMenu::MENU_WIDTH);
    _frame_left_menu->setMaximumWidth(HoverMenu::MENU_WIDTH);
    auto* menu_layout = new QVBoxLayout(_frame_left_menu);
    menu_layout->setContentsMargins(0, 0, 0, 0);
    menu_layout->setSpacing(1);
    menu_layout->addStretch(1);

    const auto make_button = [this, menu_layout](const char* object_name, const char* text,
                                                 const char* tooltip, const char* icon_file) {
        auto* button = new QPushButton(QString::fromUtf8(text), _frame_left_menu);
        button->setObjectName(QString::fromLatin1(object_name));
        button->setToolTip(QString::fromUtf8(tooltip));
        button->setMinimumHeight(40);
        button->setIcon(QIcon(resource(icon_file, "icons")));
        button->setIconSize(QSize(24, 24));
        button->setProperty("menuState", QStringLiteral("expanded"));
        menu_layout->addWidget(button, 0, Qt::AlignBottom);
        return button;
    };
    _how_to_use_button =
        make_button("MenuHowToUseButton", " How to use", "How to use this app", "info-icon.svg");
    _settings_button =
        make_button("MenuSettingsButton", " Settings", "Open Settings", "settings-outline.svg");
    _logout_button = make_button("MenuLogoutButton", " Logout", "Log out", "log-out-outline.svg");
    _close_button =
        make_button("MenuCloseButton", " Close", "Close app", "close-circle-outline.svg");

    // The wide form's texts, in the order they are put back.
    _hover_menu = std::make_unique<HoverMenu>(
        _frame_left_menu, _frame_toggle,
        std::vector<HoverMenu::Entry>{{_logout_button, QStringLiteral(" Logout")},
                                      {_close_button, QStringLiteral(" Close App")},
                                      {_settings_button, QStringLiteral(" Settings")},
                                      {_how_to_use_button, QStringLiteral(" How to use")}});

    connect(_how_to_use_button, &QPushButton::clicked, this, &MainWindow::_open_how_to_use_window);
    connect(_settings_button, &QPushButton::clicked, this, &MainWindow::_open_settings_window);
    connect(_close_button, &QPushButton::clicked, this, &MainWindow::close);
}

void MainWindow::_connect_signals() {
    connect(_floating_circle.get(), &FloatingCircleWidget::clicked_signal, this,
            &MainWindow::show_main_window_from_circle);
    connect(_floating_circle.get(), &FloatingCircleWidget::animation_finished_signal, this,
            &MainWindow::_log_circle_animation_finish);
    connect(_collapsed_display.get(), &CollapsedDisplayWidget::closed_by_user, this,
            &MainWindow::_handle_collapsed_display_manual_close);
    connect(_collapse_button, &QPushButton::clicked, this,
            &MainWindow::hide_main_window_show_circle);
    connect(_history_button, &QPushButton::clicked, this, &MainWindow::set_history_panel_open);
    connect(_history_panel, &RecentDictationsPanel::close_requested, this,
            [this] { set_history_panel_open(false); });
    // A change of view (signed out, signed in) is something to see: the views come back.
    connect(_stacked_widget, &QStackedWidget::currentChanged, this,
            [this] { set_history_panel_open(false); });
}

bool MainWindow::is_history_panel_open() const {
    return !_history_panel->isHidden();
}

void MainWindow::set_history_panel_open(bool open) {
    _history_panel->setVisible(open);
    _stacked_widget->setVisible(!open);
    _history_button->setChecked(open);
}

// ---------------------------------------------------------------------------------------------
// Other windows

void MainWindow::_open_settings_window() {
    VLOG_INFO(logger(), "Opening the settings window.");
    run_settings_window(new SettingsWindow(this));
}

void MainWindow::_open_settings_to_updates_tab(bool mandatory) {
    VLOG_INFO(logger(), "Opening the settings window on its Updates page (mandatory: {}).",
              mandatory);
    const QPointer<SettingsWindow> dialog = new SettingsWindow(this);
    dialog->show_updates_tab_on_open(mandatory);
    run_settings_window(dialog);
}

void MainWindow::_open_how_to_use_window() {
    HowToUseWindow::show_or_raise(_how_to_use_dialog, this);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    _flows->handle_close_event(event);
}

// ---------------------------------------------------------------------------------------------
// Always on top and desktops

void MainWindow::_toggle_always_on_top() {
    _is_always_on_top = !_is_always_on_top;
    Qt::WindowFlags flags = windowFlags();
    if (_is_always_on_top) {
        flags |= Qt::WindowStaysOnTopHint;
        _always_on_top_button->setToolTip(QStringLiteral("Disable Always on Top"));
        _always_on_top_button->setIcon(_create_pin_icon(16, ICON_COLOR, true));
    } else {
        flags &= ~Qt::WindowStaysOnTopHint;
        _always_on_top_button->setToolTip(QStringLiteral("Enable Always on Top"));
        _always_on_top_button->setIcon(_create_pin_icon(16, ICON_COLOR, false));
    }
    setWindowFlags(flags);
    _always_on_top_button->setChecked(_is_always_on_top);
    _update_macos_stickiness();
    show();
}

std::uintptr_t MainWindow::_native_handle() {
    const WId widget_handle = winId();  // creates the native window if there is none yet
    // A flag change may give the window a new native window while the widget still reports the
    // old handle; the window handle always names the live one.
    const QWindow* native = windowHandle();
    return static_cast<std::uintptr_t>(native != nullptr ? native->winId() : widget_handle);
}

void MainWindow::_update_macos_stickiness() {
    using platform::DesktopJoinStatus;
    try {
        const auto result =
            platform::set_window_on_all_desktops(_native_handle(), _is_always_on_top);
        switch (result.status) {
            case DesktopJoinStatus::changed:
                VLOG_INFO(logger(), "MainWindow: collection behaviour changed from {} to {}.",
                          result.old_behaviour, result.new_behaviour);
                break;
            case DesktopJoinStatus::unchanged:
                VLOG_DEBUG(logger(), "MainWindow: collection behaviour already correct ({}).",
                           result.old_behaviour);
                break;
            case DesktopJoinStatus::no_native_window:
                VLOG_WARNING(logger(),
                             "MainWindow: winId is 0. Native window may not exist yet. Cannot "
                             "update macOS stickiness.");
                break;
            case DesktopJoinStatus::no_parent_window:
                VLOG_ERROR(logger(),
                           "MainWindow: the native view has no window; stickiness "
                           "not updated.");
                break;
            case DesktopJoinStatus::failed:
                VLOG_WARNING(logger(),
                             "MainWindow: the main window will not be sticky across desktops: {}",
                             result.error);
                break;
        }
    } catch (...) {
        VREPORT_ERROR(logger(), "MainWindow: error while updating desktop stickiness");
    }
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    _update_macos_stickiness();
}

// ---------------------------------------------------------------------------------------------
// The floating circle

void MainWindow::hide_main_window_show_circle() {
    const QRect window_geometry = geometry();
    _geometry_before_collapse = window_geometry;
    _floating_circle->move(window_geometry.right() - _floating_circle->width() - 10,
                           window_geometry.top() + 10);
    hide();
    _collapsed_display->hide();
    _floating_circle->show();
    _floating_circle->raise();
    // On X11 activating the circle moves the keyboard focus onto it, away from the application
    // that receives the dictated text; the circle needs no focus to be clicked or dragged.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        _floating_circle->activateWindow();
    }
    _floating_circle->force_snap();
}

void MainWindow::show_main_window_from_circle() {
    _floating_circle->hide();
    _collapsed_display->hide();
    if (_geometry_before_collapse) setGeometry(*_geometry_before_collapse);
    show();
    raise();
    activateWindow();
}

void MainWindow::_log_circle_animation_finish(QPoint position) {
    VLOG_INFO(logger(), "Floating circle came to rest at ({}, {}).", position.x(), position.y());
}

void MainWindow::_handle_collapsed_display_manual_close() {
    VLOG_INFO(logger(), "The user closed the collapsed display.");
}

}  // namespace velmora::gui
