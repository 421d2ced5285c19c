#pragma once

// Sends the program's log to a private file for the lifetime of the object, so a test can read
// exactly what was logged.

#include <QString>
#include <QTemporaryDir>
#include <fstream>
#include <iterator>
#include <string>

#include "logging/log.h"

// The level of the log line whose message is `message` in the log text `log` ("" when there is
// none).
inline QString level_of(const std::string& log, const std::string& message) {
    const auto at = log.find(" - " + message + "\n");
    if (at == std::string::npos) return {};
    const auto line_start = log.rfind('\n', at) + 1;  // npos + 1 is 0
    const auto fields = QString::fromStdString(log.substr(line_start, at - line_start))
                            .split(QStringLiteral(" - "));  // time - logger - LEVEL - place
    return fields.size() >= 3 ? fields[2] : QString();
}

class LogCapture {
  public:
    LogCapture() : _path(_dir.path().toStdString() + "/captured.log") {
        velmora::logging::setup_file_logging(_path);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() { velmora::logging::remove_log_outputs(); }

    std::string text() const {
        std::ifstream in(_path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // True when some line ends with " - " + message (the message field of a log line).
    bool has_message(const std::string& message) const {
        return text().find(" - " + message + "\n") != std::string::npos;
    }
    std::size_t count(const std::string& needle) const {
        const auto t = text();
        std::size_t n = 0;
        for (auto pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1))
            ++n;
        return n;
    }

  private:
    QTemporaryDir _dir;
    std::string _path;
};
