#include "gui/frameless_drag.h"

#include <QEvent>
#include <QMouseEvent>
#include <QWidget>
#include <utility>

namespace velmora::gui {

FramelessDrag::FramelessDrag(QWidget* window, std::function<bool(QPoint)> starts_move,
                             QObject* parent)
    : QObject(parent), _window(window), _starts_move(std::move(starts_move)) {
    _window->setMouseTracking(true);
    _window->installEventFilter(this);
}

void FramelessDrag::watch_panel(QWidget* panel) {
    // Qt drops a move without buttons at the first widget that does not track the mouse, so the
    // border cursor would only follow the pointer where no child covers the window. Every widget
    // of the panel tracks, and each passes the moves it does not use on to the window.
    panel->setMouseTracking(true);
    panel->installEventFilter(this);
    for (QWidget* child : panel->findChildren<QWidget*>()) {
        child->setMouseTracking(true);
        child->installEventFilter(this);
    }
}

std::optional<ResizeEdge> FramelessDrag::_get_resize_edge(QPoint pos) const {
    return resize_edge_at(_window->rect(), pos, _resize_margin);
}

bool FramelessDrag::eventFilter(QObject* watched, QEvent* event) {
    if (watched != _window) return _take_border_event(event);
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            const auto& mouse = static_cast<const QMouseEvent&>(*event);
            return _press(mouse, mouse.position().toPoint());
        }
        case QEvent::MouseMove: {
            const auto& mouse = static_cast<const QMouseEvent&>(*event);
            return _move(mouse, mouse.position().toPoint());
        }
        case QEvent::MouseButtonRelease:
            return _release(static_cast<const QMouseEvent&>(*event));
        default:
            return false;
    }
}

bool FramelessDrag::_take_border_event(QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove &&
        type != QEvent::MouseButtonRelease) {
        return false;
    }
    const auto& mouse = static_cast<const QMouseEvent&>(*event);
    const QPoint local = _window->mapFromGlobal(mouse.globalPosition()).toPoint();
    if (type == QEvent::MouseButtonPress) {
        if (mouse.button() != Qt::LeftButton || !_get_resize_edge(local)) return false;
        return _press(mouse, local);
    }
    if (!_resizing) return false;
    if (type == QEvent::MouseMove) return _move(mouse, local);
    return mouse.button() == Qt::LeftButton && _release(mouse);
}

bool FramelessDrag::_press(const QMouseEvent& event, QPoint pos) {
    if (event.button() != Qt::LeftButton) return false;
    const QPoint global = event.globalPosition().toPoint();
    if (const auto edge = _get_resize_edge(pos)) {
        _resizing = true;
        _resize_edge = edge;
        _resize_start_pos = global;
        _resize_start_geom = _window->geometry();
        return true;
    }
    if (_starts_move(pos)) {
        _drag_position = global - _window->frameGeometry().topLeft();
        return true;
    }
    _drag_position.reset();
    _clear_resize();
    return false;
}

bool FramelessDrag::_move(const QMouseEvent& event, QPoint pos) {
    const QPoint global = event.globalPosition().toPoint();
    if (event.buttons() == Qt::LeftButton) {
        if (_resizing && _resize_edge && _resize_start_pos && _resize_start_geom) {
            _window->setGeometry(resized_geometry(*_resize_start_geom, *_resize_edge,
                                                  global - *_resize_start_pos,
                                                  _window->minimumSize()));
            return true;
        }
        if (_drag_position) {
            _window->move(global - *_drag_position);
            return true;
        }
        return false;
    }
    if (!_resizing) {
        if (const auto edge = _get_resize_edge(pos)) {
            _window->setCursor(cursor_for(*edge));
        } else {
            _window->unsetCursor();
        }
    }
    return false;
}

bool FramelessDrag::_release(const QMouseEvent& event) {
    if (event.button() != Qt::LeftButton) return false;
    if (_resizing) {
        _clear_resize();
        return true;
    }
    if (_drag_position) {
        _drag_position.reset();
        return true;
    }
    return false;
}

void FramelessDrag::_clear_resize() {
    _resizing = false;
    _resize_edge.reset();
    _resize_start_pos.reset();
    _resize_start_geom.reset();
}

}  // namespace velmora::gui
