#pragma once

#include <filesystem>

namespace velmora::platform {

// Per-user directories of the application. On Linux they follow the XDG base directories
// ($XDG_DATA_HOME/Velmora, $XDG_STATE_HOME/Velmora/log), so tests redirect them through the
// environment. Neither function creates the directory.
std::filesystem::path user_data_dir();
std::filesystem::path user_log_dir();

}  // namespace velmora::platform
