#pragma once

// Handing an address to the desktop: the user's default browser (or whatever the system opens
// for the address's scheme). Tests put a stand-in in place of the system handler, so a sign-in
// can be driven without a real browser.

#include <functional>
#include <string>

namespace velmora::platform {

// Opens `url` with the system's handler, or, for web addresses while the environment variable
// VELMORA_BROWSER names a program, with that program (the address its one argument; for people
// who want another browser than the desktop's, and for demonstrations with a headless one).
// False when the system refused or had no handler.
bool open_url(const std::string& url);

// Shows where a downloaded file lies. On macOS the file is revealed and selected in the Finder
// (the system's open command with its reveal option, the path as one argument, no shell); on
// Windows and elsewhere the folder that holds it is opened with the system's handler (through
// open_url, so a replaced handler sees it as a file URL). False when that failed.
bool reveal_file(const std::string& path);

// Replaces the system handler for every later open_url call; an empty function restores it.
// Callable from any thread.
void set_url_opener(std::function<bool(const std::string&)> opener);

}  // namespace velmora::platform
