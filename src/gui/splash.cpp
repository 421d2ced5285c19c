#include "gui/splash.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QString>
#include <string>

#include "config/resources.h"
#include "logging/log.h"

namespace velmora::gui {
namespace {

const logging::Logger& logger() {
    static const auto instance = logging::get_logger("SplashScreen");
    return instance;
}

// Halves rounded down, also when the screen is smaller than the panel.
int half_down(int value) {
    return value >= 0 ? value / 2 : -((-value + 1) / 2);
}

// A label with the picture `file_name` from the resource folder "images", scaled by `scale`, or
// the text `placeholder` in white when the picture does not load.
template <typename Scale>
QLabel* picture_label(QWidget* parent, const char* file_name, const char* placeholder,
                      Scale scale) {
    auto* label = new QLabel(parent);
    const auto path = config::resource_path(file_name, "images").string();
    const QPixmap picture(QString::fromStdString(path));
    if (!picture.isNull()) {
        label->setPixmap(scale(picture));
        VLOG_INFO(logger(), "Splash screen: {} loaded.", file_name);
    } else {
        VLOG_WARNING(logger(), "Splash screen: Failed to load {} from {}", file_name, path);
        label->setText(QString::fromLatin1(placeholder));
        label->setStyleSheet(QStringLiteral("color: white;"));
    }
    return label;
}

QPointer<SplashScreen>& _splash_screen_instance() {
    static QPointer<SplashScreen> instance;
    return instance;
}

}  // namespace

SplashScreen::SplashScreen(QWidget* parent) : QWidget(parent) {
    setWindowFlags(Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setStyleSheet(QStringLiteral("background-color: rgba(0, 0, 0, 255); border-radius: 10px;"));
    // A plain QWidget paints its style sheet's background only when asked to.
    setAttribute(Qt::WA_StyledBackground);
    setFixedSize(WIDTH, HEIGHT);

    _content = new QWidget(this);
    _content->setStyleSheet(QStringLiteral("background-color: transparent;"));
    auto* row = new QHBoxLayout(_content);
    row->setAlignment(Qt::AlignCenter);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(ROW_SPACING);

    _logo_label =
        picture_label(_content, "velmora_logo.png", "Logo Missing", [](const QPixmap& logo) {
            return logo.scaled(LOGO_BOUNDS, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        });
    _text_label =
        picture_label(_content, "velmora_text.png", "Text Missing", [](const QPixmap& word_mark) {
            return word_mark.scaledToHeight(WORD_MARK_HEIGHT, Qt::SmoothTransformation);
        });
    row->addWidget(_logo_label);
    row->addWidget(_text_label);

    _content->adjustSize();
    _content->move(half_down(WIDTH - _content->width()), half_down(HEIGHT - _content->height()));
}

void SplashScreen::show_centered() {
    if (const QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr) {
        // Relative to the primary screen's own corner, which is (0, 0) unless another screen
        // lies to its left or above it.
        const QRect area = screen->geometry();
        move(area.x() + half_down(area.width() - width()),
             area.y() + half_down(area.height() - height()));
    }
    show();
}

SplashScreen* start_splash_screen() {
    // Two splash screens never stay up together: the earlier one would be left on top forever.
    end_splash_screen();
    auto* splash = new SplashScreen();
    // Nobody owns the window: closing it is its end, and whoever still holds it sees it gone.
    splash->setAttribute(Qt::WA_DeleteOnClose);
    _splash_screen_instance() = splash;
    splash->show_centered();
    return splash;
}

void end_splash_screen() {
    auto& instance = _splash_screen_instance();
    if (instance.isNull()) return;
    SplashScreen* splash = instance;
    instance = nullptr;
    splash->close();
}

SplashScreen* splash_screen_instance() {
    return _splash_screen_instance();
}

}  // namespace velmora::gui
