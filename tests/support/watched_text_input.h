#pragma once

// The system's text input, watched: it records this process's own clipboard writes (as the plain
// text each one put there) and chords, can play a keyboard whose chords fail, and lets a test act
// right after a chord went out, before the operation that sent it goes on.

#include <functional>
#include <string>
#include <vector>

#include "platform/text_input.h"

class WatchedInput : public velmora::platform::TextInput {
  public:
    explicit WatchedInput(velmora::platform::TextInput& real) : _real(real) {}

    std::vector<std::string> writes;
    std::vector<char> chords;
    bool fail_chords = false;
    std::function<void(char)> after_chord;

    std::string read_clipboard_text() override { return _real.read_clipboard_text(); }
    void write_clipboard_text(const std::string& text) override {
        writes.push_back(text);
        _real.write_clipboard_text(text);
    }
    velmora::platform::ClipboardContent read_clipboard() override { return _real.read_clipboard(); }
    void write_clipboard(const velmora::platform::ClipboardContent& content) override {
        std::string text;
        for (const auto& [type, bytes] : content.formats) {
            if (type == "text/plain") text = bytes;
        }
        writes.push_back(text);
        _real.write_clipboard(content);
    }
    void write_transient_text(const std::string& text) override {
        writes.push_back(text);
        _real.write_transient_text(text);
    }
    velmora::platform::ClipboardStamp clipboard_stamp() override { return _real.clipboard_stamp(); }
    void send_shortcut(char letter) override {
        if (fail_chords) throw velmora::platform::KeyboardError("keyboard unplugged");
        chords.push_back(letter);
        _real.send_shortcut(letter);
        if (after_chord) after_chord(letter);
    }

  private:
    velmora::platform::TextInput& _real;
};
