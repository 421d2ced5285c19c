#include "logging/log.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/text_codec.h"

namespace velmora::logging {
namespace {

// What a cut message ends with: "… [16773120 bytes cut]".
constexpr const char* CUT_NOTE_START = "\u2026 [";
constexpr const char* CUT_NOTE_END = " bytes cut]";

const char* level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
    }
}

// "2026-12-16 11:34:42,123" in local time.
std::string timestamp(spdlog::log_clock::time_point when) {
    const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(when);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when - secs).count();
    const std::time_t t = spdlog::log_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    char out[40];
    std::snprintf(out, sizeof out, "%s,%03d", buf, static_cast<int>(millis));
    return out;
}

// "src/core/app_core.cpp" -> "app_core"
std::string_view module_name(const char* file) {
    if (file == nullptr) return "unknown";
    std::string_view f(file);
    if (auto slash = f.find_last_of('/'); slash != std::string_view::npos)
        f.remove_prefix(slash + 1);
    if (auto dot = f.find('.'); dot != std::string_view::npos) f = f.substr(0, dot);
    return f;
}

// `text` cut to at most `budget` bytes, a note of what was cut included, at a character
// boundary (a cut inside a UTF-8 sequence would leave the line undecodable).
std::string capped(std::string_view text, std::size_t budget) {
    if (text.size() <= budget) return std::string(text);
    // The note's number has at most as many digits as the text's length.
    const std::size_t longest_note = std::string_view(CUT_NOTE_START).size() +
                                     std::to_string(text.size()).size() +
                                     std::string_view(CUT_NOTE_END).size();
    const std::size_t keep =
        base::utf8_prefix_length(text, budget > longest_note ? budget - longest_note : 0);
    std::string out(text.substr(0, keep));
    out += CUT_NOTE_START;
    out += std::to_string(text.size() - keep);
    out += CUT_NOTE_END;
    return out;
}

// time - name - level - [module:line - ]message, the message cut to LOG_MAX_MESSAGE_BYTES:
// every output and every caller gets the same bound, whatever text is handed to the logger.
std::string format_line(const spdlog::details::log_msg& msg, bool with_source) {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    std::string line = timestamp(msg.time);
    line.reserve(line.size() + 64 + std::min(payload.size(), LOG_MAX_MESSAGE_BYTES));
    line += " - ";
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += " - ";
    line += level_name(msg.level);
    line += " - ";
    if (with_source) {
        line += module_name(msg.source.filename);
        line += ':';
        line += std::to_string(msg.source.line);
        line += " - ";
    }
    if (payload.size() <= LOG_MAX_MESSAGE_BYTES) {
        line += payload;
    } else {
        line += capped(payload, LOG_MAX_MESSAGE_BYTES);
    }
    line += '\n';
    return line;
}

std::string error_text(int error) {
    return std::generic_category().message(error);
}

