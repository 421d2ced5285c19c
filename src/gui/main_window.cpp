#include "gui/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCursor>
#include <QEasingCurve>
#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRectF>
#include <QScopeGuard>
#include <QSizePolicy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStringList>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QVariant>
#include <QWindow>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "async/blocking.h"
#include "async/primitives.h"
#include "backend/settings_handler.h"
#include "base/json_limits.h"
#include "config/resources.h"
#include "diagnostics/log_upload.h"
#include "gui/collapsed_display.h"
#include "gui/icons.h"
#include "gui/mic_button.h"
#include "gui/settings_window.h"
#include "gui/style_sheet.h"
#include "logging/log.h"
#include "platform/windows.h"
#include "updates/app_version.h"
#include "updates/update_checker.h"

namespace velmora::gui {
namespace {

const logging::Logger& logger() {
    static const auto instance = logging::get_logger("MainWindow");
    return instance;
}

constexpr int MENU_ANIMATION_MS = 250;
constexpr int MENU_COLLAPSE_DELAY_MS = 200;
constexpr int SNACKBAR_MS = 5000;
// How long closing waits for the cancelled tasks of the window to end.
constexpr std::chrono::milliseconds SHUTDOWN_TASK_WAIT{2000};
constexpr int SPLASH_CLOSE_DELAY_MS = 1000;

QString resource(const char* file, const char* folder) {
    return QString::fromStdString(config::resource_path(file, folder).string());
}

QIcon svg_icon(const char* file) {
    return QIcon(resource(file, "icons"));
}

QString to_qstring(const std::optional<std::string>& text) {
    return text ? QString::fromStdString(*text) : QString();
}

const char* status_color(const QString& color_name) {
    if (color_name == QLatin1String("red")) return "#e74c3c";
    if (color_name == QLatin1String("green")) return "#2ecc71";
    if (color_name == QLatin1String("orange")) return "#f39c12";
    return "#f0f0f0";
}

bool is_busy_message(const QString& message) {
    return message == QLatin1String("Verifying authorization...") ||
           message == QLatin1String("Starting login...") ||
           message == QLatin1String("Initializing...") ||
           message == QLatin1String("Loading services...");
}

void set_menu_button_state(QPushButton* button, const QString& text, const char* state) {
    button->setText(text);
    button->setProperty("menuState", QString::fromLatin1(state));
    repolish(button);
}

bool contains(const QWidget* widget, const QWidget* window, QPoint window_pos) {
    return widget->rect().contains(widget->mapFrom(window, window_pos));
}

}  // namespace

MainWindow::MainWindow(QWidget* splash)
    : QMainWindow(nullptr),
      settings(QStringLiteral("velmoraio"), QStringLiteral("velmora")),
      splash_screen(splash) {
    VLOG_INFO(logger(), "Initialized QSettings for MainWindow: {}",
              settings.fileName().toStdString());
    menu_collapse_timer.setSingleShot(true);
    menu_collapse_timer.setInterval(MENU_COLLAPSE_DELAY_MS);

    setWindowTitle(QStringLiteral("velmora"));
    resize(600, 450);
    setMinimumSize(400, 300);
    setWindowFlags(Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);

    floating_circle = std::make_unique<FloatingCircleWidget>();
    floating_circle->hide();
    collapsed_display = std::make_unique<CollapsedDisplayWidget>();
    collapsed_display->hide();

    central_frame = new QFrame(this);
    central_frame->setObjectName(QStringLiteral("CentralFrame"));
    setCentralWidget(central_frame);
    central_layout = new QVBoxLayout(central_frame);
    central_layout->setContentsMargins(0, 0, 0, 0);
    central_layout->setSpacing(0);

    _create_top_bar();
    _create_center_content();
    status_bar = new QStatusBar(central_frame);
    // The bottom-right grab zone belongs to the window's own resize handling; a size grip would
    // take the presses there.
    status_bar->setSizeGripEnabled(false);

    login_view = _create_login_view();
    mic_view = _create_mic_view();
    loading_view = _create_loading_view();
    stacked_widget->addWidget(loading_view);
    stacked_widget->addWidget(login_view);
    stacked_widget->addWidget(mic_view);

    _connect_signals();
    _initialize_core();
    // Without a client until the core services run: _start_post_init_update_check hands it over.
    update_checker = std::make_unique<updates::UpdateChecker>();

    app_name = QCoreApplication::applicationName();
    if (app_name.isEmpty()) app_name = QStringLiteral("Velmora");

    stacked_widget->setCurrentWidget(loading_view);
    setMouseTracking(true);
    central_frame->setMouseTracking(true);
    // Qt drops a move without buttons at the first widget that does not track the mouse, so the
    // border cursor would only follow the pointer where no child covers the window. Every widget
    // of the panel tracks, and each passes the moves it does not use on to the window.
    // The border zones take the pointer before whatever widget lies under it (the logo fills
    // the top-left corner, the menu buttons touch the left border), so every widget of the panel
    // hands its mouse events to the window first.
    central_frame->installEventFilter(this);
    for (QWidget* child : central_frame->findChildren<QWidget*>()) {
        child->setMouseTracking(true);
        if (child != frame_left_menu) child->installEventFilter(this);
    }

    if (splash_screen) {
        QTimer::singleShot(SPLASH_CLOSE_DELAY_MS, this, [this] {
            if (splash_screen) splash_screen->close();
        });
        VLOG_INFO(logger(), "Splash screen scheduled to close after 1 second.");
    }

    central_layout->addWidget(frame_top);
    central_layout->addWidget(frame_center, 1);
    central_layout->addWidget(status_bar);
}

MainWindow::~MainWindow() = default;

// ---------------------------------------------------------------------------------------------
// Construction

void MainWindow::_create_top_bar() {
    frame_top = new QFrame(central_frame);
    frame_top->setObjectName(QStringLiteral("FrameTop"));
    frame_top->setMinimumHeight(40);
    frame_top->setMaximumHeight(40);
    frame_top->setFrameShape(QFrame::NoFrame);
    frame_top->setFrameShadow(QFrame::Raised);
    auto* top_layout = new QHBoxLayout(frame_top);
    top_layout->setContentsMargins(0, 0, 5, 0);
    top_layout->setSpacing(0);

    frame_toggle = new QFrame(frame_top);
    frame_toggle->setObjectName(QStringLiteral("FrameToggle"));
    frame_toggle->setMinimumWidth(menu_width);
    frame_toggle->setMaximumWidth(menu_width);
    auto* toggle_layout = new QVBoxLayout(frame_toggle);
    toggle_layout->setContentsMargins(0, 0, 0, 0);
    toggle_layout->setSpacing(0);
    btn_toggle_menu = new QPushButton(frame_toggle);
    btn_toggle_menu->setObjectName(QStringLiteral("ToggleMenuButton"));
    btn_toggle_menu->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    btn_toggle_menu->setToolTip(QStringLiteral("Menu"));
    btn_toggle_menu->setIcon(QIcon(QPixmap(resource("velmora_logo.png", "images"))));
    btn_toggle_menu->setIconSize(QSize(24, 24));
    toggle_layout->addWidget(btn_toggle_menu);
    top_layout->addWidget(frame_toggle);

    frame_top_right = new QFrame(frame_top);
    frame_top_right->setObjectName(QStringLiteral("FrameTopRight"));
    auto* title_layout = new QVBoxLayout(frame_top_right);
    title_layout->setContentsMargins(10, 0, 10, 0);
    title_layout->setSpacing(0);
    label_title_bar = new QLabel(QStringLiteral("velmora"), frame_top_right);
    label_title_bar->setObjectName(QStringLiteral("LabelTitleBar"));
    QFont title_font(QStringLiteral("Segoe UI"), 12);
    title_font.setBold(true);
    label_title_bar->setFont(title_font);
    label_title_bar->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    title_layout->addWidget(label_title_bar);
    top_layout->addWidget(frame_top_right);

    top_layout->addStretch(1);

    always_on_top_button = new QPushButton(frame_top);
    always_on_top_button->setObjectName(QStringLiteral("AlwaysOnTopButton"));
    always_on_top_button->setFixedSize(24, 24);
    always_on_top_button->setCheckable(true);
    always_on_top_button->setChecked(false);
    always_on_top_button->setIcon(_create_pin_icon(16, ICON_COLOR, false));
    always_on_top_button->setToolTip(QStringLiteral("Toggle Always on Top"));
    top_layout->addWidget(always_on_top_button);

    minimize_button = new QPushButton(frame_top);
    minimize_button->setObjectName(QStringLiteral("MinimizeButton"));
    minimize_button->setFixedSize(24, 24);
    minimize_button->setIcon(_create_minimize_icon());
    minimize_button->setToolTip(QStringLiteral("Minimize"));
    top_layout->addWidget(minimize_button);

    collapse_button = new QPushButton(frame_top);
    collapse_button->setObjectName(QStringLiteral("CollapseButton"));
    collapse_button->setFixedSize(24, 24);
    collapse_button->setIcon(_create_hollow_circle_icon());
    collapse_button->setToolTip(QStringLiteral("Collapse"));
    top_layout->addWidget(collapse_button);

    connect(minimize_button, &QPushButton::clicked, this, &MainWindow::showMinimized);
    connect(always_on_top_button, &QPushButton::clicked, this, &MainWindow::_toggle_always_on_top);
}

void MainWindow::_create_center_content() {
    frame_center = new QFrame(central_frame);
    frame_center->setObjectName(QStringLiteral("FrameCenter"));
    frame_center->setFrameShape(QFrame::NoFrame);
    frame_center->setFrameShadow(QFrame::Raised);
    auto* center_layout = new QHBoxLayout(frame_center);
    center_layout->setContentsMargins(0, 0, 0, 0);
    center_layout->setSpacing(0);

    _create_left_menu();
    center_layout->addWidget(frame_left_menu);

    frame_content_right = new QFrame(frame_center);
    frame_content_right->setObjectName(QStringLiteral("FrameContentRight"));
    auto* content_layout = new QVBoxLayout(frame_content_right);
    content_layout->setContentsMargins(5, 5, 5, 5);
    content_layout->setSpacing(0);
    stacked_widget = new QStackedWidget(frame_content_right);
    stacked_widget->setObjectName(QStringLiteral("StackedWidget"));
    content_layout->addWidget(stacked_widget);
    center_layout->addWidget(frame_content_right);
}

void MainWindow::_create_left_menu() {
    frame_left_menu = new QFrame(frame_center);
    frame_left_menu->setObjectName(QStringLiteral("FrameLeftMenu"));
    frame_left_menu->setMinimumWidth(menu_width);
    frame_left_menu->setMaximumWidth(menu_width);
    frame_left_menu->setMouseTracking(true);
    frame_left_menu->installEventFilter(this);
    auto* menu_layout = new QVBoxLayout(frame_left_menu);
    menu_layout->setContentsMargins(0, 0, 0, 0);
    menu_layout->setSpacing(1);
    menu_layout->addStretch(1);

    const auto make_button = [this, menu_layout](const char* object_name, const char* text,
                                                 const char* tooltip, const char* icon_file) {
        auto* button = new QPushButton(QString::fromUtf8(text), frame_left_menu);
        button->setObjectName(QString::fromLatin1(object_name));
        button->setToolTip(QString::fromUtf8(tooltip));
        button->setMinimumHeight(40);
        button->setIcon(svg_icon(icon_file));
        button->setIconSize(QSize(24, 24));
        button->setProperty("menuState", QStringLiteral("expanded"));
        menu_layout->addWidget(button, 0, Qt::AlignBottom);
        return button;
    };
    how_to_use_button =
        make_button("MenuHowToUseButton", " How to use", "How to use this app", "info-icon.svg");
    settings_button =
        make_button("MenuSettingsButton", " Settings", "Open Settings", "settings-outline.svg");
    logout_button = make_button("MenuLogoutButton", " Logout", "Log out", "log-out-outline.svg");
    close_button =
        make_button("MenuCloseButton", " Close", "Close app", "close-circle-outline.svg");

    connect(how_to_use_button, &QPushButton::clicked, this, &MainWindow::_open_how_to_use_window);
    connect(settings_button, &QPushButton::clicked, this, &MainWindow::_open_settings_window);
    connect(logout_button, &QPushButton::clicked, this, [this] { (void)_logout_handler(); });
    connect(close_button, &QPushButton::clicked, this, &MainWindow::close);
}

QWidget* MainWindow::_create_login_view() {
    auto* view = new QWidget;
    auto* layout = new QVBoxLayout(view);
    layout->setAlignment(Qt::AlignCenter);
    layout->setSpacing(25);
    layout->setContentsMargins(20, 20, 20, 20);

    login_text_image_label = new QLabel(view);
    login_text_image_label->setObjectName(QStringLiteral("LoginTextImageLabel"));
    const QPixmap word_mark(resource("velmora_text.png", "images"));
    if (!word_mark.isNull()) {
        login_text_image_label->setPixmap(word_mark.scaledToHeight(100, Qt::SmoothTransformation));
    }
    login_text_image_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(login_text_image_label);

    login_title = new QLabel(QStringLiteral("Please log in to continue"), view);
    login_title->setObjectName(QStringLiteral("LoginTitle"));
    QFont title_font = login_title->font();
    title_font.setPointSize(18);
    title_font.setBold(true);
    login_title->setFont(title_font);
    login_title->setAlignment(Qt::AlignCenter);
    layout->addWidget(login_title);

    login_button = new QPushButton(QStringLiteral(" Login with Google"), view);
    login_button->setObjectName(QStringLiteral("LoginButton"));
    login_button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    login_button->setMinimumHeight(40);
    connect(login_button, &QPushButton::clicked, this, [this] { (void)_start_login_handler(); });
    layout->addWidget(login_button);

    status_label = new QLabel(view);
    status_label->setObjectName(QStringLiteral("LoginStatusLabel"));
    status_label->setAlignment(Qt::AlignCenter);
    status_label->setWordWrap(true);
    // Statuses carry texts of the backend and of servers; markup in them is shown, not obeyed.
    status_label->setTextFormat(Qt::PlainText);
    layout->addWidget(status_label);

    layout->addStretch(1);
    return view;
}

QWidget* MainWindow::_create_mic_view() {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("MicView"));
    auto* layout = new QVBoxLayout(view);
    layout->setSpacing(15);
    layout->setContentsMargins(15, 15, 15, 15);

