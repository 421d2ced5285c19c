#pragma once

#include <optional>
#include <string>

namespace velmora::config {

// The run's session ID: a random version-4 UUID in canonical lower-case form, created on first
// use (exactly once, also under concurrent first use) and fixed for the process.
std::string get_global_session_id();

// The backend's identifier of the signed-in user; absent until the first token refresh.
void set_global_user_id(const std::optional<std::string>& user_id);
std::optional<std::string> get_global_user_id();

}  // namespace velmora::config
