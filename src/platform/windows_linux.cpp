// The X11 windows: workspaces are the window manager's business; the no-focus promise is the
// ICCCM input hint in WM_HINTS; the focus is the server's input focus, handed to another window
// through the window manager's activation request (EWMH _NET_ACTIVE_WINDOW) where one offers it
// and by setting the input focus where none does.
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
#include <algorithm>
#include <cstdio>
#include <vector>

// Xlib after Qt: its macros (None, Bool, Status, ...) would break Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velmora::platform {
namespace {

constexpr const char* NO_XLIB = "Qt's X11 connection offers no Xlib display";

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

// Qt's Xlib connection, when Qt runs on xcb; nullptr otherwise. `failure` tells a Qt that runs
// on X11 without an Xlib display from a platform that is not X11 at all.
Display* qt_display(bool* failure = nullptr) {
    if (failure != nullptr) *failure = false;
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    // Asked by name: the offscreen platform offers the X11 interface too (with a display
    // when DISPLAY is set), yet its windows are no X11 windows.
    if (app == nullptr || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    Display* display = x11 != nullptr ? x11->display() : nullptr;
    if (display == nullptr && failure != nullptr) *failure = true;
    return display;
}

// The 32-bit items of a window property of `type`; empty when the window has no such property
// (or is gone).
std::vector<unsigned long> property_items(Display* display, Window window, Atom property,
                                          Atom type) {
    Atom actual_type = 0;
    int actual_format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    // 1024 items of 32 bits: far more than any list of supported hints.
    if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actual_type,
                           &actual_format, &count, &remaining, &data) == Success &&
        data != nullptr && actual_type == type && actual_format == 32) {
        // Xlib hands 32-bit items over as longs.
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        items.assign(values, values + count);
    }
    if (data != nullptr) XFree(data);
    return items;
}

// A window manager is running that activates windows on request: it names its check window on
// the root window, that window names itself (a manager that went away leaves a stale name
// behind), and its list of supported hints holds the activation request.
bool manager_activates_windows(Display* display) {
    const Window root = DefaultRootWindow(display);
    const Atom check_atom = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    const auto check = property_items(display, root, check_atom, XA_WINDOW);
    if (check.size() != 1) return false;
    const auto self = property_items(display, check[0], check_atom, XA_WINDOW);
    if (self.size() != 1 || self[0] != check[0]) return false;
    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    const auto supported =
        property_items(display, root, XInternAtom(display, "_NET_SUPPORTED", False), XA_ATOM);
    return std::find(supported.begin(), supported.end(), active) != supported.end();
}

// Parents up to the root window are few; a longer chain means a loop or a broken tree.
constexpr int MAX_TREE_DEPTH = 64;

// The parent of `window`; 0 when it has none or is gone.
Window parent_of(Display* display, Window window) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return 0;
    if (children != nullptr) XFree(children);
    return parent;
}

// The application window that holds `window`: the window itself or its nearest ancestor that a
// window manager manages (ICCCM: the one carrying WM_STATE); 0 when none does.
Window managed_window_of(Display* display, Window window) {
    // Without the atom on the server, no window carries the property.
    const Atom wm_state = XInternAtom(display, "WM_STATE", True);
    if (wm_state == 0) return 0;
    const Window root = DefaultRootWindow(display);
    for (int depth = 0; window != 0 && window != root && depth < MAX_TREE_DEPTH; ++depth) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        const bool found =
            XGetWindowProperty(display, window, wm_state, 0, 0, False, AnyPropertyType, &type,
                               &format, &count, &remaining, &data) == Success &&
            type != 0;
        if (data != nullptr) XFree(data);
        if (found) return window;
        window = parent_of(display, window);
    }
    return 0;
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
        bool no_xlib = false;
        Display* display = qt_display(&no_xlib);
        if (no_xlib) return {FocusRefusalStatus::failed, NO_XLIB};
        if (display == nullptr) return {FocusRefusalStatus::unavailable, {}};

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

    FocusedWindow focused_window() override {
        Display* display = qt_display();
        if (display == nullptr) return {};
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        // PointerRoot and the root window itself: the keys go to whatever is under the pointer.
        if (focus == None || focus == PointerRoot || focus == DefaultRootWindow(display)) {
            return {true, 0};
        }
        return {true, static_cast<std::uintptr_t>(focus)};
    }

    bool is_within(std::uintptr_t window, std::uintptr_t ancestor) override {
        Display* display = qt_display();
        if (display == nullptr || window == 0 || ancestor == 0) return false;
        auto current = static_cast<Window>(window);
        for (int depth = 0; current != 0 && depth < MAX_TREE_DEPTH; ++depth) {
            if (current == static_cast<Window>(ancestor)) return true;
            current = parent_of(display, current);
        }
        return false;
    }

    FocusHandoffResult give_focus(std::uintptr_t native_handle) override {
        bool no_xlib = false;
        Display* display = qt_display(&no_xlib);
        if (no_xlib) return {FocusHandoffStatus::failed, 0, false, NO_XLIB};
        if (display == nullptr) return {FocusHandoffStatus::unavailable, 0, false, {}};
        const auto window = static_cast<Window>(native_handle);
        XWindowAttributes attributes;
        if (window == 0 || XGetWindowAttributes(display, window, &attributes) == 0) {
            return {FocusHandoffStatus::gone, 0, false,
                    "there is no window " + window_name(window) + " on the X display"};
        }
        // The server refuses the focus to a window that is not shown; so does the user.
        if (attributes.map_state != IsViewable) {
            return {FocusHandoffStatus::gone, 0, false,
                    "window " + window_name(window) + " is not shown"};
        }
        const Window managed = managed_window_of(display, window);
        if (managed != 0 && manager_activates_windows(display)) {
            // A manager keeps its own account of the active window, raises it and hands the
            // application its focus (which puts it back into the right part of the window). A
            // pager's request (source 2) is the user's own, which focus-stealing prevention lets
            // through.
            XEvent request{};
            request.xclient.type = ClientMessage;
            request.xclient.window = managed;
            request.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
            request.xclient.format = 32;
            request.xclient.data.l[0] = 2;
            request.xclient.data.l[1] = CurrentTime;
            request.xclient.data.l[2] = 0;
            XSendEvent(display, DefaultRootWindow(display), False,
                       SubstructureRedirectMask | SubstructureNotifyMask, &request);
            XSync(display, False);
            return {FocusHandoffStatus::requested, static_cast<std::uintptr_t>(managed), true, {}};
        }
        // No manager to ask: the window that had the focus gets it back itself. The present
        // time, since the server ignores a change older than its last one.
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
        return {FocusHandoffStatus::requested, native_handle, false, {}};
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

FocusedWindow focused_window() {
    return window_system().focused_window();
}

bool window_is_within(std::uintptr_t window, std::uintptr_t ancestor) {
    return window_system().is_within(window, ancestor);
}

FocusHandoffResult give_window_focus(std::uintptr_t window) {
    return window_system().give_focus(window);
}

}  // namespace velmora::platform
