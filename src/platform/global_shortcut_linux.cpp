// The X11 global shortcut: a passive key grab on the root window.
//
// The grab lives on a connection of its own rather than Qt's: Qt's xcb connection has no Xlib
// side, and its event stream would hand the grabbed keys to whichever of our windows Qt thinks
// they are for. The connection's socket is watched from Qt's loop, so the callbacks run on the
// GUI thread like any other event.
//
// X11 matches a grab's modifiers exactly, so Caps Lock, Num Lock or Scroll Lock being on would
// make the combination pass through to the focused application: every variant with those locks
// is grabbed as well. A grab held by another client fails asynchronously with BadAccess, which an
// error handler catches around a round trip.
//
// While the key is held the passive grab holds the whole keyboard, and a paste chord this program
// sends then (an answer typed in the middle of hold to talk) would come back to the grab. So the
// shortcut lends the keyboard out for a chord's length (x11_keyboard_lender.h) and grabs it again
// afterwards, that grab ending when the key comes up as the passive one would have. If another
// client took the keyboard in between, the key is watched by polling until it comes up.

#include <QGuiApplication>
#include <QKeySequence>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "platform/global_shortcut.h"
#include "platform/x11_keyboard_lender.h"

// Xlib after Qt: its macros (None, Bool, KeyPress, ...) would break Qt's headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace velmora::platform {
namespace {

struct Combination {
    KeySym keysym = 0;
    unsigned int modifiers = 0;
};

std::optional<KeySym> keysym_for(int key) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return XK_a + (key - Qt::Key_A);
    // The rest of printable ASCII: Qt's key codes and X's keysyms are the characters themselves.
    if (key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde) return static_cast<KeySym>(key);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35) return XK_F1 + (key - Qt::Key_F1);
    static constexpr std::array<std::pair<int, KeySym>, 18> named{{
        {Qt::Key_Escape, XK_Escape},
        {Qt::Key_Tab, XK_Tab},
        {Qt::Key_Backspace, XK_BackSpace},
        {Qt::Key_Return, XK_Return},
        {Qt::Key_Enter, XK_KP_Enter},
        {Qt::Key_Insert, XK_Insert},
        {Qt::Key_Delete, XK_Delete},
        {Qt::Key_Pause, XK_Pause},
        {Qt::Key_Print, XK_Print},
        {Qt::Key_Home, XK_Home},
        {Qt::Key_End, XK_End},
        {Qt::Key_Left, XK_Left},
        {Qt::Key_Up, XK_Up},
        {Qt::Key_Right, XK_Right},
        {Qt::Key_Down, XK_Down},
        {Qt::Key_PageUp, XK_Page_Up},
        {Qt::Key_PageDown, XK_Page_Down},
        {Qt::Key_Menu, XK_Menu},
    }};
    for (const auto& [qt_key, keysym] : named) {
        if (qt_key == key) return keysym;
    }
    return std::nullopt;
}

Combination parse(const std::string& sequence) {
    const QString text = QString::fromStdString(sequence).trimmed();
    if (text.isEmpty()) throw ShortcutInvalid("no key combination given");
    const QKeySequence keys = QKeySequence::fromString(text, QKeySequence::PortableText);
    if (keys.count() != 1) {
        throw ShortcutInvalid("'" + sequence + "' is not a single key combination");
    }
    const QKeyCombination combination = keys[0];
    const int key = combination.key();
    const auto keysym = keysym_for(key);
    if (!keysym) throw ShortcutInvalid("'" + sequence + "' names no key that can be grabbed");
    const Qt::KeyboardModifiers qt_modifiers = combination.keyboardModifiers();
    unsigned int modifiers = 0;
    if (qt_modifiers & Qt::ShiftModifier) modifiers |= ShiftMask;
    if (qt_modifiers & Qt::ControlModifier) modifiers |= ControlMask;
    if (qt_modifiers & Qt::AltModifier) modifiers |= Mod1Mask;
    if (qt_modifiers & Qt::MetaModifier) modifiers |= Mod4Mask;
    return {*keysym, modifiers};
}

