// The X11 text input: Qt's clipboard for the text, XTest for the chords.
//
// The chords go through a connection of our own rather than Qt's: Qt's xcb connection has no
// Xlib side we could hand to XTest, and a separate connection keeps the fake key events out of
// Qt's event stream. The clipboard must stay Qt's, because on X11 the owner of the selection
// serves its content on request; Qt answers those requests from its event loop, which is why
// the callers keep that loop running while the focused application fetches a paste.
//
// Changes of the clipboard are watched on yet another connection, through XFixes: the X server
// reports every change of the selection's owner there, and a round trip on that connection
// brings in every change made before it. Qt's own view (ownsClipboard(), dataChanged) lags
// behind until its event loop has handled the server's events, which is too late for a check
// made right before writing the clipboard back.
//
// The user may still hold modifier keys when a chord goes out (the dictation shortcut's, in hold
// to talk), and the server would add them to it: Control+V with Shift held reaches the focused
// application as Control+Shift+V, which pastes nothing. So the held modifier keys are let go
// (XTest key releases) right before the chord and pressed again right after it, in one batch.
// Measured on the X server: a release sent through XTest takes effect on a key held on the
// physical keyboard, a device of its own, and the press sent back makes the key down again for
// as long as the user holds it; the user's own release later lets it go. But the XTest device
// keeps its own record of which keys it holds, and after that physical release it still counts
// the key as down and drops its next press of that modifier. Hence every key this program is
// about to press (the chord's own, those pressed back before) is released first whenever the
// server shows it up: that release clears the stale record and reaches no application.

#include "platform/text_input.h"
#include "platform/x11_keyboard_lender.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <array>
#include <vector>

// Xlib after Qt: its macros (None, Bool, KeyPress, ...) would break Qt's headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

namespace velmora::platform {
namespace {

QClipboard& clipboard() {
    // QGuiApplication::clipboard() without a GUI application object crashes rather than fails.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        throw ClipboardError("the clipboard needs a QGuiApplication, and there is none");
    }
    QClipboard* board = QGuiApplication::clipboard();
    if (board == nullptr) throw ClipboardError("the window system offers no clipboard");
    return *board;
}

// The mark clipboard managers on X11 look for before recording an entry.
constexpr const char* TRANSIENT_HINT_FORMAT = "x-kde-passwordManagerHint";
constexpr const char* TRANSIENT_HINT_VALUE = "secret";

// Formats Qt offers on reading without the owner having offered them: its decoded image, made
// from any image format it can read. Written back it would be taken for a format of our own.
bool derived_by_qt(const QString& format) {
    return format == QLatin1String("application/x-qt-image");
}

QByteArray bytes_of(const std::string& bytes) {
    return {bytes.data(), static_cast<qsizetype>(bytes.size())};
}

// The keyboard's key states as XQueryKeymap gives them: one bit per key code.
using KeyStates = std::array<char, 32>;

KeyStates key_states(Display* display) {
    KeyStates states{};
    XQueryKeymap(display, states.data());
    return states;
}

bool is_down(const KeyStates& states, KeyCode code) {
    return (static_cast<unsigned char>(states[code / 8]) & (1U << (code % 8))) != 0;
}

// A key whose press toggles a lock: pressed back, it would turn the lock off (or on).
bool toggles_a_lock(Display* display, KeyCode code) {
    switch (XkbKeycodeToKeysym(display, code, 0, 0)) {
        case XK_Caps_Lock:
        case XK_Shift_Lock:
        case XK_Num_Lock:
        case XK_Scroll_Lock:
        case XK_ISO_Lock:
        case XK_ISO_Level3_Lock:
        case XK_ISO_Level5_Lock:
        case XK_ISO_Group_Lock:
            return true;
        default:
            return false;
    }
}

// The keys of the modifier map that are down in `states`, locks left out: pressed back, a lock
// key would toggle its lock, and a lock leaves Control+V a paste.
std::vector<KeyCode> held_modifier_keys(Display* display, const KeyStates& states) {
    XModifierKeymap* map = XGetModifierMapping(display);
    if (map == nullptr) throw KeyboardError("the X server gave no modifier map");
    std::vector<KeyCode> held;
    for (int modifier = 0; modifier < 8; ++modifier) {
        if (modifier == LockMapIndex) continue;
        for (int k = 0; k < map->max_keypermod; ++k) {
            const KeyCode code = map->modifiermap[modifier * map->max_keypermod + k];
            if (code == 0 || !is_down(states, code) || toggles_a_lock(display, code)) continue;
            if (std::find(held.begin(), held.end(), code) == held.end()) held.push_back(code);
        }
    }
    XFreeModifiermap(map);
    return held;
}

std::string key_names(Display* display, const std::vector<KeyCode>& codes) {
    std::string names;
    for (const KeyCode code : codes) {
        const char* name = XKeysymToString(XkbKeycodeToKeysym(display, code, 0, 0));
        if (!names.empty()) names += ", ";
        names += name != nullptr ? name : "key " + std::to_string(code);
    }
    return names;
}

class X11TextInput : public TextInput {
  public:
    std::string read_clipboard_text() override {
        return clipboard().text(QClipboard::Clipboard).toStdString();
    }

