#pragma once

// The program's log: named loggers over one set of outputs (the console until the file log is
// set up, then only the rotating file), with lines laid out as
//   2026-12-16 11:34:42,123 - AppCore - INFO - app_core:42 - message
// and an error's type, message and throw site on the lines after the message.

#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/error.h"

namespace velmora::logging {

using Logger = std::shared_ptr<spdlog::logger>;

// Size limit of app.log and number of backups (app.log.1 newest ... app.log.5 oldest).
inline constexpr std::size_t LOG_MAX_BYTES = 1'048'576;
inline constexpr int LOG_BACKUP_COUNT = 5;
// The most one logged message (with its trace lines) takes in a log line; a longer one is cut
// and ends with a note of how much was cut, e.g. "… [16773120 bytes cut]".
inline constexpr std::size_t LOG_MAX_MESSAGE_BYTES = 8192;

// The logger of one component; every component has its own name ("AppCore" for the core).
Logger get_logger(const std::string& name);

// Installs the console output on stderr (time - name - level - message) when no output exists
// yet. Components that may log before the file log exists call it when they are first set up.
void ensure_console_logging();

// Removes every output and attaches the rotating file at `path` (INFO and above).
void setup_file_logging(const std::filesystem::path& path, std::size_t max_bytes = LOG_MAX_BYTES,
                        int backup_count = LOG_BACKUP_COUNT);

// Removes every output (tests start from a clean state with it).
void remove_log_outputs();

// The trace lines of an error: its type and message, and for the project's own errors where it
// was thrown, e.g.
//   velmora::pipeline::DeviceError: Invalid input device (PortAudio error -9996)
//     thrown at pipeline/microphone.cpp:88 in start
// Errors thrown outside the project's code have no throw site; they give type and message only.
std::string describe_exception(const std::exception_ptr& error);

// The text of an error as user-visible messages show it (its what(), or a fixed text).
std::string exception_text(const std::exception_ptr& error);

namespace detail {
std::string join_trace(std::string message, const std::exception_ptr& error);
}  // namespace detail

}  // namespace velmora::logging

#define VELMORA_LOG_AT(logger, level, ...)                                                    \
    (logger)->log(spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, \
                  level, __VA_ARGS__)
#define VLOG_DEBUG(logger, ...) VELMORA_LOG_AT(logger, spdlog::level::debug, __VA_ARGS__)
#define VLOG_INFO(logger, ...) VELMORA_LOG_AT(logger, spdlog::level::info, __VA_ARGS__)
#define VLOG_WARNING(logger, ...) VELMORA_LOG_AT(logger, spdlog::level::warn, __VA_ARGS__)
#define VLOG_ERROR(logger, ...) VELMORA_LOG_AT(logger, spdlog::level::err, __VA_ARGS__)
#define VLOG_CRITICAL(logger, ...) VELMORA_LOG_AT(logger, spdlog::level::critical, __VA_ARGS__)

// Logs at `level` the formatted message followed by the trace of the exception being handled
// (use inside a catch block).
#define VLOG_EXCEPTION_AT(logger, level, ...)                                       \
    VELMORA_LOG_AT(logger, level, "{}",                                             \
                   ::velmora::logging::detail::join_trace(fmt::format(__VA_ARGS__), \
                                                          std::current_exception()))
#define VLOG_EXCEPTION(logger, ...) VLOG_EXCEPTION_AT(logger, spdlog::level::err, __VA_ARGS__)
