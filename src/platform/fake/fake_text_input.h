#pragma once

// A scripted clipboard and keyboard for tests of the logic above the seam: it records every
// chord and clipboard write, and can play a focused application that copies a selection or takes
// a paste, or a clipboard or keyboard that fails.
//
// The clipboard is its plain text plus any other formats. The whole-content operations go through
// read_clipboard_text() and write_clipboard_text(), so a subclass that scripts faults or watches
// those two sees every read and write, whichever operation made it.

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/text_input.h"

namespace velmora::platform {

class FakeTextInput : public TextInput {
  public:
    std::string clipboard;
    // The clipboard's formats besides its plain text, in order; any write of text replaces them.
    std::vector<std::pair<std::string, std::string>> other_formats;
    // Whether the clipboard holds a text written with write_transient_text().
    bool transient = false;
    // What the focused application has selected; a copy chord puts it on the clipboard.
    std::optional<std::string> selection;
    // What the focused application received through paste chords, and whether each paste was of
    // a transient text.
    std::vector<std::string> pasted;
    std::vector<bool> pasted_transient;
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
        replace_content(text);
    }
    ClipboardContent read_clipboard() override {
        ClipboardContent content;
        const std::string text = read_clipboard_text();
        if (!text.empty()) content.formats.emplace_back(PLAIN_TEXT, text);
        content.formats.insert(content.formats.end(), other_formats.begin(), other_formats.end());
        return content;
    }
    void write_clipboard(const ClipboardContent& content) override {
        std::string text;
        std::vector<std::pair<std::string, std::string>> others;
        for (const auto& format : content.formats) {
            if (format.first == PLAIN_TEXT) {
                text = format.second;
            } else {
                others.push_back(format);
            }
        }
        write_clipboard_text(text);
        other_formats = std::move(others);
    }
    void write_transient_text(const std::string& text) override {
        write_clipboard_text(text);
        transient = true;
    }
    ClipboardStamp clipboard_stamp() override {
        if (fail_reads) throw ClipboardError("clipboard unavailable");
        return {changes};
    }
    void send_shortcut(char letter) override {
        if (fail_chords) throw KeyboardError("no keyboard");
        chords.push_back(letter);
        if (letter == 'c' && selection) replace_content(*selection);
        if (letter == 'v') {
            pasted.push_back(clipboard);
            pasted_transient.push_back(transient);
        }
    }

    // Another application (or the user) puts `text` on the clipboard.
    void copy_elsewhere(const std::string& text) { replace_content(text); }

  private:
    static constexpr const char* PLAIN_TEXT = "text/plain";

    void replace_content(const std::string& text) {
        clipboard = text;
        other_formats.clear();
        transient = false;
        ++changes;
    }

    std::uint64_t changes = 0;
};

}  // namespace velmora::platform
