#pragma once

// Window behaviour that only some desktops have: a window that appears on every virtual desktop
// (a macOS "Space"). The callers pass the native handle of their top-level window (QWidget::winId)
// so that this layer needs no widget types; it reports what happened and leaves the logging to
// the caller.

#include <cstdint>
#include <string>

namespace velmora::platform {

enum class DesktopJoinStatus {
    changed,           // the window's behaviour was rewritten
    unchanged,         // it already was as asked (or the platform has nothing to change)
    no_native_window,  // the handle was 0: the native window does not exist yet
    no_parent_window,  // the handle names a view that is not yet inside a window
    failed,            // the platform call failed or is unavailable; `error` says why
};

struct DesktopJoinResult {
    DesktopJoinStatus status = DesktopJoinStatus::unchanged;
    // The native collection behaviour before and after, where the platform has one.
    std::uint64_t old_behaviour = 0;
    std::uint64_t new_behaviour = 0;
    std::string error;
};

// Makes the window shown on every desktop (`join` true) or only on its own (`join` false).
DesktopJoinResult set_window_on_all_desktops(std::uintptr_t native_handle, bool join);

}  // namespace velmora::platform
