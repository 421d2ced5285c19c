// The X11 windows: workspaces are the window manager's business; the no-focus promise is the
// ICCCM input hint in WM_HINTS.
//
// The hint goes through Qt's own Xlib connection, not one of our own: only when Qt runs on xcb
// is a window's native handle an X11 window at all (under Wayland, even with an X server for
// other clients, it names nothing there). Errors of that connection go to the error handler Qt
// installs, which drops them; this file learns of a failure from the replies instead, by
// checking that the window exists and reading the hint back after setting it.

#include "platform/windows.h"

#include <QtGui/qguiapplication_platform.h>
#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdio>

// Xlib after Qt: its macros (None, Bool, Status, ...) would break Qt's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velmora::platform {
namespace {

std::string window_name(Window window) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", window);
    return text;
}

// True when WM_HINTS of `window` say that it takes no input; false also when it has none or the
// window does not exist.
bool hints_refuse_input(Display* display, Window window) {
    XWMHints* hints = XGetWMHints(display, window);
    if (hints == nullptr) return false;
    const bool refuses = (hints->flags & InputHint) != 0 && hints->input == False;
    XFree(hints);
    return refuses;
}

class X11WindowSystem : public WindowSystem {
  public:
    // X11 has no per-window collection behaviour like the one macOS needs for its Spaces;
    // workspace membership is the window manager's business. Every request therefore succeeds
    // without changing anything, so callers run the same code path on every platform.
    DesktopJoinResult set_on_all_desktops(std::uintptr_t native_handle, bool /*join*/) override {
        DesktopJoinResult result;
        result.status =
            native_handle == 0 ? DesktopJoinStatus::no_native_window : DesktopJoinStatus::unchanged;
        return result;
    }

    FocusRefusalResult refuse_focus(std::uintptr_t native_handle) override {
        if (native_handle == 0) return {FocusRefusalStatus::no_native_window, {}};
        auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
        // Asked by name: the offscreen platform offers the X11 interface too (with a display
        // when DISPLAY is set), yet its windows are no X11 windows.
        if (app == nullptr || QGuiApplication::platformName() != QLatin1String("xcb")) {
            return {FocusRefusalStatus::unavailable, {}};
        }
        auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
        Display* display = x11 != nullptr ? x11->display() : nullptr;
        if (display == nullptr) {
            return {FocusRefusalStatus::failed, "Qt's X11 connection offers no Xlib display"};
        }

        const auto window = static_cast<Window>(native_handle);
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, window, &attributes) == 0) {
            return {FocusRefusalStatus::failed,
                    "there is no window " + window_name(window) + " on the X display"};
        }
        // Keep whatever else the hints say (Qt sets the initial state and the window group).
        XWMHints* current = XGetWMHints(display, window);
        XWMHints fresh{};
        XWMHints* target = current != nullptr ? current : &fresh;
        target->flags |= InputHint;
        target->input = False;
        XSetWMHints(display, window, target);
        if (current != nullptr) XFree(current);
        // The read-back is a round trip after the change: what it sees is what a window
        // manager reading the property now sees.
        if (!hints_refuse_input(display, window)) {
            return {FocusRefusalStatus::failed, "the WM_HINTS of window " + window_name(window) +
                                                    " do not say input = False after setting them"};
        }
        return {FocusRefusalStatus::applied, {}};
    }
};

WindowSystem* override_system = nullptr;

}  // namespace

WindowSystem& window_system() {
    if (override_system != nullptr) return *override_system;
    static auto* system_windows = new X11WindowSystem();
    return *system_windows;
}

void set_window_system(WindowSystem* replacement) {
    override_system = replacement;
}

DesktopJoinResult set_window_on_all_desktops(std::uintptr_t native_handle, bool join) {
    return window_system().set_on_all_desktops(native_handle, join);
}

FocusRefusalResult refuse_window_focus(std::uintptr_t native_handle) {
    return window_system().refuse_focus(native_handle);
}

}  // namespace velmora::platform
