#pragma once

// Window behaviour that Qt's window flags do not fully cover on every desktop: a window that
// appears on every virtual desktop (a macOS "Space"), and a window that never takes the keyboard
// focus, stated in the window system's own terms for window managers that read only those.
//
// The callers pass the native handle of their top-level window (QWidget::winId) so that this
// layer needs no widget types. Call these on the GUI thread, the one running Qt's event loop:
// the X11 implementation works over Qt's own connection to the display. They never throw and
// never log: every outcome, failures included, comes back as a value for the caller to judge.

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

enum class FocusRefusalStatus {
    // The window now tells the window manager that it takes no input focus (on X11: WM_HINTS
    // with input = False, read back from the server after setting it).
    applied,
    // The handle was 0: the native window does not exist yet.
    no_native_window,
    // The window system the application runs on has no such hint to set, and Qt's own flags are
    // all there is. On Linux: Qt does not run on an X11 display (Wayland, the offscreen
    // platform), or there is no GUI application at all.
    unavailable,
    // The window system refused or lost the request (e.g. the handle names no window on the
    // display); `error` says why.
    failed,
};

struct FocusRefusalResult {
    FocusRefusalStatus status = FocusRefusalStatus::applied;
    std::string error;
};

class WindowSystem {
  public:
    virtual ~WindowSystem() = default;
    // Makes the window shown on every desktop (`join` true) or only on its own (`join` false).
    virtual DesktopJoinResult set_on_all_desktops(std::uintptr_t native_handle, bool join) = 0;
    // Marks the window as one that never takes the keyboard focus. A window manager reads the
    // hint when the window is mapped, so callers ask each time they show the window.
    virtual FocusRefusalResult refuse_focus(std::uintptr_t native_handle) = 0;
};

// The system's windows; tests install a fake with set_window_system().
WindowSystem& window_system();
// Replaces the window system (nullptr restores the system's). The caller keeps ownership.
void set_window_system(WindowSystem* replacement);

// window_system().set_on_all_desktops(): the one entry point the windows call.
DesktopJoinResult set_window_on_all_desktops(std::uintptr_t native_handle, bool join);
// window_system().refuse_focus(): the one entry point the windows call.
FocusRefusalResult refuse_window_focus(std::uintptr_t native_handle);

}  // namespace velmora::platform
