#include "gui/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace velmora::gui {
namespace {

QPixmap transparent_square(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

}  // namespace

QIcon _create_hollow_circle_icon(int size, double border_width, const QColor& color) {
    QPixmap pixmap = transparent_square(size);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(color, border_width));
        painter.setBrush(Qt::NoBrush);
        const int radius = static_cast<int>(size / 2.0 - border_width / 2.0);
        painter.drawEllipse(QPoint(size / 2, size / 2), radius, radius);
    }
    return QIcon(pixmap);
}

QIcon _create_minimize_icon(int size, int line_thickness, const QColor& color) {
    QPixmap pixmap = transparent_square(size);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(color, line_thickness);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        const int y = static_cast<int>(size / 2.0);
        painter.drawLine(static_cast<int>(size * 0.2), y, static_cast<int>(size * 0.8), y);
    }
    return QIcon(pixmap);
}

QIcon _create_pin_icon(int size, const QColor& color, bool is_pinned) {
    QPixmap pixmap = transparent_square(size);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(color, 1.5);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);

        const double s = size;
        const double mid = s / 2.0;
        painter.drawEllipse(QPointF(mid, 0.25 * s), 0.18 * s, 0.18 * s);

        QPainterPath body;
        body.moveTo(mid - 0.075 * s, 0.85 * s);
        body.lineTo(mid - 0.15 * s, 0.4 * s);
        body.lineTo(mid + 0.15 * s, 0.4 * s);
        body.lineTo(mid + 0.075 * s, 0.85 * s);
        body.closeSubpath();
        if (is_pinned) {
            painter.fillPath(body, color);
        } else {
            painter.drawPath(body);
        }
    }
    return QIcon(pixmap);
}

QIcon _create_history_icon(int size, const QColor& color) {
    QPixmap pixmap = transparent_square(size);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(color, 1.5);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        const double s = size;
        const QPointF centre(s / 2.0, s / 2.0);
        painter.drawEllipse(centre, 0.42 * s, 0.42 * s);
        painter.drawLine(centre, QPointF(s / 2.0, 0.22 * s));
        painter.drawLine(centre, QPointF(0.7 * s, 0.6 * s));
    }
    return QIcon(pixmap);
}

}  // namespace velmora::gui
