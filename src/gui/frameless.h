#pragma once

// The geometry of moving and resizing a window that draws its own frame: which border band a
// point lies in, which cursor shows it, and where the sides go when that band is dragged. Shared
// by the frameless windows, which keep their own press/move/release state.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <Qt>
#include <optional>

namespace velmora::gui {

// The grab zones along a window's borders, in the order in which they are tried.
enum class ResizeEdge {
    top_left,
    top_right,
    bottom_left,
    bottom_right,
    left,
    right,
    top,
    bottom,
};

// The zone of `pos` (in the window's coordinates) against the window's rectangle `rect`: within
// `margin` pixels of a side, corners before edges.
std::optional<ResizeEdge> resize_edge_at(const QRect& rect, QPoint pos, int margin);

// The diagonal, horizontal or vertical arrow that announces a zone.
Qt::CursorShape cursor_for(ResizeEdge edge);

// `start` with the sides of `edge` moved by `delta`. A moved side that would make the window
// narrower or lower than `minimum` stops at the opposite side plus that minimum, so the opposite
// side never moves.
QRect resized_geometry(const QRect& start, ResizeEdge edge, QPoint delta, QSize minimum);

}  // namespace velmora::gui
