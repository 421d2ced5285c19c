#pragma once

// Puts text into whatever application has the keyboard focus, and reads the text highlighted
// there, through the clipboard and the copy/paste shortcuts; the user's clipboard text is always
// given back. The waits after the shortcuts let the event loop run: on X11 our process must
// answer the focused application's request for the clipboard while it waits.

#include <optional>
#include <string>

#include "async/async.h"

namespace velmora::pipeline {

// Sends modifier+C and waits for the focused application to copy its selection. Never raises.
async::Task<void> press_copy_hotkey();
// Sends modifier+V and waits for the focused application to take the clipboard. Never raises.
async::Task<void> simulate_paste_hotkey();
// The highlighted text, an error text, or nullopt when nothing new was copied. Raises only when
// the clipboard cannot be read at the start.
async::Task<std::optional<std::string>> check_clipboard_overwrite();
// Inserts `text_to_paste` (nothing for empty text). Raises only when the clipboard cannot be
// read at the start.
async::Task<void> execute_paste(std::string text_to_paste);

}  // namespace velmora::pipeline
