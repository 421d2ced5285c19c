#pragma once

// The clipboard and synthetic keyboard shortcuts of the host system. On Linux/X11 the clipboard
// is Qt's and the shortcuts are XTest key events with Control; on macOS (not built here) they are
// the pasteboard and CGEvent with Command. Implementations report failures by throwing; they
// never log.

#include <stdexcept>
#include <string>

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

class TextInput {
  public:
    virtual ~TextInput() = default;
    // The clipboard's plain text; empty when it holds no text.
    virtual std::string read_clipboard_text() = 0;
    virtual void write_clipboard_text(const std::string& text) = 0;
    // Presses the platform's shortcut modifier, presses and releases `letter` (lower case, 'c' or
    // 'v'), and releases the modifier, as one chord to the focused application.
    virtual void send_shortcut(char letter) = 0;
};

// The system's text input; tests install a fake with set_text_input().
TextInput& text_input();
// Replaces the text input (nullptr restores the system's). The caller keeps ownership.
void set_text_input(TextInput* replacement);

}  // namespace velmora::platform
