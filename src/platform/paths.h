#pragma once

#include <filesystem>

namespace velmora::platform {

// Per-user directories of the application. On Linux they follow the XDG base directories
// ($XDG_DATA_HOME/Velmora, $XDG_STATE_HOME/Velmora/log, $XDG_CONFIG_HOME/Velmora), so tests
// redirect them through the environment. None of these functions creates the directory.
std::filesystem::path user_data_dir();
std::filesystem::path user_config_dir();
std::filesystem::path user_log_dir();

// A directory only this user can enter, for the application's sockets: $XDG_RUNTIME_DIR, or,
// where the session has none, /tmp/velmora-<uid>, created with mode 0700 when missing. Throws
// std::runtime_error when that directory cannot be made or is not a private directory of this
// user (another user could otherwise place a socket there first).
std::filesystem::path user_runtime_dir();

}  // namespace velmora::platform