    void write_clipboard_text(const std::string& text) override {
        clipboard().setText(QString::fromStdString(text), QClipboard::Clipboard);
    }

    ClipboardContent read_clipboard() override {
        ClipboardContent content;
        const QMimeData* data = clipboard().mimeData(QClipboard::Clipboard);
        if (data == nullptr) return content;
        for (const QString& format : data->formats()) {
            if (derived_by_qt(format)) continue;
            const QByteArray bytes = data->data(format);
            content.formats.emplace_back(format.toStdString(),
                                         std::string(bytes.constData(), bytes.size()));
        }
        return content;
    }

    void write_clipboard(const ClipboardContent& content) override {
        QClipboard& board = clipboard();
        if (content.empty()) {
            empty(board);
            return;
        }
        auto* data = new QMimeData();  // the clipboard takes it over
        for (const auto& [format, bytes] : content.formats) {
            data->setData(QString::fromStdString(format), bytes_of(bytes));
        }
        set(board, data);
    }

    void write_transient_text(const std::string& text) override {
        auto* data = new QMimeData();  // the clipboard takes it over
        data->setText(QString::fromStdString(text));
        data->setData(QString::fromLatin1(TRANSIENT_HINT_FORMAT), QByteArray(TRANSIENT_HINT_VALUE));
        set(clipboard(), data);
    }

    ClipboardStamp clipboard_stamp() override {
        Display* display = watch();
        // The reply to the round trip comes after every event the server sent before it.
        XSync(display, False);
        while (XEventsQueued(display, QueuedAlready) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == _fixes_event_base + XFixesSelectionNotify) {
                ++_changes;
                _change_time =
                    reinterpret_cast<XFixesSelectionNotifyEvent*>(&event)->selection_timestamp;
            }
        }
        return {_changes};
    }

    void send_shortcut(char letter) override {
        if (letter < 'a' || letter > 'z') {
            throw KeyboardError(std::string("no shortcut for the key '") + letter + "'");
        }
        Display* display = connection();
        // Latin letters' keysyms are their ASCII codes.
        const KeyCode modifier = XKeysymToKeycode(display, XK_Control_L);
        const KeyCode key = XKeysymToKeycode(display, static_cast<KeySym>(letter));
        if (modifier == 0 || key == 0) {
            throw KeyboardError(std::string("the keyboard map has no key for Control+") + letter);
        }

        // Our own shortcut may hold the keyboard (its key still down): lent out, the chord goes to
        // the focused application instead.
        const x11::KeyboardLoan loan;
        const KeyStates before = key_states(display);
        const std::vector<KeyCode> held = held_modifier_keys(display, before);
        std::vector<KeyCode> to_press = _pressed_back;
        to_press.insert(to_press.end(), {modifier, key});
        bool sent = true;
        for (const KeyCode code : to_press) {
            if (!is_down(before, code)) sent &= fake(display, code, false);
        }
        for (const KeyCode code : held) sent &= fake(display, code, false);
        XSync(display, False);
        // The releases must have let go of every modifier, or the chord would still be another.
        const std::vector<KeyCode> still_held = held_modifier_keys(display, key_states(display));
        if (!sent || !still_held.empty()) {
            press_back(display, held);
            throw KeyboardError(
                sent ? "modifier keys held down could not be let go for the chord: " +
                           key_names(display, still_held)
                     : std::string("the X server did not take the synthetic key events"));
        }

        sent = fake(display, modifier, true) && fake(display, key, true) &&
               fake(display, key, false) && fake(display, modifier, false);
        // Even a partial chord is followed by the keys the user holds, so that their state is
        // theirs again and no key of ours is left down.
        press_back(display, held);
        if (!sent) throw KeyboardError("the X server did not take the synthetic key events");
    }

