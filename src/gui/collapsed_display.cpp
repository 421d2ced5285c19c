#include "gui/collapsed_display.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStringList>
#include <algorithm>

#include "logging/log.h"
#include "platform/windows.h"

namespace velmora::gui {
namespace {

const logging::Logger& logger() {
    static const auto instance = logging::get_logger("CollapsedDisplayWidget");
    return instance;
}

const QColor BACKGROUND{30, 30, 30};
const QColor OUTLINE{74, 74, 74};
const QColor TEXT_COLOR{224, 224, 224};
const QColor CLOSE_HOVER_COLOR{231, 76, 60};
constexpr int CROSS_HALF = 6;

QFont bubble_font() {
    QFont font(QStringLiteral("Inter"));
    font.setPointSize(10);
    return font;
}

}  // namespace

CollapsedDisplayWidget::CollapsedDisplayWidget(QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool |
                          Qt::WindowDoesNotAcceptFocus),
      _font(bubble_font()),
      _font_metrics(_font) {
    setObjectName(QStringLiteral("CollapsedDisplayWidget"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // macOS hides tool windows while another application is active, which is exactly when the
    // bubble is needed.
    setAttribute(Qt::WA_MacAlwaysShowToolWindow);
    setFocusPolicy(Qt::NoFocus);
    setMouseTracking(true);
    setMinimumHeight(MIN_HEIGHT);
    setFixedWidth(FIXED_WIDTH);
    // The Retry button's look is the bubble's own: a compact dark button that does not depend on
    // the application's style sheet, which a tool window started early may not have yet.
    setStyleSheet(
        QStringLiteral(
            "#CollapsedDisplayWidget { background-color: rgba(30, 30, 30, 1);"
            " border: 1px solid #4A4A4A; border-radius: %1px; }\n"
            "#BubbleRetryButton { background-color: #3A3C52; color: #FFFFFF; border: none;"
            " border-radius: 6px; padding: 4px 14px; min-height: 22px; font-weight: 500; }\n"
            "#BubbleRetryButton:hover { background-color: #4A4C62; }\n"
            "#BubbleRetryButton:pressed { background-color: #6A0DAD; }")
            .arg(BORDER_RADIUS));
    _retry_button = new QPushButton(QStringLiteral("Retry"), this);
    _retry_button->setObjectName(QStringLiteral("BubbleRetryButton"));
    // A click must leave the keyboard focus with the application that receives the text.
    _retry_button->setFocusPolicy(Qt::NoFocus);
    _retry_button->hide();
    connect(_retry_button, &QPushButton::clicked, this, &CollapsedDisplayWidget::retry_requested);
}

void CollapsedDisplayWidget::set_retry_available(bool available) {
    _retry_available = available;
    _retry_button->setVisible(available);
}

QString CollapsedDisplayWidget::_truncate_text(const QString& text) {
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    const QStringList words = text.split(whitespace, Qt::SkipEmptyParts);
    if (words.size() <= MAX_WORDS) return text;
    return words.mid(0, MAX_WORDS).join(QLatin1Char(' ')) + QStringLiteral("...");
}

void CollapsedDisplayWidget::update_content(const QString& text) {
    _displayed_text = _truncate_text(text);
    update();
}

void CollapsedDisplayWidget::show_alongside_circle(const QWidget* circle_widget) {
    if (circle_widget == nullptr || !circle_widget->isVisible()) {
        VLOG_WARNING(logger(),
                     "Attempted to show collapsed display when circle is hidden or "
                     "invalid.");
        hide();
        return;
    }
    const QRect circle = circle_widget->geometry();
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect available = screen != nullptr ? screen->availableGeometry() : circle;

    const int text_width = FIXED_WIDTH - 2 * PADDING - CLOSE_AREA_WIDTH;
    const int text_height =
        _font_metrics
            .boundingRect(QRect(0, 0, text_width, 10000), Qt::TextWordWrap, _displayed_text)
            .height();
    const int retry_height = _retry_available ? _retry_button->sizeHint().height() + PADDING : 0;
    const int bubble_height = std::max(MIN_HEIGHT, PADDING + text_height + retry_height + PADDING);
    setFixedHeight(bubble_height);
    if (_retry_available) {
        const QSize button = _retry_button->sizeHint();
        _retry_button->setGeometry(PADDING, bubble_height - PADDING - button.height(),
                                   button.width(), button.height());
    }

    const bool circle_at_left_edge = circle.left() <= available.left() + circle.width() / 2;

    // Clamped by hand rather than with std::clamp: a bubble taller than the screen gives an
    // empty range, and then its top must stay visible.
    int y = circle.center().y() - bubble_height / 2;
    y = std::min(y, available.bottom() - bubble_height);
    y = std::max(y, available.top());

    int x = circle_at_left_edge ? circle.right() + CIRCLE_GAP
                                : circle.left() - FIXED_WIDTH - CIRCLE_GAP;
    x = std::min(x, available.right() - FIXED_WIDTH);
    x = std::max(x, available.left());

    move(x, y);
    VLOG_INFO(logger(), "Showing collapsed display at ({}, {}) with height {}.", x, y,
              bubble_height);
    show();
}

void CollapsedDisplayWidget::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    painter.setPen(QPen(OUTLINE, 1));
    painter.setBrush(BACKGROUND);
    painter.drawRoundedRect(rect().adjusted(0, 0, -1, -1), BORDER_RADIUS, BORDER_RADIUS);

    painter.setFont(_font);
    painter.setPen(TEXT_COLOR);
    const QRect text_area(PADDING, PADDING, width() - 2 * PADDING - CLOSE_AREA_WIDTH,
                          height() - 2 * PADDING);
    painter.drawText(text_area, Qt::TextWordWrap | Qt::AlignTop | Qt::AlignLeft, _displayed_text);

    const QRectF strip(width() - CLOSE_AREA_WIDTH, 0, CLOSE_AREA_WIDTH, height());
    const QPointF c = strip.center();
    painter.setPen(QPen(_is_hovering_close_area ? CLOSE_HOVER_COLOR : TEXT_COLOR, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawLine(QPointF(c.x() - CROSS_HALF, c.y() - CROSS_HALF),
                     QPointF(c.x() + CROSS_HALF, c.y() + CROSS_HALF));
    painter.drawLine(QPointF(c.x() - CROSS_HALF, c.y() + CROSS_HALF),
                     QPointF(c.x() + CROSS_HALF, c.y() - CROSS_HALF));
}

void CollapsedDisplayWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    if (_in_close_area(event->position().x())) {
        drag_position.reset();
        emit closed_by_user();
        hide();
    } else {
        drag_position = event->globalPosition().toPoint() - frameGeometry().topLeft();
    }
    event->accept();
}

void CollapsedDisplayWidget::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() == Qt::LeftButton && drag_position) {
        move(event->globalPosition().toPoint() - *drag_position);
        event->accept();
        return;
    }
    const bool hovering = _in_close_area(event->position().x());
    if (hovering != _is_hovering_close_area) {
        _is_hovering_close_area = hovering;
        update();
    }
    event->ignore();
}

void CollapsedDisplayWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    drag_position.reset();
    event->accept();
}

void CollapsedDisplayWidget::leaveEvent(QEvent* event) {
    if (_is_hovering_close_area) {
        _is_hovering_close_area = false;
        update();
    }
    QWidget::leaveEvent(event);
}

void CollapsedDisplayWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    _refuse_focus_natively();
}

void CollapsedDisplayWidget::_refuse_focus_natively() {
    // Qt already asks for no focus through its flags; stating it in the window system's own
    // terms as well keeps the promise with window managers that read only those. Whatever the
    // answer, the bubble stays shown: the flags still hold.
    using platform::FocusRefusalStatus;
    const auto result = platform::refuse_window_focus(winId());
    switch (result.status) {
        case FocusRefusalStatus::applied:
        case FocusRefusalStatus::unavailable:
            return;
        case FocusRefusalStatus::no_native_window:
            VLOG_WARNING(logger(),
                         "Could not mark the bubble as never taking the focus: it has "
                         "no native window.");
            return;
        case FocusRefusalStatus::failed:
            VLOG_WARNING(logger(), "Could not mark the bubble as never taking the focus: {}",
                         result.error);
            return;
    }
}

}  // namespace velmora::gui
