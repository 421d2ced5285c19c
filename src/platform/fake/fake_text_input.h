#pragma once

// A scripted clipboard and keyboard for tests of the logic above the seam: it records every
// chord and clipboard write, and can play a focused application that copies a selection or takes
// a paste, or a clipboard or keyboard that fails.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/text_input.h"

namespace velmora::platform {

class FakeTextInput : public TextInput {
  public:
    std::string clipboard;
    // What the focused application has selected; a copy chord puts it on the clipboard.
    std::optional<std::string> selection;
    // What the focused application received through paste chords.
    std::vector<std::string> pasted;
    std::vector<char> chords;
    std::vector<std::string> writes;
    bool fail_reads = false;
    bool fail_writes = false;
    bool fail_chords = false;

    std::string read_clipboard_text() override {
        if (fail_reads) throw ClipboardError("clipboard unavailable");
        return clipboard;
    }
    void write_clipboard_text(const std::string& text) override {
        if (fail_writes) throw ClipboardError("clipboard is read-only");
        writes.push_back(text);
        clipboard = text;
    }
    void send_shortcut(char letter) override {
        if (fail_chords) throw KeyboardError("no keyboard");
        chords.push_back(letter);
        if (letter == 'c' && selection) clipboard = *selection;
        if (letter == 'v') pasted.push_back(clipboard);
    }
};

}  // namespace velmora::platform
