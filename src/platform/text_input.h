#pragma once

// The clipboard and synthetic keyboard shortcuts of the host system. On Linux/X11 the clipboard
// is Qt's and the shortcuts are XTest key events with Control; on macOS (not built here) they are
// the pasteboard and CGEvent with Command. Implementations report failures by throwing; they
// never log.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora::platform {

// The clipboard facility itself failed (as opposed to anything else going wrong around it).
class ClipboardError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Sending a key chord failed (no display, no XTest extension, ...).
class KeyboardError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Everything the clipboard held at one moment: each format it was offered in (a MIME type such
// as "text/html" or "image/png") with its bytes, in the owner's order. No formats: the clipboard
// was empty. Formats the platform derives from others by itself (Qt's decoded image, say) are
// left out, so that writing the content back offers exactly what the owner offered.
struct ClipboardContent {
    std::vector<std::pair<std::string, std::string>> formats;

    bool empty() const { return formats.empty(); }
    bool operator==(const ClipboardContent&) const = default;
};

// Tells clipboard contents apart over time: two stamps are equal only if no application, this
// one included, put anything on the clipboard or emptied it between them. Only stamps from the
// same TextInput compare.
struct ClipboardStamp {
    std::uint64_t changes = 0;

    bool operator==(const ClipboardStamp&) const = default;
};

class TextInput {
  public:
    virtual ~TextInput() = default;
    // The clipboard's plain text; empty when it holds no text.
    virtual std::string read_clipboard_text() = 0;
    virtual void write_clipboard_text(const std::string& text) = 0;
    // Everything on the clipboard now, every format with its bytes (each one fetched from the
    // owning application when that is another process).
    virtual ClipboardContent read_clipboard() = 0;
    // Makes `content` the clipboard, owned by this process, in all its formats; empty content
    // leaves the clipboard empty (no owner) rather than holding an empty text.
    virtual void write_clipboard(const ClipboardContent& content) = 0;
    // Puts `text` on the clipboard marked as passing through, so that clipboard managers that
    // honour the platform's mark keep it out of their history. On X11 the mark is the extra
    // format "x-kde-passwordManagerHint" holding "secret".
    virtual void write_transient_text(const std::string& text) = 0;
    // The clipboard's current stamp. Cheap: it asks the window system, never the owner.
    virtual ClipboardStamp clipboard_stamp() = 0;
    // Presses the platform's shortcut modifier, presses and releases `letter` (lower case, 'c' or
    // 'v'), and releases the modifier, as one chord to the focused application.
    // The chord is exactly that one even while the user holds other modifier keys (the dictation
    // shortcut's, say, in hold to talk): those keys are let go just before the chord and pressed
    // again just after it, so the user still holds them afterwards as before. This is done at
    // once rather than by waiting for the user to let go, which in hold to talk would hold the
    // text back for as long as the user dictates. Lock keys (Caps Lock, Num Lock) are left alone.
    // Throws KeyboardError, with no chord sent, when the held keys could not be let go.
    virtual void send_shortcut(char letter) = 0;
};

// The system's text input; tests install a fake with set_text_input().
TextInput& text_input();
// Replaces the text input (nullptr restores the system's). The caller keeps ownership.
void set_text_input(TextInput* replacement);

}  // namespace velmora::platform
