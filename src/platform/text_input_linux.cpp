// The X11 text input: Qt's clipboard for the text, XTest for the chords.
//
// The chords go through a connection of our own rather than Qt's: Qt's xcb connection has no
// Xlib side we could hand to XTest, and a separate connection keeps the fake key events out of
// Qt's event stream. The clipboard must stay Qt's, because on X11 the owner of the selection
// serves its content on request; Qt answers those requests from its event loop, which is why
// the callers keep that loop running while the focused application fetches a paste.

#include "platform/text_input.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QString>

// Xlib after Qt: its macros (None, Bool, KeyPress, ...) would break Qt's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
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

class X11TextInput : public TextInput {
  public:
    std::string read_clipboard_text() override {
        return clipboard().text(QClipboard::Clipboard).toStdString();
    }

    void write_clipboard_text(const std::string& text) override {
        clipboard().setText(QString::fromStdString(text), QClipboard::Clipboard);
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
        const bool sent = XTestFakeKeyEvent(display, modifier, True, CurrentTime) != 0 &&
                          XTestFakeKeyEvent(display, key, True, CurrentTime) != 0 &&
                          XTestFakeKeyEvent(display, key, False, CurrentTime) != 0 &&
                          XTestFakeKeyEvent(display, modifier, False, CurrentTime) != 0;
        // Even a partial chord is flushed, so that no key is left held down.
        XFlush(display);
        if (!sent) throw KeyboardError("the X server did not take the synthetic key events");
        // Wait until the server has the events: the callers' wait for the focused application
        // starts from here.
        XSync(display, False);
    }

  private:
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