    auto* row = new QHBoxLayout;
    row->addStretch();
    mic_button = new ConcentricCircleButton(view);
    mic_button->setObjectName(QStringLiteral("MicButton"));
    mic_button->setFixedSize(80, 80);
    mic_button->setIconSize(QSize(40, 40));
    mic_button->setToolTip(QStringLiteral("Start Recording"));
    mic_button->setEnabled(false);
    connect(mic_button, &QPushButton::clicked, this, [this] { (void)_toggle_mic_handler(); });
    row->addWidget(mic_button);
    row->addStretch();
    layout->addLayout(row);

    auto* help = new QLabel(QStringLiteral("Click the mic to start/stop transcription"), view);
    help->setObjectName(QStringLiteral("MicHelpText"));
    help->setAlignment(Qt::AlignCenter);
    layout->addWidget(help);

    auto* wake_word = new QLabel(view);
    wake_word->setObjectName(QStringLiteral("WakeWordInstructionLabel"));
    wake_word->setTextFormat(Qt::RichText);
    wake_word->setText(QStringLiteral(
        "<i>Say \"Zelo\" after clicking on the mic button to activate command input.</i>"));
    wake_word->setAlignment(Qt::AlignCenter);
    layout->addWidget(wake_word);

    llm_display_area = new QTextEdit(view);
    llm_display_area->setObjectName(QStringLiteral("LlmDisplayArea"));
    llm_display_area->setReadOnly(true);
    llm_display_area->setPlaceholderText(QStringLiteral("LLM suggestions will appear here..."));
    llm_display_area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout->addWidget(llm_display_area);
    return view;
}

