#pragma once

// Window behaviour that Qt's window flags do not fully cover on every desktop: a window that
// appears on every virtual desktop (a macOS "Space"), a window that never takes the keyboard
// focus, stated in the window system's own terms for window managers that read only those, and
// the keyboard focus of other applications: where it is, and handing it back to a window of
// another application (on macOS the frontmost application and its activation).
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

// Where the keyboard focus is, as the window system sees it.
struct FocusedWindow {
    // False when the platform cannot tell: Qt does not run on an X11 display (Wayland, the
    // offscreen platform), or there is no GUI application.
    bool known = false;
    // The window that has the focus, of whichever application; 0 when none has (on X11 also
    // when the focus follows the pointer).
    std::uintptr_t window = 0;
};

enum class FocusHandoffStatus {
    // The window system was asked to move the focus; `arrives_in` names the window it is to end
    // up in (that window itself or one inside it). Whether and when it arrives is for the
    // caller to watch: the window manager or the application may take a moment, or refuse.
    requested,
    // The window no longer exists, or is no longer shown (its application closed or hid it).
    gone,
    // The window system the application runs on offers no way to do it (as for
    // FocusRefusalStatus::unavailable).
    unavailable,
    // The request could not be made; `error` says why.
    failed,
};

struct FocusHandoffResult {
    FocusHandoffStatus status = FocusHandoffStatus::requested;
    std::uintptr_t arrives_in = 0;
    // The request went to the window manager (which also raises the window) rather than
    // straight to the window system.
    bool through_window_manager = false;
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
    // The window that has the keyboard focus now.
    virtual FocusedWindow focused_window() = 0;
    // True when `window` is `ancestor` or lies inside it; false also when either is gone.
    virtual bool is_within(std::uintptr_t window, std::uintptr_t ancestor) = 0;
    // Asks for the keyboard focus to go to `window`, a window of any application. Where a window
    // manager offers to activate windows on a user's request, the request goes to it, for the
    // application's window that holds `window`; otherwise the focus is set directly.
    virtual FocusHandoffResult give_focus(std::uintptr_t window) = 0;
};

// The system's windows; tests install a fake with set_window_system().
WindowSystem& window_system();
// Replaces the window system (nullptr restores the system's). The caller keeps ownership.
void set_window_system(WindowSystem* replacement);

// window_system().set_on_all_desktops(): the one entry point the windows call.
DesktopJoinResult set_window_on_all_desktops(std::uintptr_t native_handle, bool join);
// window_system().refuse_focus(): the one entry point the windows call.
FocusRefusalResult refuse_window_focus(std::uintptr_t native_handle);
// window_system().focused_window(), is_within() and give_focus(), likewise.
FocusedWindow focused_window();
bool window_is_within(std::uintptr_t window, std::uintptr_t ancestor);
FocusHandoffResult give_window_focus(std::uintptr_t window);

}  // namespace velmora::platform