// app.log with size rotation into app.log.1 ... app.log.N (1 newest). spdlog's own rotating
// sink names backups app.1.log, which is not the naming the log files use.
//
// The file holds dictated text: it is created readable by the user alone, and a link at its
// name is never followed. It never grows past its limit, also when the backups cannot be
// shifted (it is emptied instead). A file that cannot be opened or written switches nothing
// off: the problem is reported once on standard error, lines are dropped meanwhile, every new
// line tries again, and the first line that gets through is preceded by a count of the lost.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    RotatingFileSink(std::filesystem::path path, std::size_t max_bytes, int backups)
        : _path(std::move(path)),
          _max_bytes(std::max<std::size_t>(max_bytes, 2)),
          _backups(backups) {
        open_file();
    }
    ~RotatingFileSink() override { close_file(); }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string line = format_line(msg, true);
        // Only a tiny limit (tests) lets a single line be longer than the file may be.
        if (line.size() > _max_bytes) {
            line = capped(line, _max_bytes - 1) + '\n';
        }
        if (_fd < 0 && !open_file()) {
            ++_dropped;
            return;
        }
        if (_dropped > 0) {
            const auto dropped = std::exchange(_dropped, 0);
            const auto note = note_line(std::to_string(dropped) +
                                        " log lines could not be written to the log file and "
                                        "are missing.");
            if (!append(note)) _dropped += dropped;
        }
        if (!append(line)) ++_dropped;
    }
    void flush_() override {}  // every line is written through at once

  private:
    // A line of the log's own, in the layout of every other line.
    static std::string note_line(const std::string& text, int line = __builtin_LINE()) {
        const spdlog::details::log_msg note(spdlog::source_loc{__FILE__, line, "note"},
                                            "Diagnostics", spdlog::level::warn, text);
        return format_line(note, true);
    }

    // Reports a problem with the log file on standard error, once per kind and file: standard
    // error is all that is left to say it on, and a log that fails per line must not flood it.
    void report(bool& reported, const std::string& text) {
        if (reported) return;
        reported = true;
        const std::string line = "Velmora: " + text + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

    bool open_file() {
        // O_NONBLOCK: a FIFO at the log's name must not stop the program's first log line.
        const int fd = ::open(_path.c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                              S_IRUSR | S_IWUSR);
        if (fd < 0) {
            const int error = errno;
            report(_reported_write,
                   "cannot open the log file " + _path.string() + " (" +
                       (error == ELOOP ? std::string("it is a symbolic link, which is not followed")
                                       : error_text(error)) +
                       "); log lines are dropped until it can be written again.");
            return false;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            report(_reported_write, "cannot open the log file " + _path.string() +
                                        " (it is not a regular file); log lines are dropped "
                                        "until it can be written again.");
            return false;
        }
        // A file left by an earlier run may have wider permissions, and the umask may have
        // narrowed ours.
        if ((st.st_mode & 07777) != (S_IRUSR | S_IWUSR)) ::fchmod(fd, S_IRUSR | S_IWUSR);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        _fd = fd;
        _size = static_cast<std::size_t>(st.st_size);
        return true;
    }

    void close_file() {
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }

    bool write_all(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::write(_fd, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                const int error = errno;
                report(_reported_write, "cannot write the log file " + _path.string() + " (" +
                                            error_text(error) +
                                            "); log lines are dropped until it can be written "
                                            "again.");
                close_file();
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
            _size += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Writes one line to the open file, rotating first when the line would take the file past
    // its limit. False when the line is lost.
    bool append(const std::string& line) {
        if (_size > 0 && _size + line.size() > _max_bytes) rotate();
        if (_fd < 0) return false;
        return write_all(line);
    }

    std::filesystem::path backup(int n) const {
        return std::filesystem::path(_path.string() + "." + std::to_string(n));
    }

    void rotate() {
        close_file();
        // A backup that cannot be moved is overwritten or stays behind; only the last rename
        // decides whether the file can start afresh. Directories are never removed.
        ::unlink(backup(_backups).c_str());
        for (int i = _backups - 1; i >= 1; --i) {
            ::rename(backup(i).c_str(), backup(i + 1).c_str());
        }
        const bool rotated = _backups < 1 ? ::unlink(_path.c_str()) == 0
                                          : ::rename(_path.c_str(), backup(1).c_str()) == 0;
        const int error = errno;
        if (!open_file()) return;
        if (rotated) return;
        // The file must not pass its limit, and the newest lines matter most to whoever reads
        // it: its earlier lines give way.
        if (::ftruncate(_fd, 0) != 0) {
            report(_reported_write, "cannot rotate or empty the log file " + _path.string() + " (" +
                                        error_text(errno) +
                                        "); log lines are dropped until it can be written "
                                        "again.");
            close_file();
            return;
        }
        _size = 0;
        report(_reported_rotation, "cannot rotate the log file " + _path.string() + " (" +
                                       error_text(error) +
                                       "); it is emptied whenever it reaches its size limit.");
        write_all(note_line("Could not rotate the log file (" + error_text(error) +
                            "); its earlier lines were discarded to keep it within its size "
                            "limit."));
    }

    std::filesystem::path _path;
    std::size_t _max_bytes;
    int _backups;
    int _fd = -1;
    std::size_t _size = 0;
    std::size_t _dropped = 0;
    bool _reported_write = false;
    bool _reported_rotation = false;
};

// The output used before the file log exists: time - name - level - message.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string line = format_line(msg, false);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    void flush_() override { std::fflush(stderr); }
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, Logger, std::less<>> loggers;
    // One fan-out shared by every logger; its lock serialises all writes, so lines from
    // different threads never interleave.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs =
        std::make_shared<spdlog::sinks::dist_sink_mt>();
};

Registry& registry() {
    static Registry* r = new Registry();  // used until the very end of the process
    return *r;
}

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// A source file as the project names it: "pipeline/microphone.cpp" for src/pipeline/microphone.cpp,
// "tests/unit/test_log.cpp" for a test; the build machine's folders say nothing to a reader.
std::string_view source_path(const char* file) {
    if (file == nullptr) return "unknown";
    std::string_view path(file);
    // This file is <root>/src/logging/log.cpp; the compiler names every file alike.
    constexpr std::string_view self = __FILE__;
    constexpr std::string_view self_in_root = "src/logging/log.cpp";
    static_assert(self.ends_with(self_in_root), "log.cpp moved: update self_in_root");
    constexpr auto root = self.substr(0, self.size() - self_in_root.size());
    if (path.starts_with(root)) path.remove_prefix(root.size());
    if (path.starts_with("src/")) path.remove_prefix(4);
    return path;
}

// An error's trace: "type: message", and for the project's own errors the line with the throw
// site.
struct Trace {
    std::string headline;
    std::string site;  // empty when no throw site is known
};

Trace trace_of(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const base::Error& e) {
        const auto& w = e.where();
        return {demangle(typeid(e).name()) + ": " + e.what(),
                "  thrown at " + std::string(source_path(w.file)) + ":" + std::to_string(w.line) +
                    " in " + w.function};
    } catch (const std::exception& e) {
        return {demangle(typeid(e).name()) + ": " + e.what(), {}};
    } catch (...) {
        auto* type = abi::__cxa_current_exception_type();
        return {type != nullptr ? demangle(type->name()) : std::string("unknown exception"), {}};
    }
}

}  // namespace

