/*
 * Turns log records into text lines and sends them from every named logger through one shared
 * fan-out to stderr or to a rotating file. Loggers are created on first request and cached in a
 * process-wide registry; because they hold the fan-out and not a sink, swapping its sinks also
 * redirects loggers handed out earlier. Installing the file log replaces whatever output was
 * there, while the console is added only when there is none. The remaining functions render
 * exceptions, either as a bare message or as a trace that is appended to a log message.
 */
#include "diagnostics/log.h"

#include <cxxabi.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>

namespace velmora::diagnostics {
namespace {

// Trace has no name of its own and shares DEBUG; the default covers values that are no message
// level, such as off.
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
    // strftime has no field for milliseconds, so they are taken as the remainder over whole
    // seconds: 42.123 s is cut to 42 s and leaves 123.
    const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(when);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when - secs).count();
    const std::time_t t = spdlog::log_clock::to_time_t(when);
    std::tm local{};
    // Fills the caller's own buffer; plain localtime shares one between threads.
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
    // Cuts at the first dot, so "log.test.cpp" becomes "log".
    if (auto dot = f.find('.'); dot != std::string_view::npos) f = f.substr(0, dot);
    return f;
}

// time - name - level - [module:line - ]message
std::string format_line(const spdlog::details::log_msg& msg, bool with_source) {
    std::string line = timestamp(msg.time);
    line += " - ";
    // spdlog's string views need not end in a null character, so the length is passed along.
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
    line.append(msg.payload.data(), msg.payload.size());
    line += '\n';
    return line;
}

// app.log with size rotation into app.log.1 ... app.log.N (1 newest). spdlog's own rotating
// sink names backups app.1.log, which is not the naming the log files use.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    RotatingFileSink(std::filesystem::path path, std::size_t max_bytes, int backups)
        : _path(std::move(path)), _max_bytes(max_bytes), _backups(backups) {
        open();
    }
    ~RotatingFileSink() override {
        if (_file != nullptr) std::fclose(_file);
    }

  protected:
    // base_sink calls this with its mutex held, so _file and _size need no lock of their own.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string line = format_line(msg, true);
        // Checked before writing, so a line is never split over two files. With a limit of 100 and
        // 90 bytes held, a line of 10 still fits and one of 11 rotates first. An empty file is
        // never rotated: a line longer than the limit goes into it whole.
        if (_file != nullptr && _size > 0 && _size + line.size() > _max_bytes) rotate();
        // Null when the file could not be opened, also by the rotation just above; the line is
        // then dropped without an error.
        if (_file == nullptr) return;
        std::fwrite(line.data(), 1, line.size(), _file);
        std::fflush(_file);  // every line reaches the file at once: a crash loses nothing
        _size += line.size();
    }
    void flush_() override {
        if (_file != nullptr) std::fflush(_file);
    }

  private:
    void open() {
        _file = std::fopen(_path.c_str(), "ab");
        _size = 0;
        if (_file != nullptr) {
            // The position after opening for append is not the end on every platform, and ftell
            // must give the size left by an earlier run for the limit to count it.
            std::fseek(_file, 0, SEEK_END);
            _size = static_cast<std::size_t>(std::ftell(_file));
        }
    }

    std::filesystem::path backup(int n) const {
        return std::filesystem::path(_path.string() + "." + std::to_string(n));
    }

    void rotate() {
        // Closed before the renames: an open handle would follow the file to its new name.
        std::fclose(_file);
        _file = nullptr;
        std::error_code ec;
        std::filesystem::remove(backup(_backups), ec);
        // Runs from the oldest down, so each target name is already free. With 3 backups: .3 is
        // deleted, .2 becomes .3, .1 becomes .2, and the live file becomes .1. Gaps in the
        // numbering are skipped.
        for (int i = _backups - 1; i >= 1; --i) {
            if (std::filesystem::exists(backup(i), ec)) {
                std::filesystem::rename(backup(i), backup(i + 1), ec);
            }
        }
        std::filesystem::rename(_path, backup(1), ec);
        open();
    }

    std::filesystem::path _path;
    std::size_t _max_bytes;
    int _backups;
    std::FILE* _file = nullptr;
    std::size_t _size = 0;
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
    // Guards the map, and makes checking and changing the outputs one step.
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
    // __cxa_demangle allocates with malloc, hence free as the deleter. A name it cannot decode is
    // returned as it came.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

Logger get_logger(const std::string& name) {
    auto& r = registry();
    // Held from the search to the insertion, so two threads asking for the same new name get the
    // same logger.
    std::lock_guard lock(r.mutex);
    if (auto it = r.loggers.find(name); it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(name, r.outputs);
    // Debug and trace records stop at the logger and reach no sink.
    logger->set_level(spdlog::level::info);
    r.loggers.emplace(name, logger);
    return logger;
}

void ensure_console_logging() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Repeated calls add no second console, and a call after the file log is installed changes
    // nothing.
    if (r.outputs->sinks().empty()) r.outputs->add_sink(std::make_shared<ConsoleSink>());
}

void setup_file_logging(const std::filesystem::path& path, std::size_t max_bytes,
                        int backup_count) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // The sink is built, and its file opened, before the list is swapped as a whole; no line is
    // sent to both the old and the new output.
    r.outputs->set_sinks({std::make_shared<RotatingFileSink>(path, max_bytes, backup_count)});
}

void remove_log_outputs() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Existing loggers stay usable, but their lines go nowhere until an output is installed again.
    r.outputs->set_sinks({});
}

std::string exception_text(const std::exception_ptr& error) {
    if (!error) return "";
    try {
        // An exception_ptr gives no access to its object; throwing it again and catching it is the
        // way to read it.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string describe_exception(const std::exception_ptr& error) {
    if (!error) return "";
    std::string out = "Traceback (most recent call last):\n";
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        const auto& w = e.where();
        out += "  File \"";
        out += w.file;
        out += "\", line " + std::to_string(w.line) + ", in " + w.function + "\n";
        out += demangle(typeid(e).name()) + ": " + std::string(e.what());
    } catch (const std::exception& e) {
        out += "  (thrown outside the project's code; no throw site recorded)\n";
        // typeid on the reference gives the type actually thrown, so a std::out_of_range is named
        // as such and not as std::exception.
        out += demangle(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        // Something like `throw 42` has no what(), so only its type ("int") is reported. The
        // runtime knows that type only while the handler is active.
        auto* type = abi::__cxa_current_exception_type();
        out += "  (thrown outside the project's code; no throw site recorded)\n";
        out += type != nullptr ? demangle(type->name()) : std::string("unknown exception");
    }
    return out;
}

namespace detail {
// The trace becomes part of the message, so both are written as one record and no other thread's
// line falls between them.
std::string join_trace(std::string message, const std::exception_ptr& error) {
    if (error) {
        message += '\n';
        message += describe_exception(error);
    }
    return message;
}
}  // namespace detail

}  // namespace velmora::diagnostics