  private:
    static bool fake(Display* display, KeyCode code, bool down) {
        return XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime) != 0;
    }

    // Presses `keys` again and waits until the server has every event sent so far: the callers'
    // wait for the focused application starts from here.
    void press_back(Display* display, const std::vector<KeyCode>& keys) {
        bool sent = true;
        for (const KeyCode code : keys) sent &= fake(display, code, true);
        XSync(display, False);
        // Kept only while it matters: a key the user has let go meanwhile is released again
        // before any later press of it.
        _pressed_back = keys;
        if (!sent) throw KeyboardError("the X server did not take the synthetic key events");
    }

    // Qt takes the clipboard with the time of the last event it handled, and the server refuses
    // a time older than the clipboard's last change, which Qt only warns about. Asking Qt for the
    // content afterwards asks the server who holds the clipboard, so a refusal shows.
    static void set(QClipboard& board, QMimeData* data) {
        board.setMimeData(data, QClipboard::Clipboard);
        if (board.mimeData(QClipboard::Clipboard) != data) {
            throw ClipboardError(
                "the window system refused this program the clipboard (it changed later than "
                "the program's last event)");
        }
    }

    void empty(QClipboard& board) {
        // Qt drops only a content of its own: when another application holds the clipboard,
        // clear() leaves it there. The server then empties it for whoever holds it.
        board.clear(QClipboard::Clipboard);
        Display* display = watch();
        const Atom selection = XInternAtom(display, "CLIPBOARD", False);
        if (XGetSelectionOwner(display, selection) == None) return;
        // With the time of the last change, not the present: a later time would make the server
        // refuse Qt's next write, made with the time of Qt's last event.
        clipboard_stamp();
        XSetSelectionOwner(display, selection, None, _change_time);
        XSync(display, False);
        if (XGetSelectionOwner(display, selection) != None) {
            throw ClipboardError("the window system did not empty the clipboard");
        }
    }

    // The connection that hears of every change of the clipboard's owner, opened on the first
    // stamp: stamps only compare with later ones, so changes before it need not be counted.
    Display* watch() {
        if (_watch != nullptr) return _watch;
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) {
            const char* name = XDisplayName(nullptr);
            throw ClipboardError(std::string("cannot open the X display '") +
                                 (name != nullptr ? name : "") + "' to watch the clipboard");
        }
        int error_base = 0;
        if (XFixesQueryExtension(display, &_fixes_event_base, &error_base) == 0) {
            XCloseDisplay(display);
            throw ClipboardError("the X server has no XFIXES extension to watch the clipboard");
        }
        XFixesSelectSelectionInput(
            display, DefaultRootWindow(display), XInternAtom(display, "CLIPBOARD", False),
            XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                XFixesSelectionClientCloseNotifyMask);
        _watch = display;
        return _watch;
    }

    Display* connection() {
        if (_display != nullptr) return _display;
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) {
            const char* name = XDisplayName(nullptr);
            throw KeyboardError(std::string("cannot open the X display '") +
                                (name != nullptr ? name : "") + "'");
        }
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        if (XTestQueryExtension(display, &event_base, &error_base, &major, &minor) == 0) {
            XCloseDisplay(display);
            throw KeyboardError("the X server has no XTEST extension");
        }
        _display = display;
        return _display;
    }

    // Opened on the first chord and kept for the life of the process (closing it at exit could
    // only fail, if the server went first).
    Display* _display = nullptr;
    Display* _watch = nullptr;  // kept like _display
    // The user's modifier keys this program pressed again after its last chord.
    std::vector<KeyCode> _pressed_back;
    int _fixes_event_base = 0;
    std::uint64_t _changes = 0;
    Time _change_time = CurrentTime;  // of the last change seen; none yet: the present
};

TextInput* override_input = nullptr;

}  // namespace

TextInput& text_input() {
    if (override_input != nullptr) return *override_input;
    static auto* system_input = new X11TextInput();
    return *system_input;
}

void set_text_input(TextInput* replacement) {
    override_input = replacement;
}

}  // namespace velmora::platform
