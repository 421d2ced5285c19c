#pragma once

#include <filesystem>

namespace velmora::logging {

// Path of "app.log" in the per-user log directory (nothing is created).
std::filesystem::path log_file_path();

// Creates the log directory if needed, deletes the previous run's "app.log" (older backups stay)
// and returns the path of "app.log". Called once at start-up, before the file log exists.
std::filesystem::path get_fresh_log_file_path();

}  // namespace velmora::logging