// The error handler is process-wide: it is installed only around our own grab requests, picks
// out the errors of our connection and hands every other one to the handler it replaced.
struct GrabErrors {
    Display* display = nullptr;
    XErrorHandler previous = nullptr;
    bool access_denied = false;
    int other_error = 0;
};
GrabErrors* current_trap = nullptr;

int trap_error(Display* display, XErrorEvent* error) {
    if (current_trap != nullptr && display == current_trap->display) {
        if (error->error_code == BadAccess) {
            current_trap->access_denied = true;
        } else if (current_trap->other_error == 0) {
            current_trap->other_error = error->error_code;
        }
        return 0;
    }
    if (current_trap != nullptr && current_trap->previous != nullptr) {
        return current_trap->previous(display, error);
    }
    return 0;
}

// Installs the trap for one batch of requests; finish() makes the round trip that brings every
// error of the batch back before the trap goes.
class ErrorTrap {
  public:
    explicit ErrorTrap(Display* display) {
        _errors.display = display;
        current_trap = &_errors;
        _errors.previous = XSetErrorHandler(trap_error);
    }
    ~ErrorTrap() { restore(); }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    const GrabErrors& finish() {
        XSync(_errors.display, False);
        restore();
        return _errors;
    }

  private:
    void restore() {
        if (current_trap != &_errors) return;
        XSetErrorHandler(_errors.previous);
        current_trap = nullptr;
    }
    GrabErrors _errors;
};

// How often a held key is looked at when no grab of ours reports its release.
constexpr std::chrono::milliseconds HELD_KEY_POLL{50};

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

class X11GlobalShortcut : public GlobalShortcut, private x11::KeyboardLender {
  public:
    ~X11GlobalShortcut() override { unregister(); }

    bool available() override {
        try {
            connection();
            return true;
        } catch (const ShortcutUnavailable&) {
            return false;
        }
    }

    void register_shortcut(const std::string& sequence, ShortcutCallbacks callbacks) override {
        // Whatever follows, the old combination is let go first.
        unregister();
        const Combination wanted = parse(sequence);
        Display* display = connection();
        const KeyCode keycode = keycode_for(display, wanted, sequence);
        grab(display, keycode, wanted.modifiers, sequence);
        _keycode = keycode;
        _modifiers = wanted.modifiers;
        _callbacks = std::move(callbacks);
        // The round trip may have read events into Xlib's queue, where the socket shows nothing.
        QTimer::singleShot(0, _notifier.get(), [this] { read_events(); });
    }

    void unregister() override {
        _callbacks = {};
        end_hold();
        if (_keycode == 0 || !_display) return;
        ungrab(_display.get(), _keycode, _modifiers);
        // A round trip, not a flush: once this returns the combination is free for any other
        // client, whose requests the server may otherwise handle before ours.
        XSync(_display.get(), False);
        _keycode = 0;
        _modifiers = 0;
    }

    void probe(const std::string& sequence) override {
        const Combination wanted = parse(sequence);
        Display* display = connection();
        const KeyCode keycode = keycode_for(display, wanted, sequence);
        if (keycode == _keycode && wanted.modifiers == _modifiers) return;
        grab(display, keycode, wanted.modifiers, sequence);
        ungrab(display, keycode, wanted.modifiers);
        XSync(display, False);
    }

