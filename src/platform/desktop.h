#pragma once

// Handing an address to the desktop: the user's default browser (or whatever the system opens
// for the address's scheme). Tests put a stand-in in place of the system handler, so a sign-in
// can be driven without a real browser.

#include <functional>
#include <string>

namespace velmora::platform {

// Opens `url` with the system's handler. False when the system refused or had no handler.
bool open_url(const std::string& url);

// Replaces the system handler for every later open_url call; an empty function restores it.
// Callable from any thread.
void set_url_opener(std::function<bool(const std::string&)> opener);

}  // namespace velmora::platform
