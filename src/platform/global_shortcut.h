#pragma once

// A key combination that reaches this program whichever application has the keyboard focus.
//
// Contract:
// - register_shortcut() takes a key sequence in Qt's portable text form ("Ctrl+Alt+Space",
//   "Meta+F9"): zero or more of Ctrl, Alt, Shift, Meta and exactly one other key. It replaces the
//   combination registered before, whose grab is released first; when it throws, nothing is
//   registered any more.
// - `pressed` runs once when the combination goes down, `released` once when its key comes up
//   again (whatever happened to the modifiers meanwhile). A key held down gives no further
//   presses and no releases until it really comes up, so a hold-to-talk mode sees one clean
//   press...release pair. Both run on the GUI thread, from Qt's event loop, never from inside
//   register_shortcut() itself.
// - Holding the combination never keeps this program's own chords (text_input()'s copy and
//   paste) from the focused application, and such a chord is neither a press nor a release.
// - unregister() releases the grab; nothing runs afterwards. It never throws.
// - probe() says whether register_shortcut() would succeed for `sequence` now, without keeping
//   anything; the combination this object has registered counts as free.
// - Implementations report failures by throwing the errors below; they never log.
//
// On Linux the implementation is X11's passive key grab on the root window. A desktop without an
// X11 session (Wayland) reports ShortcutUnavailable; its desktop portal's global shortcuts can
// stand behind the same interface later.

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace velmora::platform {

class ShortcutError : public base::Error {
  public:
    using base::Error::Error;
};

// Another application holds the combination already (X11: the grab failed with BadAccess).
class ShortcutConflict : public ShortcutError {
  public:
    using ShortcutError::ShortcutError;
};

// This session offers no global shortcuts at all (no X11 display, a Wayland session).
class ShortcutUnavailable : public ShortcutError {
  public:
    using ShortcutError::ShortcutError;
};

// The text names no combination this system can grab (empty, unknown key, no key besides the
// modifiers, a key missing from the keyboard map).
class ShortcutInvalid : public ShortcutError {
  public:
    using ShortcutError::ShortcutError;
};

struct ShortcutCallbacks {
    std::function<void()> pressed;
    std::function<void()> released;
};

class GlobalShortcut {
  public:
    GlobalShortcut() = default;
    GlobalShortcut(const GlobalShortcut&) = delete;
    GlobalShortcut& operator=(const GlobalShortcut&) = delete;
    virtual ~GlobalShortcut() = default;

    // Whether this session can have global shortcuts at all.
    virtual bool available() = 0;
    virtual void register_shortcut(const std::string& sequence, ShortcutCallbacks callbacks) = 0;
    virtual void unregister() = 0;
    virtual void probe(const std::string& sequence) = 0;
};

// The system's global shortcut; tests install a fake with set_global_shortcut().
GlobalShortcut& global_shortcut();
// Replaces it (nullptr restores the system's). The caller keeps ownership.
void set_global_shortcut(GlobalShortcut* replacement);

// A new, independent instance of the system's implementation (its own connection to the window
// system, opened on first use): for tests that need two clients.
std::unique_ptr<GlobalShortcut> make_system_global_shortcut();

}  // namespace velmora::platform
