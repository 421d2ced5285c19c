#pragma once

// Moving and resizing a window that draws its own frame: a press within a few pixels of a border
// or corner resizes the window by that border (with the matching cursor under the pointer
// meanwhile), a press on the window's title area moves it. The border bands take the pointer
// before whatever widget lies under them, so the helper watches every widget of the window's
// panel as well as the window itself. The geometry comes from frameless.h.

#include <QObject>
#include <QPoint>
#include <QRect>
#include <functional>
#include <optional>

#include "gui/frameless.h"

class QMouseEvent;
class QWidget;

namespace velmora::gui {

class FramelessDrag : public QObject {
    Q_OBJECT

  public:
    static constexpr int RESIZE_MARGIN = 5;

    // Handles the mouse of `window`; a left press at a window position for which
    // `starts_move` is true (and that is no border band) moves the window.
    FramelessDrag(QWidget* window, std::function<bool(QPoint)> starts_move,
                  QObject* parent = nullptr);

    // Makes `panel` and every widget inside it hand border presses (and the moves and release of
    // a resize) to the window first, and report moves without a button, so that the cursor
    // follows the pointer over the borders.
    void watch_panel(QWidget* panel);

    // The border zone under `pos` (window coordinates), if any.
    std::optional<ResizeEdge> _get_resize_edge(QPoint pos) const;

    bool resizing() const { return _resizing; }
    const std::optional<ResizeEdge>& resize_edge() const { return _resize_edge; }
    int resize_margin() const { return _resize_margin; }
    // The global pointer position and window geometry when the resize began.
    const std::optional<QPoint>& resize_start_pos() const { return _resize_start_pos; }
    const std::optional<QRect>& resize_start_geom() const { return _resize_start_geom; }
    // The grab point minus the window's top-left (global) while the window is moved.
    const std::optional<QPoint>& drag_position() const { return _drag_position; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The window's own mouse handling; each says whether it took the event.
    bool _press(const QMouseEvent& event, QPoint pos);
    bool _move(const QMouseEvent& event, QPoint pos);
    bool _release(const QMouseEvent& event);
    // A mouse event of a widget inside the panel that belongs to a border resize: a left press
    // in a border zone, or any move or left release while a resize runs. Handles it as the
    // window's own and says whether it did.
    bool _take_border_event(QEvent* event);
    void _clear_resize();

    QWidget* _window;
    std::function<bool(QPoint)> _starts_move;
    std::optional<QPoint> _drag_position;
    bool _resizing = false;
    std::optional<ResizeEdge> _resize_edge;
    int _resize_margin = RESIZE_MARGIN;
    std::optional<QPoint> _resize_start_pos;
    std::optional<QRect> _resize_start_geom;
};

}  // namespace velmora::gui