Logger get_logger(const std::string& name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.loggers.find(name); it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(name, r.outputs);
    logger->set_level(spdlog::level::info);
    r.loggers.emplace(name, logger);
    return logger;
}

void ensure_console_logging() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.outputs->sinks().empty()) r.outputs->add_sink(std::make_shared<ConsoleSink>());
}

void setup_file_logging(const std::filesystem::path& path, std::size_t max_bytes,
                        int backup_count) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.outputs->set_sinks({std::make_shared<RotatingFileSink>(path, max_bytes, backup_count)});
}

void remove_log_outputs() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.outputs->set_sinks({});
}

std::string exception_text(const std::exception_ptr& error) {
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string describe_exception(const std::exception_ptr& error) {
    auto trace = trace_of(error);
    if (!trace.site.empty()) trace.headline += "\n" + trace.site;
    return trace.headline;
}

namespace detail {
std::string join_trace(std::string message, const std::exception_ptr& error) {
    if (!error) return message;
    auto [headline, site] = trace_of(error);
    // The entry must fit the message limit as a whole. The throw site is short and what a
    // reader needs most, so its line is kept; cutting the rest only at its end would lose the
    // error's own line whenever the message is long (an error text appears in both), so message
    // and headline each keep a share: a short one all of its own, two long ones half each.
    std::size_t room = LOG_MAX_MESSAGE_BYTES - 1;  // one for the line end after the message
    if (!site.empty()) {
        site = capped("\n" + site, room / 4);
        room -= site.size();
    }
    if (message.size() + headline.size() > room) {
        const std::size_t half = room / 2;
        if (message.size() <= half) {
            headline = capped(headline, room - message.size());
        } else if (headline.size() <= half) {
            message = capped(message, room - headline.size());
        } else {
            message = capped(message, half);
            headline = capped(headline, room - half);
        }
    }
    message += '\n';
    message += headline;
    message += site;
    return message;
}
}  // namespace detail

}  // namespace velmora::logging
