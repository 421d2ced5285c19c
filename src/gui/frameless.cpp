#include "gui/frameless.h"

#include <QRectF>
#include <cstdlib>

namespace velmora::gui {
namespace {

bool moves_left(ResizeEdge e) {
    return e == ResizeEdge::top_left || e == ResizeEdge::bottom_left || e == ResizeEdge::left;
}
bool moves_right(ResizeEdge e) {
    return e == ResizeEdge::top_right || e == ResizeEdge::bottom_right || e == ResizeEdge::right;
}
bool moves_top(ResizeEdge e) {
    return e == ResizeEdge::top_left || e == ResizeEdge::top_right || e == ResizeEdge::top;
}
bool moves_bottom(ResizeEdge e) {
    return e == ResizeEdge::bottom_left || e == ResizeEdge::bottom_right || e == ResizeEdge::bottom;
}

}  // namespace

std::optional<ResizeEdge> resize_edge_at(const QRect& rect, QPoint pos, int margin) {
    const bool near_left = std::abs(pos.x() - rect.left()) <= margin;
    const bool near_right = std::abs(pos.x() - rect.right()) <= margin;
    const bool near_top = std::abs(pos.y() - rect.top()) <= margin;
    const bool near_bottom = std::abs(pos.y() - rect.bottom()) <= margin;
    if (near_top && near_left) return ResizeEdge::top_left;
    if (near_top && near_right) return ResizeEdge::top_right;
    if (near_bottom && near_left) return ResizeEdge::bottom_left;
    if (near_bottom && near_right) return ResizeEdge::bottom_right;
    if (near_left) return ResizeEdge::left;
    if (near_right) return ResizeEdge::right;
    if (near_top) return ResizeEdge::top;
    if (near_bottom) return ResizeEdge::bottom;
    return std::nullopt;
}

Qt::CursorShape cursor_for(ResizeEdge edge) {
    switch (edge) {
        case ResizeEdge::top_left:
        case ResizeEdge::bottom_right:
            return Qt::SizeFDiagCursor;
        case ResizeEdge::top_right:
        case ResizeEdge::bottom_left:
            return Qt::SizeBDiagCursor;
        case ResizeEdge::left:
        case ResizeEdge::right:
            return Qt::SizeHorCursor;
        case ResizeEdge::top:
        case ResizeEdge::bottom:
            return Qt::SizeVerCursor;
    }
    return Qt::ArrowCursor;
}

QRect resized_geometry(const QRect& start_rect, ResizeEdge edge, QPoint delta, QSize minimum) {
    // In real coordinates, where right - left is the width (QRect's right() is one short).
    const QRectF start(start_rect);
    const double min_w = minimum.width();
    const double min_h = minimum.height();
    double left = start.left();
    double right = start.right();
    double top = start.top();
    double bottom = start.bottom();
    if (moves_left(edge)) {
        left = start.left() + delta.x();
        if (right - left < min_w) left = right - min_w;
    }
    if (moves_right(edge)) {
        right = start.right() + delta.x();
        if (right - left < min_w) right = left + min_w;
    }
    if (moves_top(edge)) {
        top = start.top() + delta.y();
        if (bottom - top < min_h) top = bottom - min_h;
    }
    if (moves_bottom(edge)) {
        bottom = start.bottom() + delta.y();
        if (bottom - top < min_h) bottom = top + min_h;
    }
    return QRectF(QPointF(left, top), QPointF(right, bottom)).toRect();
}

}  // namespace velmora::gui