QWidget* MainWindow::_create_loading_view() {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("LoadingView"));
    auto* layout = new QVBoxLayout(view);
    layout->setAlignment(Qt::AlignCenter);
    auto* label = new QLabel(QStringLiteral("Initializing..."), view);
    label->setAlignment(Qt::AlignCenter);
    QFont font = label->font();
    font.setPointSize(12);
    label->setFont(font);
    layout->addWidget(label);
    return view;
}

void MainWindow::_connect_signals() {
    connect(this, &MainWindow::status_update_signal, this, &MainWindow::_update_status_slot);
    connect(this, &MainWindow::mic_button_update_signal, this,
            &MainWindow::_update_mic_button_slot);
    connect(this, &MainWindow::snackbar_signal, this, &MainWindow::_show_snackbar_slot);
    connect(this, &MainWindow::show_view_signal, this, &MainWindow::_show_view_slot);
    connect(this, &MainWindow::logout_complete_signal, this,
            &MainWindow::_handle_logout_complete_slot);
    connect(this, &MainWindow::login_success_signal, this, &MainWindow::_handle_login_success_slot);
    connect(this, &MainWindow::mic_activation_ring_signal, this,
            &MainWindow::_update_mic_activation_ring_slot);
    connect(this, &MainWindow::mic_permission_prompt_result_signal, this,
            &MainWindow::_on_mic_permission_prompt_result);

    connect(floating_circle.get(), &FloatingCircleWidget::clicked_signal, this,
            &MainWindow::show_main_window_from_circle);
    connect(floating_circle.get(), &FloatingCircleWidget::mic_toggle_requested_signal, this,
            [this] { (void)_toggle_mic_handler(); });
    connect(floating_circle.get(), &FloatingCircleWidget::animation_finished_signal, this,
            &MainWindow::_log_circle_animation_finish);
    connect(collapsed_display.get(), &CollapsedDisplayWidget::closed_by_user, this,
            &MainWindow::_handle_collapsed_display_manual_close);
    connect(collapse_button, &QPushButton::clicked, this,
            &MainWindow::hide_main_window_show_circle);
    connect(&menu_collapse_timer, &QTimer::timeout, this, &MainWindow::_trigger_menu_collapse);
}

