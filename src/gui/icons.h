#pragma once

// The small title-bar icons, drawn at run time so that they stay crisp in the window's own colour
// and need no artwork files.

#include <QColor>
#include <QIcon>

namespace velmora::gui {

inline const QColor ICON_COLOR{0xf0, 0xf0, 0xf0};

// A ring (the collapse-to-circle button): centred on (size / 2, size / 2) with the radius
// size / 2 - border_width / 2 truncated to whole pixels.
QIcon _create_hollow_circle_icon(int size = 16, double border_width = 1.5,
                                 const QColor& color = ICON_COLOR);

// A horizontal bar with round caps at mid-height from 0.2 to 0.8 of the width (minimise).
QIcon _create_minimize_icon(int size = 16, int line_thickness = 2,
                            const QColor& color = ICON_COLOR);

// A pin: a ring as its head over a body that narrows downwards; the body is filled when pinned
// and only outlined when not (always on top).
QIcon _create_pin_icon(int size = 16, const QColor& color = ICON_COLOR, bool is_pinned = false);

// A clock face with two hands (the recent dictations).
QIcon _create_history_icon(int size = 16, const QColor& color = ICON_COLOR);

}  // namespace velmora::gui
