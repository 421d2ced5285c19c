/*
 * Draws a push button that turns into a pulsing ring around a solid disc while two dynamic
 * properties ask for it, and otherwise looks like an ordinary button. Each repaint reads the
 * properties afresh and picks one of the two looks. The fade animation and the painting share one
 * alpha value, which affects only the outer disc.
 */
#include "gui/mic_button.h"

#include <QEasingCurve>
#include <QPainter>
#include <QPropertyAnimation>
#include <QStyleOptionButton>
#include <algorithm>
#include <cmath>

namespace velmora::gui {
namespace {

const QColor OUTER_DISC_COLOR{52, 152, 219};
const QColor INNER_DISC_COLOR{0x00, 0xC8, 0x53};

}  // namespace

ConcentricCircleButton::ConcentricCircleButton(QWidget* parent)
    : ConcentricCircleButton(QString(), parent) {}

ConcentricCircleButton::ConcentricCircleButton(const QString& text, QWidget* parent)
    : QPushButton(text, parent),
      _animation(new QPropertyAnimation(this, "_blue_alpha_prop", this)) {
    // One breath a second: opaque, down to alpha 50 half-way, opaque again, until stopped.
    _animation->setDuration(1000);
    // Start and end values match, so the endless loop has no visible jump.
    _animation->setStartValue(255);
    _animation->setKeyValueAt(0.5, 50);
    _animation->setEndValue(255);
    _animation->setLoopCount(-1);
    _animation->setEasingCurve(QEasingCurve::InOutSine);
}

void ConcentricCircleButton::set_blue_alpha(int alpha) {
    _blue_alpha = std::clamp(alpha, 0, 255);
    update();
}

bool ConcentricCircleButton::is_fade_animation_running() const {
    return _animation->state() == QAbstractAnimation::Running;
}

void ConcentricCircleButton::start_fade_animation() {
    if (!is_fade_animation_running()) _animation->start();
}

void ConcentricCircleButton::stop_fade_animation() {
    // This early return matters: every ordinary repaint calls this method, and an unconditional
    // update() would schedule repaints without end.
    if (!is_fade_animation_running()) return;
    _animation->stop();
    // Reset only after stopping, so the next ring starts opaque instead of at the alpha where the
    // pulse was cut off.
    _blue_alpha = 255;
    update();
}

bool ConcentricCircleButton::_paints_activation_ring() const {
    // Both properties are compared as text; an unset one reads as an empty string and gives the
    // ordinary look.
    return property("activeState").toString() == QLatin1String("on") &&
           property("activationRing").toString() == QLatin1String("true");
}

void ConcentricCircleButton::paintEvent(QPaintEvent* event) {
    if (_paints_activation_ring()) {
        _paint_activation_ring();
        return;
    }
    // Leaving the pulsing state by either property ends the pulse at the next repaint, even if
    // nobody stopped it explicitly.
    stop_fade_animation();
    QPushButton::paintEvent(event);
}

void ConcentricCircleButton::_paint_activation_ring() {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);

    const QRectF area = contentsRect();
    const QPointF centre = area.center();
    const double outer_radius = area.width() / 2.0;

    painter.setPen(Qt::NoPen);
    QColor outer = OUTER_DISC_COLOR;
    outer.setAlpha(_blue_alpha);
    painter.setBrush(outer);
    painter.drawEllipse(area);

    painter.setBrush(INNER_DISC_COLOR);
    // For a contents width of 80 the outer radius is 40 and the inner 30, leaving a ring 10 wide.
    // The opaque inner disc covers the middle, so only that ring seems to fade.
    const double inner_radius = 0.75 * outer_radius;
    painter.drawEllipse(centre, inner_radius, inner_radius);

    if (icon().isNull()) return;
    QStyleOptionButton option;
    initStyleOption(&option);
    QSize size = option.iconSize;
    if (!size.isValid() || size.width() <= 0 || size.height() <= 0) size = iconSize();
    const QIcon::Mode mode = isEnabled() ? QIcon::Normal : QIcon::Disabled;
    const QIcon::State state = (option.state & QStyle::State_On) ? QIcon::On : QIcon::Off;
    const QPixmap pixmap = icon().pixmap(size, mode, state);
    // Centring needs logical units: a 48-pixel pixmap at device ratio 2 counts as 24, so it starts
    // 12 left of the centre.
    const QSizeF drawn = pixmap.deviceIndependentSize();
    painter.drawPixmap(QPoint(static_cast<int>(centre.x() - drawn.width() / 2.0),
                              static_cast<int>(centre.y() - drawn.height() / 2.0)),
                       pixmap);
}

}  // namespace velmora::gui
