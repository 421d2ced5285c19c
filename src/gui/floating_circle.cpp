#include "gui/floating_circle.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "diagnostics/log_upload.h"
#include "logging/log.h"
#include "platform/windows.h"

namespace {

using velmora::logging::get_logger;

const velmora::logging::Logger& logger() {
    static const auto instance = get_logger("FloatingCircleWidget");
    return instance;
}

QPoint global_pos(const QMouseEvent* event) {
    return event->globalPosition().toPoint();
}

}  // namespace

FloatingCircleWidget::FloatingCircleWidget(QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      _border_animation(new QPropertyAnimation(this, "_border_alpha_prop", this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(SIZE, SIZE);

    // The same breath as the microphone button's pulse.
    _border_animation->setDuration(1000);
    _border_animation->setStartValue(255);
    _border_animation->setKeyValueAt(0.5, 50);
    _border_animation->setEndValue(255);
    _border_animation->setLoopCount(-1);
    _border_animation->setEasingCurve(QEasingCurve::InOutSine);
}

int FloatingCircleWidget::snap_target_x(const QRect& available, int x, int width) {
    const int centre = x + width / 2;
    const int to_left = centre - available.left();
    const int to_right = available.right() - centre;
    return to_left < to_right ? available.left() : available.right() - width;
}

void FloatingCircleWidget::set_border_alpha(int alpha) {
    _border_alpha = std::clamp(alpha, 0, 255);
    update();
}

bool FloatingCircleWidget::is_border_animation_running() const {
    return _border_animation->state() == QAbstractAnimation::Running;
}

QPropertyAnimation* FloatingCircleWidget::snap_animation() const {
    return _snap_animation;
}

void FloatingCircleWidget::set_fill_colors_for_testing(const QColor& mic_on, const QColor& mic_off,
                                                       const QColor& bottom_half) {
    _color_mic_on = mic_on;
    _color_mic_off = mic_off;
    _color_bottom_half = bottom_half;
    update();
}

void FloatingCircleWidget::update_mic_status(bool is_on) {
    if (is_on == _mic_on) return;
    _mic_on = is_on;
    _update_animation_state();
    update();
}

void FloatingCircleWidget::update_activation_status(bool activated) {
    if (activated == _is_activated) return;
    _is_activated = activated;
    _update_animation_state();
}

void FloatingCircleWidget::start_border_animation() {
    if (!is_border_animation_running()) _border_animation->start();
}

void FloatingCircleWidget::stop_border_animation() {
    if (!is_border_animation_running()) return;
    _border_animation->stop();
    _border_alpha = 255;
    update();
}

void FloatingCircleWidget::_update_animation_state() {
    if (is_pulsing()) {
        start_border_animation();
    } else {
        stop_border_animation();
    }
    // Pulsing also changes the circle's size and the dot, which a running or stopped animation
    // alone does not repaint.
    update();
}

void FloatingCircleWidget::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    const bool pulsing = is_pulsing();
    const double dot_diameter = width() / 5.0;
    const double dot_radius = dot_diameter / 2.0;

    QColor border = _color_border_default;
    border.setAlpha(pulsing ? _border_alpha : 255);
    const double pen_width = 1.5;
    const QPen pen(border, pen_width);

    // While pulsing the circle shrinks so that the dot on its outline stays inside the widget.
    const double inset = (pulsing ? dot_radius : 0.0) + pen_width / 2.0;
    const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);

    painter.setPen(pen);
    painter.setBrush(_mic_on ? _color_mic_on : _color_mic_off);
    painter.drawPie(box, 0, 180 * 16);
    painter.setBrush(_color_bottom_half);
    painter.drawPie(box, 180 * 16, 180 * 16);

    if (pulsing) {
        const double r = box.width() / 2.0;
        const double diagonal = std::numbers::sqrt2 / 2.0;  // cos 45° = sin 45°
        const QPointF dot_centre = box.center() + QPointF(r * diagonal, -r * diagonal);
        painter.setPen(Qt::NoPen);
        QColor dot = _color_mic_off;
        dot.setAlpha(255);
        painter.setBrush(dot);
        painter.drawEllipse(dot_centre, dot_radius, dot_radius);
    }
}

void FloatingCircleWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    _press_pos = event->position().toPoint();
    _drag_position = global_pos(event) - frameGeometry().topLeft();
    _is_dragging = false;
    event->accept();
}

void FloatingCircleWidget::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() != Qt::LeftButton || !_press_pos || !_drag_position) {
        event->ignore();
        return;
    }
    if (!_is_dragging) {
        const QPoint press_global = frameGeometry().topLeft() + *_press_pos;
        if ((global_pos(event) - press_global).manhattanLength() >=
            QApplication::startDragDistance()) {
            _is_dragging = true;
        }
    }
    if (_is_dragging) move(global_pos(event) - *_drag_position);
    event->accept();
}

void FloatingCircleWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    if (_is_dragging) {
        _snap_to_edge();
    } else if (!_press_pos) {
        VLOG_WARNING(logger(), "Mouse released without press_pos recorded.");
    } else if (_press_pos->y() > height() / 2) {
        emit clicked_signal();
    } else {
        emit mic_toggle_requested_signal();
    }
    _drag_position.reset();
    _press_pos.reset();
    _is_dragging = false;
    event->accept();
}

void FloatingCircleWidget::_snap_to_edge() {
    _drag_position.reset();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        VLOG_WARNING(logger(), "Could not get primary screen geometry.");
        return;  // the caller clears the press and drag state
    }
    // Always the primary screen, even when the circle was let go on another one: the circle
    // then returns to the screen the user works on.
    const QRect available = screen->availableGeometry();
    const QPoint target(snap_target_x(available, x(), width()), y());

    if (_snap_animation) {
        _snap_animation->stop();
        _snap_animation->deleteLater();
    }
    auto* animation = new QPropertyAnimation(this, "pos", this);
    animation->setDuration(SNAP_DURATION_MS);
    animation->setStartValue(pos());
    animation->setEndValue(target);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(animation, &QPropertyAnimation::finished, this, [this, animation] {
        if (_snap_animation == animation) _snap_animation = nullptr;
        animation->deleteLater();
        emit animation_finished_signal(pos());
    });
    _snap_animation = animation;
    animation->start();
}

void FloatingCircleWidget::force_snap() {
    _is_dragging = true;
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(0, 0), QPointF(mapToGlobal(QPoint())),
                        Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(this, &release);
    _is_dragging = false;
}

void FloatingCircleWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    _make_sticky_once();
}

void FloatingCircleWidget::_make_sticky_once() {
    if (_sticky_attempted) return;
    _sticky_attempted = true;
    using velmora::platform::DesktopJoinStatus;
    try {
        const auto handle = static_cast<std::uintptr_t>(winId());
        const auto result = velmora::platform::set_window_on_all_desktops(handle, true);
        switch (result.status) {
            case DesktopJoinStatus::changed:
                VLOG_INFO(logger(),
                          "FloatingCircleWidget: collection behaviour changed from {} to {}.",
                          result.old_behaviour, result.new_behaviour);
                break;
            case DesktopJoinStatus::unchanged:
                VLOG_INFO(logger(),
                          "FloatingCircleWidget: already shown on all desktops (behaviour {}).",
                          result.old_behaviour);
                break;
            case DesktopJoinStatus::no_native_window:
                VLOG_WARNING(logger(),
                             "FloatingCircleWidget: winId is 0. Native window may not exist yet. "
                             "Cannot set sticky behavior.");
                break;
            case DesktopJoinStatus::no_parent_window:
                VLOG_WARNING(logger(),
                             "FloatingCircleWidget: NSView has no parent NSWindow yet. Sticky "
                             "behavior cannot be set at this time (widget might not be fully "
                             "shown).");
                break;
            case DesktopJoinStatus::failed:
                VLOG_WARNING(logger(),
                             "FloatingCircleWidget: the circle will not be sticky across "
                             "desktops: {}",
                             result.error);
                break;
        }
    } catch (...) {
        VREPORT_ERROR(logger(), "FloatingCircleWidget: error while making the circle sticky");
    }
}