  private:
    Display* connection() {
        if (_display) return _display.get();
        const char* session = std::getenv("XDG_SESSION_TYPE");
        if (session != nullptr && std::strcmp(session, "wayland") == 0) {
            throw ShortcutUnavailable("the desktop session is Wayland, not X11");
        }
        if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
            throw ShortcutUnavailable("the application runs on Wayland, not X11");
        }
        std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
        if (!display) {
            const char* name = XDisplayName(nullptr);
            throw ShortcutUnavailable(std::string("cannot open the X display '") +
                                      (name != nullptr ? name : "") + "'");
        }
        // Without this a held key repeats as release+press pairs, and holding to talk would
        // stop and start dictation many times a second.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(display.get(), True, &supported);
        _lock_masks = lock_masks(display.get());
        _notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(display.get()),
                                                      QSocketNotifier::Read);
        QObject::connect(_notifier.get(), &QSocketNotifier::activated, _notifier.get(),
                         [this] { read_events(); });
        _poll = std::make_unique<QTimer>();
        _poll->setInterval(HELD_KEY_POLL);
        QObject::connect(_poll.get(), &QTimer::timeout, _poll.get(), [this] { watch_held_key(); });
        _root = DefaultRootWindow(display.get());
        _display = std::move(display);
        return _display.get();
    }

    static KeyCode keycode_for(Display* display, const Combination& wanted,
                               const std::string& sequence) {
        const KeyCode keycode = XKeysymToKeycode(display, wanted.keysym);
        if (keycode == 0) {
            throw ShortcutInvalid("the keyboard map has no key for '" + sequence + "'");
        }
        return keycode;
    }

    // The lock modifiers' masks: Caps Lock is always Lock; Num Lock and Scroll Lock sit on
    // whichever ModN the keyboard map puts them.
    static std::array<unsigned int, 3> lock_masks(Display* display) {
        std::array<unsigned int, 3> masks{LockMask, 0, 0};
        XModifierKeymap* map = XGetModifierMapping(display);
        if (map == nullptr) return masks;
        const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
        const KeyCode scroll_lock = XKeysymToKeycode(display, XK_Scroll_Lock);
        for (int modifier = 0; modifier < 8; ++modifier) {
            for (int k = 0; k < map->max_keypermod; ++k) {
                const KeyCode code = map->modifiermap[modifier * map->max_keypermod + k];
                if (code == 0) continue;
                if (code == num_lock) masks[1] = 1U << modifier;
                if (code == scroll_lock) masks[2] = 1U << modifier;
            }
        }
        XFreeModifiermap(map);
        return masks;
    }

    // Every combination of the lock masks, the plain one first.
    std::array<unsigned int, 8> lock_variants() const {
        std::array<unsigned int, 8> variants{};
        for (unsigned int bits = 0; bits < 8; ++bits) {
            unsigned int mask = 0;
            for (unsigned int i = 0; i < 3; ++i) {
                if ((bits & (1U << i)) != 0) mask |= _lock_masks[i];
            }
            variants[bits] = mask;
        }
        return variants;
    }

    void grab(Display* display, KeyCode keycode, unsigned int modifiers,
              const std::string& sequence) {
        ErrorTrap trap(display);
        for (const unsigned int locks : lock_variants()) {
            XGrabKey(display, keycode, modifiers | locks, _root, False, GrabModeAsync,
                     GrabModeAsync);
        }
        const GrabErrors& errors = trap.finish();
        if (!errors.access_denied && errors.other_error == 0) return;
        // The variants that did succeed are ours: none may stay behind.
        ungrab(display, keycode, modifiers);
        XSync(display, False);
        if (errors.access_denied) {
            throw ShortcutConflict(sequence + " is taken by another application");
        }
        throw ShortcutError("the X server refused the grab of " + sequence + " (error code " +
                            std::to_string(errors.other_error) + ")");
    }

    void ungrab(Display* display, KeyCode keycode, unsigned int modifiers) {
        for (const unsigned int locks : lock_variants()) {
            XUngrabKey(display, keycode, modifiers | locks, _root);
        }
    }

    void read_events() {
        if (!_display) return;
        Display* display = _display.get();
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != KeyPress && event.type != KeyRelease) continue;
            if (_keycode == 0 || event.xkey.keycode != _keycode) continue;
            if (event.type == KeyPress) {
                // A repeat of the held key (detectable auto-repeat sends presses only).
                if (_held) continue;
                _held = true;
                ++_holds;
                x11::current_lender = this;
                // A copy: the callback may register anew, replacing what it came from.
                if (auto pressed = _callbacks.pressed) pressed();
            } else {
                let_go();
            }
        }
    }

    void lend() override {
        if (!_held || !_display) return;
        Display* display = _display.get();
        XKeyboardState state;
        XGetKeyboardControl(display, &state);
        _repeat_was_on = (state.auto_repeats[_keycode / 8] & (1 << (_keycode % 8))) != 0;
        if (_repeat_was_on) set_repeat(display, AutoRepeatModeOff);
        XUngrabKeyboard(display, CurrentTime);
        // Once this returns, the server hands key events sent from any connection elsewhere.
        XSync(display, False);
        _lent = true;
    }

    void take_back() override {
        if (!_lent) return;
        _lent = false;
        Display* display = _display.get();
        _grabbed_back = XGrabKeyboard(display, _root, False, GrabModeAsync, GrabModeAsync,
                                      CurrentTime) == GrabSuccess;
        if (_repeat_was_on) set_repeat(display, AutoRepeatModeOn);
        XSync(display, False);
        watch_held_key();
    }

    void set_repeat(Display* display, int mode) const {
        XKeyboardControl control{};
        control.key = _keycode;
        control.auto_repeat_mode = mode;
        XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &control);
    }

    // After a loan: whether the key is still down. Its release may have gone to another window
    // meanwhile, and without a grab of ours every later one does.
    void watch_held_key() {
        if (!_held || !_display) return;
        char keys[32] = {};
        XQueryKeymap(_display.get(), keys);
        if ((keys[_keycode / 8] & (1 << (_keycode % 8))) != 0) {
            if (!_grabbed_back) _poll->start();
            return;
        }
        _poll->stop();
        // From the loop, as every callback: a loan ends inside whatever sent the chord. Only this
        // hold: the key may have been pressed anew by then.
        QTimer::singleShot(0, _notifier.get(), [this, hold = _holds] {
            if (hold == _holds) let_go();
        });
    }

    void let_go() {
        if (!_held) return;
        end_hold();
        if (auto released = _callbacks.released) released();
    }

    void end_hold() {
        _held = false;
        if (x11::current_lender == this) x11::current_lender = nullptr;
        if (_poll) _poll->stop();
        if (_grabbed_back) {
            XUngrabKeyboard(_display.get(), CurrentTime);
            XFlush(_display.get());
            _grabbed_back = false;
        }
    }

    std::unique_ptr<Display, DisplayCloser> _display;
    // Declared after the display: destroyed first, before its socket closes.
    std::unique_ptr<QSocketNotifier> _notifier;
    std::unique_ptr<QTimer> _poll;  // watches the held key while no grab of ours does
    Window _root = 0;
    std::array<unsigned int, 3> _lock_masks{};
    KeyCode _keycode = 0;  // 0: nothing registered
    unsigned int _modifiers = 0;
    bool _held = false;
    unsigned long _holds = 0;    // presses so far, to tell one hold from the next
    bool _lent = false;          // the keyboard is lent out for a chord
    bool _grabbed_back = false;  // a grab of the whole keyboard, ours to end at the release
    bool _repeat_was_on = false;
    ShortcutCallbacks _callbacks;
};

GlobalShortcut* override_shortcut = nullptr;

}  // namespace

GlobalShortcut& global_shortcut() {
    if (override_shortcut != nullptr) return *override_shortcut;
    static auto* system_shortcut = new X11GlobalShortcut();
    return *system_shortcut;
}

void set_global_shortcut(GlobalShortcut* replacement) {
    override_shortcut = replacement;
}

std::unique_ptr<GlobalShortcut> make_system_global_shortcut() {
    return std::make_unique<X11GlobalShortcut>();
}

}  // namespace velmora::platform