void MainWindow::_initialize_core() {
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
        core = std::make_unique<core::AppCore>(std::move(callbacks));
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

void MainWindow::gui_update_status(const std::string& message,
                                   const std::optional<std::string>& color) {
    emit status_update_signal(QString::fromStdString(message), to_qstring(color));
}

void MainWindow::gui_show_main_view() {
    emit show_view_signal(QStringLiteral("mic"));
}

void MainWindow::gui_update_mic_button(bool is_on, const std::string& tooltip,
                                       const std::optional<std::string>& color) {
    emit mic_button_update_signal(is_on, QString::fromStdString(tooltip), to_qstring(color));
}

void MainWindow::gui_show_snackbar(const std::string& message) {
    emit snackbar_signal(QString::fromStdString(message));
}

void MainWindow::gui_schedule_on_main_thread(std::function<void()> func) {
    QMetaObject::invokeMethod(this, std::move(func), Qt::QueuedConnection);
}

void MainWindow::gui_update_display(const std::string& text) {
    llm_display_area->setPlainText(QString::fromStdString(text));
    if (!isVisible() && floating_circle->isVisible()) {
        collapsed_display->update_content(QString::fromStdString(text));
        collapsed_display->show_alongside_circle(floating_circle.get());
    }
}

void MainWindow::gui_logout_complete() {
    emit logout_complete_signal();
}

void MainWindow::gui_handle_login_success() {
    emit login_success_signal();
}

void MainWindow::gui_update_mic_activation_ring(bool activated) {
    emit mic_activation_ring_signal(activated);
}

// ---------------------------------------------------------------------------------------------
// Slots that show what the core reports

void MainWindow::_update_status_slot(const QString& message, const QString& color_name) {
    status_label->setText(message);
    status_label->setStyleSheet(QStringLiteral("#LoginStatusLabel { color: %1; }")
                                    .arg(QLatin1String(status_color(color_name))));
    const bool alarming =
        color_name == QLatin1String("red") || color_name == QLatin1String("orange");
    login_button->setEnabled(alarming || !is_busy_message(message));
}

void MainWindow::_update_mic_button_slot(bool is_on, const QString& tooltip,
                                         const QString& /*color_name*/) {
    mic_button->setToolTip(tooltip);
    if (is_on) {
        mic_button->setIcon(svg_icon("mic-on.svg"));
        mic_button->setProperty("activeState", QStringLiteral("on"));
        if (mic_button->property("activationRing").toString() == QLatin1String("true")) {
            mic_button->start_fade_animation();
        }
    } else {
        mic_button->setIcon(svg_icon("mic-off.svg"));
        mic_button->setProperty("activeState", QStringLiteral("off"));
        mic_button->stop_fade_animation();
    }
    repolish(mic_button);
    floating_circle->update_mic_status(is_on);
}

void MainWindow::_show_snackbar_slot(const QString& message) {
    status_bar->showMessage(message, SNACKBAR_MS);
}

void MainWindow::_show_view_slot(const QString& view_name) {
    if (view_name == QLatin1String("login")) {
        stacked_widget->setCurrentWidget(login_view);
    } else if (view_name == QLatin1String("mic")) {
        stacked_widget->setCurrentWidget(mic_view);
    } else if (view_name == QLatin1String("loading")) {
        stacked_widget->setCurrentWidget(loading_view);
    } else {
        VLOG_WARNING(logger(), "Unknown view requested: {}", view_name.toStdString());
    }
}

void MainWindow::_handle_logout_complete_slot() {
    _show_view_slot(QStringLiteral("login"));
    _update_status_slot(QStringLiteral("Logged out."), QString());
}

void MainWindow::_update_mic_activation_ring_slot(bool activated) {
    const bool ring_now =
        mic_button->property("activationRing").toString() == QLatin1String("true");
    if (ring_now != activated) {
        mic_button->setProperty("activationRing",
                                activated ? QStringLiteral("true") : QStringLiteral("false"));
        if (activated && mic_button->property("activeState").toString() == QLatin1String("on")) {
            mic_button->start_fade_animation();
        } else if (!activated) {
            mic_button->stop_fade_animation();
        }
        mic_button->update();
    }
    floating_circle->update_activation_status(activated);
}

// ---------------------------------------------------------------------------------------------
// Flows. These are the smallest behaviours that keep the window usable: the permission checks,
// the start-up token check, the service start after sign-in and the settings and help windows
// come with the flows that own them.

async::Task<void> MainWindow::start_initial_check() {
    _show_view_slot(core ? QStringLiteral("loading") : QStringLiteral("login"));
    show();
    if (splash_screen) {
        splash_screen->close();
        splash_screen = nullptr;
    }
    co_return;
}

void MainWindow::_handle_login_success_slot() {
    _update_status_slot(QStringLiteral("Login successful. Loading services..."),
                        QStringLiteral("green"));
}

void MainWindow::_on_mic_permission_prompt_result(bool /*granted*/) {
    mic_button->setEnabled(true);
}

async::Task<void> MainWindow::_start_login_handler() {
    if (!core) {
        _update_status_slot(QStringLiteral("Error: Core not initialized."), QStringLiteral("red"));
        login_button->setEnabled(true);
        co_return;
    }
    login_button->setEnabled(false);
    status_label->setText(QStringLiteral("Starting login..."));
    (void)_create_tracked_task(core->start_login());
    co_return;
}

async::Task<void> MainWindow::_toggle_mic_handler() {
    if (!core) {
        _update_status_slot(QStringLiteral("Error: Core not initialized."), QStringLiteral("red"));
        co_return;
    }
    (void)_create_tracked_task(core->toggle_mic());
    co_return;
}

async::Task<void> MainWindow::_logout_handler() {
    for (QPushButton* button : {logout_button, settings_button, how_to_use_button, collapse_button,
                                static_cast<QPushButton*>(mic_button)}) {
        button->setEnabled(false);
    }
    if (core) {
        (void)_create_tracked_task(core->logout());
    } else {
        _update_status_slot(QStringLiteral("Error: Core not initialized."), QStringLiteral("red"));
        for (QPushButton* button :
             {logout_button, close_button, settings_button, how_to_use_button, collapse_button}) {
            button->setEnabled(true);
        }
    }
    co_return;
}

namespace {

// The dialog's nested loop may outlive this window (destroyed from inside it): the dialog is
// held by a guarded pointer, and after the loop only it and the log are touched.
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

// ---------------------------------------------------------------------------------------------
// The start-up update check

namespace {

// `text` for a place in rich text: every character that markup or an attribute could take
// for its own is written as an entity.
QString html_escaped(const QString& text) {
    return text.toHtmlEscaped().replace(QLatin1Char('\''), QStringLiteral("&#x27;"));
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

void MainWindow::_start_post_init_update_check() {
    (void)_create_tracked_task(
        async::spawn("post-init update check", _perform_post_init_update_check_async()));
    if (update_checker && core && core->api_handler() != nullptr) {
        update_checker->api_request_handler = core->api_handler();
        VLOG_INFO(logger(), "ApiRequestHandler set on the UpdateChecker.");
    } else {
        VLOG_WARNING(logger(),
                     "ApiRequestHandler not available after core services started. "
                     "UpdateChecker may not function correctly.");
    }
}

async::Task<void> MainWindow::_perform_post_init_update_check_async() {
    try {
        VLOG_INFO(logger(), "Performing post-initialization update check...");
        co_await async::sleep(post_init_update_check_delay);
        if (!update_checker) {
            VLOG_WARNING(logger(),
                         "No UpdateChecker: the post-initialization update check is skipped.");
            co_return;
        }
        // The check blocks for up to its time limit, so it runs on a worker and the windows keep
        // painting. A cancel does not stop the worker, which may then outlive this window: it
        // works on a checker of its own, made like the window's.
        const auto checker = std::make_shared<updates::UpdateChecker>(
            update_checker->api_request_handler.load(), update_checker->current_version_str);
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
        QPointer<QMessageBox> box = new QMessageBox(this);
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
        const auto discard_box = qScopeGuard([box] { delete box.data(); });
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
        if (chose_updates || mandatory) _open_settings_to_updates_tab(mandatory);
    } catch (const std::exception& e) {
        VREPORT_ERROR(logger(), "Error during post-initialization update check: {}", e.what());
    }
}

void MainWindow::_open_how_to_use_window() {
    VLOG_INFO(logger(), "How-to-use window requested.");
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (is_closing) {
        VLOG_WARNING(logger(), "Close event received while already closing. Ignoring.");
        event->ignore();
        return;
    }
    is_closing = true;
    event->ignore();
    (void)_shutdown();
}

async::Task<void> MainWindow::_shutdown() {
    for (QPushButton* button :
         {logout_button, close_button, settings_button, how_to_use_button, collapse_button,
          static_cast<QPushButton*>(mic_button), login_button}) {
        button->setEnabled(false);
    }
    status_bar->showMessage(QStringLiteral("Shutting down... Please wait."));
    if (core) {
        try {
            co_await _create_tracked_task(core->stop_all_services());
        } catch (...) {
            VREPORT_ERROR(logger(), "Error while stopping the core services");
        }
    } else {
        VLOG_WARNING(logger(), "No core to stop during shutdown.");
    }
    // A frame of a cancelled task that resumed after the window is gone would use freed
    // memory: wait, with the loop running, until they have ended, but not for ever. Each task
    // is cancelled once, so that its own clean-up may still await what it needs.
    const auto closing = active_core_tasks.close();
    const auto deadline = std::chrono::steady_clock::now() + SHUTDOWN_TASK_WAIT;
    while (!closing.done() && std::chrono::steady_clock::now() < deadline) {
        co_await async::sleep(std::chrono::milliseconds(10));
    }
    if (!closing.done()) {
        const std::size_t left = active_core_tasks.cancel_and_drain();
        VLOG_WARNING(logger(), "{} task(s) still running after the shutdown wait.", left);
    }
    is_closing = false;
    floating_circle->close();
    collapsed_display->close();
    QCoreApplication::quit();
}

// ---------------------------------------------------------------------------------------------
// Left menu

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (_take_border_mouse_event(event)) return true;
    if (watched == frame_left_menu) {
        if (event->type() == QEvent::Enter) {
            menu_collapse_timer.stop();
            expand_menu();
            return true;
        }
        if (event->type() == QEvent::Leave) {
            menu_collapse_timer.start(MENU_COLLAPSE_DELAY_MS);
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::_trigger_menu_collapse() {
    const QPoint pointer = frame_left_menu->mapFromGlobal(QCursor::pos());
    if (!frame_left_menu->rect().contains(pointer)) collapse_menu();
}

void MainWindow::expand_menu() {
    if (frame_left_menu->width() == menu_width_expanded) return;
    menu_collapse_timer.stop();
    set_menu_button_state(logout_button, QStringLiteral(" Logout"), "expanded");
    set_menu_button_state(close_button, QStringLiteral(" Close App"), "expanded");
    set_menu_button_state(settings_button, QStringLiteral(" Settings"), "expanded");
    set_menu_button_state(how_to_use_button, QStringLiteral(" How to use"), "expanded");
    _animate_menu_to(menu_width_expanded);
    frame_toggle->setMinimumWidth(menu_width_expanded);
    frame_toggle->setMaximumWidth(menu_width_expanded);
}

void MainWindow::collapse_menu() {
    if (frame_left_menu->width() == menu_width) return;
    menu_collapse_timer.stop();
    _animate_menu_to(menu_width);
    frame_toggle->setMinimumWidth(menu_width);
    frame_toggle->setMaximumWidth(menu_width);
}

void MainWindow::_animate_menu_to(int target) {
    // A new pair replaces the old one, which stops wherever it was.
    delete animation;
    delete animation2;
    const int start = frame_left_menu->width();
    animation = new QPropertyAnimation(frame_left_menu, "minimumWidth", this);
    animation2 = new QPropertyAnimation(frame_left_menu, "maximumWidth", this);
    for (QPropertyAnimation* a : {animation.data(), animation2.data()}) {
        a->setDuration(MENU_ANIMATION_MS);
        a->setStartValue(start);
        a->setEndValue(target);
        a->setEasingCurve(QEasingCurve::InOutQuart);
    }
    connect(animation2, &QPropertyAnimation::finished, this,
            &MainWindow::_update_button_text_collapsed);
    animation->start();
    animation2->start();
}

void MainWindow::_update_button_text_collapsed() {
    if (frame_left_menu->width() != menu_width) return;
    for (QPushButton* button : {logout_button, close_button, settings_button, how_to_use_button}) {
        set_menu_button_state(button, QString(), "collapsed");
    }
}

// ---------------------------------------------------------------------------------------------
// Frameless move and resize

std::optional<ResizeEdge> MainWindow::_get_resize_edge(QPoint pos) const {
    return resize_edge_at(rect(), pos, resize_margin);
}

bool MainWindow::_take_border_mouse_event(QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove &&
        type != QEvent::MouseButtonRelease) {
        return false;
    }
    auto* mouse = static_cast<QMouseEvent*>(event);
    const QPointF local = mapFromGlobal(mouse->globalPosition());
    bool take = false;
    if (type == QEvent::MouseButtonPress) {
        take = mouse->button() == Qt::LeftButton && _get_resize_edge(local.toPoint()).has_value();
    } else if (type == QEvent::MouseMove) {
        take = resizing;
    } else {
        take = resizing && mouse->button() == Qt::LeftButton;
    }
    if (!take) return false;
    QMouseEvent translated(type, local, mouse->globalPosition(), mouse->button(), mouse->buttons(),
                           mouse->modifiers());
    if (type == QEvent::MouseButtonPress) {
        mousePressEvent(&translated);
    } else if (type == QEvent::MouseMove) {
        mouseMoveEvent(&translated);
    } else {
        mouseReleaseEvent(&translated);
    }
    return true;
}

void MainWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    const QPoint pos = event->position().toPoint();
    const QPoint global = event->globalPosition().toPoint();
    if (const auto edge = _get_resize_edge(pos)) {
        resizing = true;
        resize_edge = edge;
        resize_start_pos = global;
        resize_start_geom = geometry();
        event->accept();
        return;
    }
    if (contains(frame_top, this, pos) && !contains(frame_toggle, this, pos)) {
        drag_position = global - frameGeometry().topLeft();
        event->accept();
        return;
    }
    drag_position.reset();
    resizing = false;
    resize_edge.reset();
    resize_start_pos.reset();
    resize_start_geom.reset();
    event->ignore();
}

void MainWindow::mouseMoveEvent(QMouseEvent* event) {
    const QPoint global = event->globalPosition().toPoint();
    if (event->buttons() == Qt::LeftButton) {
        if (resizing && resize_edge && resize_start_pos && resize_start_geom) {
            setGeometry(resized_geometry(*resize_start_geom, *resize_edge,
                                         global - *resize_start_pos, minimumSize()));
            event->accept();
            return;
        }
        if (drag_position) {
            move(global - *drag_position);
            event->accept();
            return;
        }
        event->ignore();
        return;
    }
    if (!resizing) {
        if (const auto edge = _get_resize_edge(event->position().toPoint())) {
            setCursor(cursor_for(*edge));
        } else {
            unsetCursor();
        }
    }
    event->ignore();
}

void MainWindow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    if (resizing) {
        resizing = false;
        resize_edge.reset();
        resize_start_pos.reset();
        resize_start_geom.reset();
        event->accept();
    } else if (drag_position) {
        drag_position.reset();
        event->accept();
    } else {
        event->ignore();
    }
}

// ---------------------------------------------------------------------------------------------
// Always on top and desktops

void MainWindow::_toggle_always_on_top() {
    is_always_on_top = !is_always_on_top;
    Qt::WindowFlags flags = windowFlags();
    if (is_always_on_top) {
        flags |= Qt::WindowStaysOnTopHint;
        always_on_top_button->setToolTip(QStringLiteral("Disable Always on Top"));
        always_on_top_button->setIcon(_create_pin_icon(16, ICON_COLOR, true));
    } else {
        flags &= ~Qt::WindowStaysOnTopHint;
        always_on_top_button->setToolTip(QStringLiteral("Enable Always on Top"));
        always_on_top_button->setIcon(_create_pin_icon(16, ICON_COLOR, false));
    }
    setWindowFlags(flags);
    always_on_top_button->setChecked(is_always_on_top);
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
            platform::set_window_on_all_desktops(_native_handle(), is_always_on_top);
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
    floating_circle->move(window_geometry.right() - floating_circle->width() - 10,
                          window_geometry.top() + 10);
    hide();
    collapsed_display->hide();
    floating_circle->show();
    floating_circle->raise();
    // On X11 activating the circle moves the keyboard focus onto it, away from the application
    // that receives the dictated text; the circle needs no focus to be clicked or dragged.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        floating_circle->activateWindow();
    }
    floating_circle->force_snap();
}

void MainWindow::show_main_window_from_circle() {
    floating_circle->hide();
    collapsed_display->hide();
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
