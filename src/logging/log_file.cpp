#include "logging/log_file.h"

#include "logging/log.h"
#include "platform/paths.h"

namespace velmora::logging {

std::filesystem::path log_file_path() {
    return platform::user_log_dir() / "app.log";
}

std::filesystem::path get_fresh_log_file_path() {
    auto log = get_logger("Diagnostics");
    auto path = log_file_path();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        VLOG_ERROR(log, "Could not create log directory {}: {}", path.parent_path().string(),
                   ec.message());
    }
    // Whatever sits at the name goes, a link included (its target is left alone): the log
    // file is created afresh, never written through a link.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        try {
            std::filesystem::remove(path);
            VLOG_INFO(log, "Deleted old log file: {}", path.string());
        } catch (const std::exception& e) {
            // Logging goes on, appending to the old file.
            VLOG_EXCEPTION(log, "Failed to delete old log file {}: {}", path.string(), e.what());
        }
    } else {
        VLOG_INFO(log, "No old log file found at {} to delete.", path.string());
    }
    return path;
}

}  // namespace velmora::logging
