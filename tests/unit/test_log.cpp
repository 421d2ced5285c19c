#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>
#include <set>
#include <thread>

#include "diagnostics/identifiers.h"
#include "diagnostics/log.h"
#include "diagnostics/log_file.h"
#include "support/capture_fd.h"

using namespace velmora::diagnostics;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

QStringList lines_of(const fs::path& p) {
    return QString::fromStdString(read_file(p)).split('\n', Qt::SkipEmptyParts);
}

const QRegularExpression kFileLine(
    R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - ([A-Za-z]+) - (DEBUG|INFO|WARNING|ERROR|CRITICAL) - ([a-z_]+):(\d+) - (.*)$)");

}  // namespace

class LogTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    fs::path _path;

  private slots:
    // Runs first: the session ID must not have been used yet in this process.
    void session_id_created_once_under_concurrent_first_use() {
        std::vector<std::string> seen(8);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            threads.emplace_back([&seen, i] { seen[i] = get_global_session_id(); });
        }
        for (auto& t : threads) t.join();
        QCOMPARE(std::set<std::string>(seen.begin(), seen.end()).size(), std::size_t(1));
        const QRegularExpression v4(
            "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
        QVERIFY(v4.match(QString::fromStdString(seen[0])).hasMatch());
        QCOMPARE(get_global_session_id(), seen[0]);
    }

    void init() {
        QVERIFY(_dir.isValid());
        _path = fs::path(_dir.path().toStdString()) / "app.log";
        for (int i = 0; i <= 6; ++i) {
            fs::remove(i == 0 ? _path : fs::path(_path.string() + "." + std::to_string(i)));
        }
        setup_file_logging(_path);
    }
    void cleanup() { remove_log_outputs(); }

    void line_layout_and_levels() {
        auto log = get_logger("AppCore");
        const int line = __LINE__ + 1;
        VLOG_INFO(log, "Mic start error: {}", "device busy");
        VLOG_DEBUG(log, "dropped");
        VLOG_WARNING(get_logger("AsyncEventBus"), "warned");
        VLOG_ERROR(log, "failed");
        VLOG_CRITICAL(log, "fatal");
        const auto lines = lines_of(_path);
        QCOMPARE(lines.size(), 4);
        auto m = kFileLine.match(lines[0]);
        QVERIFY2(m.hasMatch(), qPrintable(lines[0]));
        QCOMPARE(m.captured(1), QString("AppCore"));
        QCOMPARE(m.captured(2), QString("INFO"));
        QCOMPARE(m.captured(3), QString("test_log"));
        QCOMPARE(m.captured(4).toInt(), line);
        QCOMPARE(m.captured(5), QString("Mic start error: device busy"));
        QCOMPARE(kFileLine.match(lines[1]).captured(1), QString("AsyncEventBus"));
        QCOMPARE(kFileLine.match(lines[1]).captured(2), QString("WARNING"));
        QCOMPARE(kFileLine.match(lines[2]).captured(2), QString("ERROR"));
        QCOMPARE(kFileLine.match(lines[3]).captured(2), QString("CRITICAL"));
    }

    void utf8_text_is_written_unchanged() {
        VLOG_INFO(get_logger("AppCore"), "{}", "Norwegian Bokmål 🎤");
        QVERIFY(read_file(_path).find("Norwegian Bokmål 🎤\n") != std::string::npos);
    }

    void error_trace_follows_the_message() {
        auto log = get_logger("MicrophonePublisher");
        int throw_line = 0;
        try {
            throw_line = __LINE__ + 1;
            throw Error("no default input device");
        } catch (const std::exception& e) {
            VLOG_EXCEPTION(log, "Error opening audio stream: {}", e.what());
        }
        try {
            throw std::out_of_range("index 7");
        } catch (...) {
            VLOG_EXCEPTION(log, "Error in publish loop: {}", "index 7");
        }
        const auto lines = lines_of(_path);
        QCOMPARE(lines.size(), 8);
        QVERIFY(lines[0].endsWith(" - Error opening audio stream: no default input device"));
        QCOMPARE(lines[1], QString("Traceback (most recent call last):"));
        QVERIFY2(lines[2].contains(QString("test_log.cpp\", line %1, in ").arg(throw_line)),
                 qPrintable(lines[2]));
        QCOMPARE(lines[3], QString("velmora::diagnostics::Error: no default input device"));
        QVERIFY(lines[4].endsWith(" - Error in publish loop: index 7"));
        QCOMPARE(lines[7], QString("std::out_of_range: index 7"));
    }

    // Rotation happens only when a line would take the file past the limit; backups shift up.
    void rotation_boundary_and_naming() {
        remove_log_outputs();
        // Each line: 23 (time) + " - R - INFO - test_log:NNN - " + payload + "\n".
        setup_file_logging(_path, 200, 3);
        auto log = get_logger("R");
        VLOG_INFO(log, "{}", std::string(10, 'a'));
        const auto one = fs::file_size(_path);
        const std::size_t overhead = one - 10;
        // Exactly fills the file to the limit: no rotation.
        VLOG_INFO(log, "{}", std::string(200 - one - overhead, 'b'));
        QCOMPARE(fs::file_size(_path), std::uintmax_t(200));
        QVERIFY(!fs::exists(_path.string() + ".1"));
        // One more byte of anything goes past: rotate.
        VLOG_INFO(log, "{}", std::string(1, 'c'));
        QCOMPARE(fs::file_size(_path.string() + ".1"), std::uintmax_t(200));
        QCOMPARE(fs::file_size(_path), std::uintmax_t(overhead + 1));
        for (char c = 'd'; c <= 'h'; ++c) {
            VLOG_INFO(log, "{}", std::string(150 - overhead, c));
        }
        QVERIFY(!fs::exists(_path.string() + ".4"));  // only three backups are kept
        QVERIFY(read_file(_path).find(std::string(150 - overhead, 'h')) != std::string::npos);
        QVERIFY(read_file(_path.string() + ".1").find(std::string(150 - overhead, 'g')) !=
                std::string::npos);
        QVERIFY(read_file(_path.string() + ".3").find(std::string(150 - overhead, 'e')) !=
                std::string::npos);
    }

    void rotation_at_one_mebibyte_with_five_backups() {
        auto log = get_logger("Bulk");
        const std::string payload(1000, 'x');
        for (int i = 0; i < 7 * 1100; ++i) VLOG_INFO(log, "{} {}", i, payload);
        for (int i = 1; i <= 5; ++i) {
            const auto backup = _path.string() + "." + std::to_string(i);
            QVERIFY2(fs::exists(backup), backup.c_str());
            QVERIFY(fs::file_size(backup) <= LOG_MAX_BYTES);
            QVERIFY(fs::file_size(backup) > LOG_MAX_BYTES - 1100);
        }
        QVERIFY(!fs::exists(_path.string() + ".6"));
        // The newest backup holds the lines just before the current file's first line.
        const auto current_first = kFileLine.match(lines_of(_path).first()).captured(5);
        const auto backup_last =
            kFileLine.match(lines_of(_path.string() + ".1").last()).captured(5);
        QCOMPARE(backup_last.section(' ', 0, 0).toInt() + 1,
                 current_first.section(' ', 0, 0).toInt());
    }

    void lines_from_many_threads_never_interleave() {
        constexpr int kThreads = 8;
        constexpr int kLines = 500;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                auto log = get_logger("Thread" + std::string(1, char('A' + t)));
                for (int i = 0; i < kLines; ++i) VLOG_INFO(log, "{}:{}", i, std::string(100, 'z'));
            });
        }
        for (auto& th : threads) th.join();
        const auto lines = lines_of(_path);
        QCOMPARE(lines.size(), kThreads * kLines);
        for (const auto& l : lines) {
            auto m = kFileLine.match(l);
            QVERIFY2(m.hasMatch() && m.captured(5).endsWith(QString(100, 'z')), qPrintable(l));
        }
    }

    void console_output_before_the_file_log() {
        remove_log_outputs();
        ensure_console_logging();
        ensure_console_logging();  // a second call adds no second output
        CaptureFd err(2);
        VLOG_INFO(get_logger("AsyncEventBus"), "Initiating shutdown...");
        const auto text = QString::fromStdString(err.finish());
        QVERIFY2(QRegularExpression(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - AsyncEventBus - )"
                                    R"(INFO - Initiating shutdown\.\.\.\n$)")
                     .match(text)
                     .hasMatch(),
                 qPrintable(text));
        // Setting up the file log removes the console output.
        setup_file_logging(_path);
        CaptureFd err2(2);
        VLOG_INFO(get_logger("AsyncEventBus"), "to file only");
        QCOMPARE(err2.finish(), std::string());
        QVERIFY(read_file(_path).find("to file only") != std::string::npos);
    }

    void fresh_log_path_deletes_only_the_current_file() {
        const auto path = log_file_path();
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "previous run\n";
        std::ofstream(path.string() + ".1") << "older run\n";
        QCOMPARE(get_fresh_log_file_path(), path);
        QVERIFY(!fs::exists(path));
        QVERIFY(fs::exists(path.string() + ".1"));
        QVERIFY(read_file(_path).find(" - Deleted old log file: " + path.string() + "\n") !=
                std::string::npos);
        QCOMPARE(get_fresh_log_file_path(), path);
        QVERIFY(read_file(_path).find(" - No old log file found at " + path.string() +
                                      " to delete.\n") != std::string::npos);
    }

    void user_id_is_replaced_whole_and_logged() {
        QCOMPARE(get_global_user_id(), std::optional<std::string>());
        set_global_user_id(std::string("user-17"));
        QCOMPARE(get_global_user_id(), std::optional<std::string>("user-17"));
        set_global_user_id(std::nullopt);
        QCOMPARE(get_global_user_id(), std::optional<std::string>());
        const auto text = read_file(_path);
        QVERIFY(text.find(" - Global user ID set to: user-17\n") != std::string::npos);
        QVERIFY(text.find(" - Global user ID set to: None\n") != std::string::npos);
        get_global_session_id();
        QVERIFY(read_file(_path).find(" - Global session ID set to: ") != std::string::npos);
    }
};

QTEST_GUILESS_MAIN(LogTest)
#include "test_log.moc"
