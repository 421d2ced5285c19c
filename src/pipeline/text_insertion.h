#pragma once

// Puts text into whatever application has the keyboard focus, and reads the text highlighted
// there, through the clipboard and the copy/paste shortcuts; the user's clipboard text is always
// given back. The waits after the shortcuts let the event loop run: on X11 our process must
// answer the focused application's request for the clipboard while it waits.

#include <optional>
#include <stdexcept>
#include <string>

#include "async/async.h"

namespace velmora::pipeline {

// Sends modifier+C and waits for the focused application to copy its selection. Never raises.
async::Task<void> press_copy_hotkey();
// Sends modifier+V and waits for the focused application to take the clipboard; false when the
// chord could not be sent (reported here). Never raises.
async::Task<bool> simulate_paste_hotkey();
// What check_clipboard_overwrite found: the highlighted text, nothing new, or a failure to read
// it (already reported). It tests like an optional text, true only when a text was read, so a
// failure is never taken for highlighted text; `error` tells a failure from "nothing new".
struct HighlightedText {
    std::optional<std::string> text;  // absent: nothing new was copied, or the copy failed
    std::string error;                // why the selection could not be read; empty when it was

    bool failed() const { return !error.empty(); }
    explicit operator bool() const { return text.has_value(); }
    const std::string& operator*() const {
        if (!text) throw std::logic_error("no highlighted text was read");
        return *text;
    }
};

// Copies the selection of the focused application and gives the user's clipboard back. Raises
// only when the clipboard cannot be read at the start.
async::Task<HighlightedText> check_clipboard_overwrite();
// Inserts `text_to_paste` (nothing for empty text). True when the paste chord went out with the
// text on the clipboard; false when it could not (reported here, once), so that the caller never
// tells the user that text was typed when it was not. Raises only when the clipboard cannot be
// read at the start.
async::Task<bool> execute_paste(std::string text_to_paste);

}  // namespace velmora::pipeline
