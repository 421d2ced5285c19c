/*
 * Exercises logging from end to end: entries are written through the VLOG macros, then the log
 * file or captured standard error is read back and checked. init() gives each test an empty
 * app.log in a shared temporary folder, and cleanup() detaches the outputs again. Tests that need
 * other limits, the console or a blocked path first remove the outputs and set up their own. Where
 * a path is blocked, the logging runs in a child process and is judged by its exit code, the files
 * it leaves and its standard error. Outputs, session ID and user ID are state of the whole
 * process.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>
#include <set>
#include <thread>

#include "config/identifiers.h"
#include "logging/log.h"
#include "logging/log_file.h"
#include "support/capture_fd.h"
#include "support/child_process.h"

using namespace velmora::logging;
using namespace velmora::config;
using velmora::base::Error;
namespace fs = std::filesystem;

Q_DECLARE_METATYPE(std::string)

namespace {

// A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Empty lines are left out, so the newline at the end of the file does not add to a line count.
QStringList lines_of(const fs::path& p) {
    return QString::fromStdString(read_file(p)).split('\n', Qt::SkipEmptyParts);
}

// lstat looks at the entry itself, so a link is not mistaken for its target. A missing entry gives
// 0, which fails a comparison with 0600. The mask keeps the set-ID and sticky bits as well as the
// permissions.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

fs::path backup_of(const fs::path& log, int n) {
    return fs::path(log.string() + "." + std::to_string(n));
}

// The lines of captured standard error that report a problem with the log file at `path`.
QStringList reports_about(const std::string& err, const fs::path& path) {
    QStringList found;
    for (const auto& l : QString::fromStdString(err).split('\n', Qt::SkipEmptyParts)) {
        // Matching on the full path leaves out other output that happens to reach standard error.
        if (l.contains(QString::fromStdString(path.string()))) found << l;
    }
    return found;
}

// The message of the entry whose message starts with `first_words`, with the trace lines that
// follow it: up to the next line that starts with a time stamp.
std::string message_of_entry(const std::string& text, const std::string& first_words) {
    // The search includes the separator before the message, so the message itself starts three
    // bytes after this position.
    const auto start = text.find(" - " + first_words);
    if (start == std::string::npos) return "";
    static const QRegularExpression stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - )");
    auto end = text.find('\n', start);
    // Trace lines carry no time stamp, so the entry runs on until a line that has one. 26
    // characters are enough to test: 23 for the time and 3 for the separator. The size check stops
    // at the newline that ends the text.
    while (end != std::string::npos && end + 1 < text.size() &&
           !stamp.match(QString::fromStdString(text.substr(end + 1, 26))).hasMatch()) {
        end = text.find('\n', end + 1);
    }
    // The newline that ends the entry is not part of the result; without one, the rest of the text
    // is taken.
    return text.substr(start + 3, end == std::string::npos ? std::string::npos : end - start - 3);
}

// Decoding replaces invalid bytes with U+FFFD, so encoding the result again gives the same bytes
// only if the text was valid. This catches a cut in the middle of a character.
bool is_utf8(const std::string& text) {
    const auto back = QString::fromUtf8(text.data(), qsizetype(text.size())).toUtf8();
    return back.size() == qsizetype(text.size()) &&
           std::equal(text.begin(), text.end(), back.begin());
}

// The captures are the logger name, the level, the source file without its extension, the line
// number and the message, numbered 1 to 5 in that order.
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
        // The vector has its full size before the threads start and each thread writes to its own
        // element, so the results need no lock.
        std::vector<std::string> seen(8);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            threads.emplace_back(
                [&seen, i] { seen[i] = velmora::config::get_global_session_id(); });
        }
        for (auto& t : threads) t.join();
        // A set keeps equal strings once, so a size of 1 means that the eight threads got the same
        // ID.
        QCOMPARE(std::set<std::string>(seen.begin(), seen.end()).size(), std::size_t(1));
        // The pattern is that of a random UUID: the third group starts with 4 for the version, the
        // fourth with 8, 9, a or b for the variant.
        const QRegularExpression v4(
            "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
        QVERIFY(v4.match(QString::fromStdString(seen[0])).hasMatch());
        QCOMPARE(velmora::config::get_global_session_id(), seen[0]);
    }

    void init() {
        QVERIFY(_dir.isValid());
        _path = fs::path(_dir.path().toStdString()) / "app.log";
        // The temporary folder is shared by the whole class, so files from the test before must
        // go. The loop covers app.log and .1 to .6, one more than the five backups that a test
        // here expects.
        for (int i = 0; i <= 6; ++i) {
            fs::remove(i == 0 ? _path : fs::path(_path.string() + "." + std::to_string(i)));
        }
        velmora::logging::setup_file_logging(_path);
    }
    // Runs after each test, including one that failed, so a test with its own limits or a console
    // output does not pass them on.
    void cleanup() { velmora::logging::remove_log_outputs(); }

    void line_layout_and_levels() {
        auto log = velmora::logging::get_logger("AppCore");
        // Must stay directly above the logging call, with no line in between: the test compares
        // this number with the one in the log line.
        const int line = __LINE__ + 1;
        VLOG_INFO(log, "Mic start error: {}", "device busy");
        VLOG_DEBUG(log, "dropped");
        VLOG_WARNING(velmora::logging::get_logger("AsyncEventBus"), "warned");
        VLOG_ERROR(log, "failed");
        VLOG_CRITICAL(log, "fatal");
        const auto lines = lines_of(_path);
        // Five calls give four lines, because the file log leaves out DEBUG.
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
        VLOG_INFO(velmora::logging::get_logger("AppCore"), "{}", "Norwegian Bokmål 🎤");
        // The newline in the search text shows that the message ends right after the emoji, with
        // nothing added.
        QVERIFY(read_file(_path).find("Norwegian Bokmål 🎤\n") != std::string::npos);
    }

    // The macro receives the message but not the exception. The trace describes the exception
    // being handled at that moment, so the macro has to be used inside the catch block; this also
    // works in catch (...), even for a thrown int.
    void error_trace_follows_the_message() {
        auto log = velmora::logging::get_logger("MicrophonePublisher");
        int throw_line = 0;
        try {
            // Keep this directly above the throw, as the trace is expected to name exactly that
            // line.
            throw_line = __LINE__ + 1;
            throw velmora::base::Error("no default input device");
        } catch (const std::exception& e) {
            VLOG_EXCEPTION(log, "Error opening audio stream: {}", e.what());
        }
        try {
            throw std::out_of_range("index 7");
        } catch (...) {
            VLOG_EXCEPTION(log, "Error in publish loop: {}", "index 7");
        }
        try {
            throw 42;
        } catch (...) {
            VLOG_EXCEPTION(log, "Error in publish loop: {}", "unknown error");
        }
        // The project's error: type and message, then where it was thrown, named within the
        // project. Anything else: type and message, or the type alone.
        const auto lines = lines_of(_path);
        // Seven lines: three for the project's error, which carries its throw site, and two each
        // for the other exceptions.
        QCOMPARE(lines.size(), 7);
        QVERIFY(lines[0].endsWith(" - Error opening audio stream: no default input device"));
        QCOMPARE(lines[1], QString("velmora::base::Error: no default input device"));
        QCOMPARE(lines[2], QString("  thrown at tests/unit/test_log.cpp:%1 in "
                                   "error_trace_follows_the_message")
                               .arg(throw_line));
        QVERIFY(lines[3].endsWith(" - Error in publish loop: index 7"));
        QCOMPARE(lines[4], QString("std::out_of_range: index 7"));
        QVERIFY(lines[5].endsWith(" - Error in publish loop: unknown error"));
        QCOMPARE(lines[6], QString("int"));
        QVERIFY(read_file(_path).find("Traceback") == std::string::npos);
    }

    // Rotation happens only when a line would take the file past the limit; backups shift up.
    void rotation_boundary_and_naming() {
        // init() has already attached the file with the default limits, so that output must go
        // before one with small limits is set up.
        velmora::logging::remove_log_outputs();
        // Each line: 23 (time) + " - R - INFO - test_log:NNN - " + payload + "\n".
        velmora::logging::setup_file_logging(_path, 200, 3);
        auto log = velmora::logging::get_logger("R");
        VLOG_INFO(log, "{}", std::string(10, 'a'));
        const auto one = fs::file_size(_path);
        // Overhead is everything but the payload, 53 bytes with a three-digit line number. It is
        // reused for the calls below, so their line numbers must have as many digits as that of
        // the first call.
        const std::size_t overhead = one - 10;
        // Exactly fills the file to the limit: no rotation.
        VLOG_INFO(log, "{}", std::string(200 - one - overhead, 'b'));
        // With an overhead of 53 the first line has 63 bytes and the second 200 - 63 = 137, of
        // which 84 are payload. Together they reach 200 exactly.
        QCOMPARE(fs::file_size(_path), std::uintmax_t(200));
        QVERIFY(!fs::exists(_path.string() + ".1"));
        // One more byte of anything goes past: rotate.
        VLOG_INFO(log, "{}", std::string(1, 'c'));
        QCOMPARE(fs::file_size(_path.string() + ".1"), std::uintmax_t(200));
        QCOMPARE(fs::file_size(_path), std::uintmax_t(overhead + 1));
        // Each of these five lines has 150 bytes. The first meets a file of 54 bytes and would
        // take it to 204, and two of them would make 300, so each line causes a rotation. In the
        // end h is in app.log, g in .1, f in .2 and e in .3, while d and older lines are gone.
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
        auto log = velmora::logging::get_logger("Bulk");
        const std::string payload(1000, 'x');
        // A line has about 1,060 bytes, so 7,700 of them come to about 7.8 MiB. That fills the
        // current file and five backups and pushes older lines out.
        for (int i = 0; i < 7 * 1100; ++i) VLOG_INFO(log, "{} {}", i, payload);
        for (int i = 1; i <= 5; ++i) {
            const auto backup = _path.string() + "." + std::to_string(i);
            QVERIFY2(fs::exists(backup), backup.c_str());
            QVERIFY(fs::file_size(backup) <= velmora::logging::LOG_MAX_BYTES);
            // A file is rotated when the next line no longer fits. Lines here are shorter than
            // 1,100 bytes, so a full backup has less than that left.
            QVERIFY(fs::file_size(backup) > velmora::logging::LOG_MAX_BYTES - 1100);
        }
        QVERIFY(!fs::exists(_path.string() + ".6"));
        // The newest backup holds the lines just before the current file's first line.
        const auto current_first = kFileLine.match(lines_of(_path).first()).captured(5);
        const auto backup_last =
            kFileLine.match(lines_of(_path.string() + ".1").last()).captured(5);
        // Messages start with their counter. Consecutive numbers on both sides of the boundary
        // show that the rotation neither lost nor repeated a line.
        QCOMPARE(backup_last.section(' ', 0, 0).toInt() + 1,
                 current_first.section(' ', 0, 0).toInt());
    }

    void lines_from_many_threads_never_interleave() {
        constexpr int kThreads = 8;
        constexpr int kLines = 500;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                // The threads use loggers of their own, Thread A to H, but they share the one file
                // output, which is where lines could get mixed.
                auto log = velmora::logging::get_logger("Thread" + std::string(1, char('A' + t)));
                for (int i = 0; i < kLines; ++i) VLOG_INFO(log, "{}:{}", i, std::string(100, 'z'));
            });
        }
        for (auto& th : threads) th.join();
        const auto lines = lines_of(_path);
        // 8 threads with 500 lines each must give 4,000 lines.
        QCOMPARE(lines.size(), kThreads * kLines);
        for (const auto& l : lines) {
            auto m = kFileLine.match(l);
            // The pattern is anchored at both ends and the message must finish with 100 times z,
            // so a line torn apart or run into another fails one of the two conditions.
            QVERIFY2(m.hasMatch() && m.captured(5).endsWith(QString(100, 'z')), qPrintable(l));
        }
    }

    void console_output_before_the_file_log() {
        // Takes away the file output from init(), so that the console stands alone as it does
        // early in a program run.
        velmora::logging::remove_log_outputs();
        velmora::logging::ensure_console_logging();
        velmora::logging::ensure_console_logging();  // a second call adds no second output
        CaptureFd err(2);
        VLOG_INFO(velmora::logging::get_logger("AsyncEventBus"), "Initiating shutdown...");
        const auto text = QString::fromStdString(err.finish());
        // The pattern covers the whole captured text, so a second console output would fail it by
        // doubling the line. The console layout has no source file and line number, unlike the
        // file layout.
        QVERIFY2(QRegularExpression(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - AsyncEventBus - )"
                                    R"(INFO - Initiating shutdown\.\.\.\n$)")
                     .match(text)
                     .hasMatch(),
                 qPrintable(text));
        // Setting up the file log removes the console output.
        velmora::logging::setup_file_logging(_path);
        // The first capture has been finished, so a new one is needed to show that standard error
        // now stays empty.
        CaptureFd err2(2);
        VLOG_INFO(velmora::logging::get_logger("AsyncEventBus"), "to file only");
        QCOMPARE(err2.finish(), std::string());
        QVERIFY(read_file(_path).find("to file only") != std::string::npos);
    }

    // Two paths are in play: the function deletes the file at log_file_path(), while the messages
    // about it go to the test's own log at _path, where they can be read.
    void fresh_log_path_deletes_only_the_current_file() {
        const auto path = velmora::logging::log_file_path();
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "previous run\n";
        std::ofstream(path.string() + ".1") << "older run\n";
        QCOMPARE(velmora::logging::get_fresh_log_file_path(), path);
        QVERIFY(!fs::exists(path));
        QVERIFY(fs::exists(path.string() + ".1"));
        QVERIFY(read_file(_path).find(" - Deleted old log file: " + path.string() + "\n") !=
                std::string::npos);
        // The second call finds nothing to delete. It must still return the path, and it says in
        // the log that there was no old file.
        QCOMPARE(velmora::logging::get_fresh_log_file_path(), path);
        QVERIFY(read_file(_path).find(" - No old log file found at " + path.string() +
                                      " to delete.\n") != std::string::npos);
    }

    // One logged message is cut to a fixed size, whatever the caller hands over: a dictated
    // text, a server's answer or an error text can be megabytes long. What was cut is named.
    void oversized_messages_are_cut_data() {
        QTest::addColumn<QString>("output");  // "file" | "console"
        QTest::addColumn<std::string>("text");
        QTest::addColumn<bool>("cut");
        const std::size_t cap = velmora::logging::LOG_MAX_MESSAGE_BYTES;
        // The limit applies to the message alone; the time, name and level in front of it do not
        // count.
        QTest::newRow("exactly the limit") << "file" << std::string(cap, 'x') << false;
        QTest::newRow("one byte over") << "file" << std::string(cap + 1, 'x') << true;
        QTest::newRow("16 MiB transcript")
            << "file"
            << "Final Transcript: " + std::string(16 << 20, 'w') << true;
        // The text grows by six bytes at a time, in characters of two and four bytes, so a cut at
        // a plain byte position could fall inside one. The result must still be valid UTF-8.
        std::string accents;
        while (accents.size() < 3 * cap) accents += "é🎤";  // two- and four-byte characters
        QTest::newRow("cut inside multi-byte characters") << "file" << accents << true;
        QTest::newRow("console output, 1 MiB") << "console" << std::string(1 << 20, 'c') << true;
    }
    void oversized_messages_are_cut() {
        QFETCH(QString, output);
        QFETCH(std::string, text);
        QFETCH(bool, cut);
        // The outputs are set up afresh for the row, so that a console row does not write to the
        // file from init().
        velmora::logging::remove_log_outputs();
        std::string written;
        if (output == "file") {
            velmora::logging::setup_file_logging(_path);
            VLOG_INFO(velmora::logging::get_logger("Transcriber"), "{}", text);
            written = read_file(_path);
        } else {
            velmora::logging::ensure_console_logging();
            CaptureFd err(2);
            VLOG_INFO(velmora::logging::get_logger("Transcriber"), "{}", text);
            written = err.finish();
        }
        QVERIFY(!written.empty() && written.back() == '\n');
        // The message field: from the text's first bytes to the line end.
        const auto at = written.find(text.substr(0, 16));
        QVERIFY(at != std::string::npos);
        // The entry's final newline is left out, so this is the message as logged, with the note
        // about the cut where there is one.
        const auto shown = written.substr(at, written.size() - at - 1);
        // The limit includes the note, so the kept text has to make room for it.
        QVERIFY2(shown.size() <= velmora::logging::LOG_MAX_MESSAGE_BYTES,
                 qPrintable(QString::number(shown.size())));
        QVERIFY(is_utf8(written));
        if (!cut) {
            QCOMPARE(shown, text);
            return;
        }
        static const QRegularExpression marker(R"(… \[(\d+) bytes cut\]$)");
        // The note fits well within 40 bytes. The piece may begin in the middle of a character,
        // which does no harm because the pattern is tied to the end only.
        const auto m = marker.match(QString::fromStdString(shown.substr(shown.size() - 40)));
        QVERIFY2(m.hasMatch(), qPrintable(QString::fromStdString(shown.substr(shown.size() - 40))));
        // The note is measured in UTF-8 bytes, not in QString characters: the ellipsis is one
        // character but three bytes.
        const auto kept =
            shown.substr(0, shown.size() - std::size_t(m.captured(0).toUtf8().size()));
        QCOMPARE(kept, text.substr(0, kept.size()));
        // The kept bytes and the number in the note must add up to the original size, so the
        // reported loss is exact to the byte.
        QCOMPARE(kept.size() + m.captured(1).toULongLong(), text.size());
        QVERIFY(kept.size() >
                velmora::logging::LOG_MAX_MESSAGE_BYTES - 64);  // nearly all of the room is used
    }

    // An error whose text is huge appears twice in its entry (in the message and in the trace's
    // last line); the entry as a whole stays within the limit and keeps the throw site.
    void oversized_error_keeps_its_throw_site() {
        const std::string huge = "quota: " + std::string(16 << 20, 'q');
        int throw_line = 0;
        try {
            // Belongs directly above the throw; a line between them would make the expected throw
            // site wrong.
            throw_line = __LINE__ + 1;
            throw velmora::base::Error(huge);
        } catch (const std::exception& e) {
            VLOG_EXCEPTION(velmora::logging::get_logger("AppCore"), "Error during API call: {}",
                           e.what());
        }
        // Takes the message line and the trace lines below it, but not the time, logger name and
        // level in front, since the limit is meant for the message part.
        const auto entry = message_of_entry(read_file(_path), "Error during API call: ");
        QVERIFY2(entry.size() <= velmora::logging::LOG_MAX_MESSAGE_BYTES,
                 qPrintable(QString::number(entry.size())));
        QVERIFY(is_utf8(entry));
        const auto lines = QString::fromStdString(entry).split('\n');
        // Three lines: the message, the error's type and text, and the throw site. The first two
        // are shortened separately; a single cut at the end of the entry would have removed the
        // throw site.
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[0].startsWith("Error during API call: quota: qqq"));
        QVERIFY(lines[0].contains(QRegularExpression(R"(… \[\d+ bytes cut\]$)")));
        QVERIFY(lines[1].startsWith("velmora::base::Error: quota: qqq"));
        QVERIFY(lines[1].contains(QRegularExpression(R"(… \[\d+ bytes cut\]$)")));
        QVERIFY2(
            lines[2].endsWith(
                QString("test_log.cpp:%1 in oversized_error_keeps_its_throw_site").arg(throw_line)),
            qPrintable(lines[2]));
    }

    // When the backups cannot be shifted (the folder became read-only, or directories sit at
    // the backups' names), app.log still never grows past its limit, logging goes on with the
    // newest lines, and the failure is reported once on standard error.
    void rotation_that_fails_keeps_the_file_within_its_limit_data() {
        QTest::addColumn<QString>("obstacle");
        QTest::newRow("read-only folder") << "read-only folder";
        QTest::newRow("directories at the backups' names") << "directories";
    }
    void rotation_that_fails_keeps_the_file_within_its_limit() {
        QFETCH(QString, obstacle);
        velmora::logging::remove_log_outputs();
        constexpr std::size_t limit = 4096;
        const auto dir = _path.parent_path();
        {
            // The file is made while the folder still allows it. Later it can be opened and
            // written in the read-only folder, but not renamed, so the rotation fails while
            // logging does not.
            std::ofstream(_path) << "an earlier line\n";
            ::chmod(_path.c_str(), 0600);
        }
        if (obstacle == "directories") {
            for (int i = 1; i <= velmora::logging::LOG_BACKUP_COUNT; ++i) {
                // A file cannot be renamed over a directory, and the entry inside keeps the
                // directory from being removed as an empty one.
                fs::create_directories(backup_of(_path, i) / "inside");
            }
        } else {
            // Read and execute still allow listing the folder and opening files in it, but
            // creating, renaming and deleting entries need write permission.
            fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
        }
        // The capture starts before the child does, so that the child inherits the redirected
        // standard error.
        CaptureFd err(2);
        const auto child = run_in_child(
            [this] {
                setup_file_logging(_path, limit, LOG_BACKUP_COUNT);
                auto log = velmora::logging::get_logger("Bulk");
                // 400 lines of more than 120 bytes are over ten times the limit, so the rotation
                // fails again and again. That gives the single report expected below its meaning.
                for (int i = 0; i < 400; ++i) {
                    VLOG_INFO(log, "line {} {}", i, std::string(60, 'b'));
                    // The size is checked after each line, not just at the end, and a value of 1
                    // tells the parent that the limit was passed.
                    if (fs::file_size(_path) > limit) return 1;
                }
                // The child's outputs end with it; the parent learns the outcome from this number
                // and from the files.
                return 0;
            },
            {.without_permission_override = true});
        const auto reported = err.finish();
        // Write permission must be back before the checks, because a failed check leaves the slot
        // at once and the next init() has to delete files here.
        fs::permissions(dir, fs::perms::owner_all);
        QCOMPARE(child.code, 0);
        // The last line must be the newest one, so keeping to the limit may cost old lines but not
        // new ones.
        QVERIFY(lines_of(_path).last().endsWith("line 399 " + QString(60, 'b')));
        QVERIFY(fs::is_regular_file(_path));
        QCOMPARE(reports_about(reported, _path).size(), 1);
        QVERIFY(read_file(_path).find("Could not rotate the log file") != std::string::npos);
        for (int i = 1; i <= velmora::logging::LOG_BACKUP_COUNT; ++i) {
            const auto backup = backup_of(_path, i);
            if (obstacle == "directories") {
                QVERIFY(fs::is_directory(backup / "inside"));
            }
            // init() uses a plain remove, which fails on a directory with something in it, so the
            // obstacles are cleared here.
            fs::remove_all(backup);
        }
    }

    // A log file that cannot be opened switches nothing off: the failure is reported once on
    // standard error, the lines meanwhile are dropped, and logging resumes by itself as soon as
    // the file can be written, with a note of what was lost. A link at app.log is never
    // followed, and nothing but a regular file is written to.
    void failed_open_is_reported_once_and_logging_resumes_data() {
        QTest::addColumn<QString>("obstacle");
        QTest::newRow("folder missing") << "folder missing";
        QTest::newRow("read-only folder") << "read-only folder";
        QTest::newRow("dangling link at app.log") << "dangling link";
        QTest::newRow("link to another file at app.log") << "link to a file";
        QTest::newRow("FIFO at app.log") << "fifo";
        QTest::newRow("directory at app.log") << "directory";
    }
    void failed_open_is_reported_once_and_logging_resumes() {
        QFETCH(QString, obstacle);
        velmora::logging::remove_log_outputs();
        const auto dir = _path.parent_path() / "logs";
        const auto path = dir / "app.log";
        const auto target = _path.parent_path() / "target.txt";
        // Rows share these paths, so what the row before left behind goes first.
        fs::remove_all(dir);
        fs::remove(target);
        if (obstacle != "folder missing") fs::create_directories(dir);
        if (obstacle == "dangling link") fs::create_symlink(target, path);
        if (obstacle == "link to a file") {
            std::ofstream(target) << "not a log\n";
            fs::create_symlink(target, path);
        }
        // Opening a FIFO for writing normally waits for a reader, and there is none here. If the
        // log did that the child would hang, which is what its time limit is for.
        if (obstacle == "fifo") QVERIFY(::mkfifo(path.c_str(), 0600) == 0);
        if (obstacle == "directory") fs::create_directories(path);
        if (obstacle == "read-only folder") {
            fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
        }

        CaptureFd err(2);
        const auto child = run_in_child(
            [&] {
                // The log is set up while the obstacle is in place. This must not throw, and the
                // logger must remain usable.
                velmora::logging::setup_file_logging(path);
                auto log = velmora::logging::get_logger("AppCore");
                for (int i = 0; i < 3; ++i) VLOG_INFO(log, "dropped {}", i);
                // The obstacle goes away.
                if (obstacle == "folder missing") fs::create_directories(dir);
                if (obstacle == "read-only folder") fs::permissions(dir, fs::perms::owner_all);
                if (obstacle != "folder missing" && obstacle != "read-only folder") {
                    // For a link this removes the link and not its target; it also removes the
                    // FIFO or the empty directory.
                    fs::remove(path);
                }
                // Nothing sets the log up again: this call itself must find that the file can be
                // opened now and write the note about the lost lines.
                VLOG_INFO(log, "resumed");
                VLOG_INFO(log, "and goes on");
                return 0;
            },
            {.limit = std::chrono::seconds(10), .without_permission_override = true});
        const auto reported = err.finish();
        std::error_code ec;
        // Gives the folder its permissions back for the reads below and for the next row's
        // removal, whatever the child got done.
        fs::permissions(dir, fs::perms::owner_all, ec);
        QVERIFY2(child.code == 0, qPrintable(QString("the child ended with %1").arg(child.code)));
        // Three lines failed, and setting up the log failed before them, but there must be one
        // report in total.
        QCOMPARE(reports_about(reported, path).size(), 1);
        // symlink_status does not follow links, so a link left at app.log would not pass as a
        // regular file.
        QVERIFY(fs::is_regular_file(fs::symlink_status(path)));
        QCOMPARE(mode_of(path), 0600u);
        const auto text = read_file(path);
        // The texts of the lost lines do not turn up later; the log just states how many there
        // were.
        QVERIFY(text.find("dropped") == std::string::npos);
        QVERIFY(text.find(" - 3 log lines could not be written") != std::string::npos);
        QVERIFY(text.find(" - resumed\n") != std::string::npos);
        QVERIFY(text.find(" - and goes on\n") != std::string::npos);
        // A log that followed the link would have created the target in this row, or added to it
        // in the next.
        if (obstacle == "dangling link") QVERIFY(!fs::exists(fs::symlink_status(target)));
        if (obstacle == "link to a file") QCOMPARE(read_file(target), std::string("not a log\n"));
    }

    // The log holds dictated text: app.log and its backups are readable by the user alone,
    // under any umask and also when an earlier run left app.log with wider permissions.
    void log_files_are_private_data() {
        QTest::addColumn<int>("mask");
        QTest::addColumn<bool>("earlier_file");
        // The masks are octal. With 022 a file created with default permissions would be 0644, and
        // with 0 it would be 0666; neither is private.
        QTest::newRow("usual 022") << 022 << false;
        QTest::newRow("permissive 000") << 0 << false;
        QTest::newRow("app.log of an earlier run, 0644") << 022 << true;
    }
    void log_files_are_private() {
        QFETCH(int, mask);
        QFETCH(bool, earlier_file);
        velmora::logging::remove_log_outputs();
        if (earlier_file) {
            std::ofstream(_path) << "an earlier run\n";
            ::chmod(_path.c_str(), 0644);
        }
        // The umask belongs to the whole process, so it is put back before the checks, where a
        // failure would leave the slot early.
        const mode_t previous = ::umask(mode_t(mask));
        velmora::logging::setup_file_logging(_path, 400, 2);
        // A line has about 103 bytes, so three fit into 400 and a fourth would make 412. Twenty
        // lines therefore rotate several times and fill both backups, whose permissions are
        // checked as well.
        for (int i = 0; i < 20; ++i)
            VLOG_INFO(velmora::logging::get_logger("R"), "{}", std::string(50, 'p'));
        ::umask(previous);
        QCOMPARE(mode_of(_path), 0600u);
        QCOMPARE(mode_of(backup_of(_path, 1)), 0600u);
        QCOMPARE(mode_of(backup_of(_path, 2)), 0600u);
    }

    // The previous run's app.log is removed at start whatever it is; a link goes, its target
    // is left alone.
    void fresh_log_path_removes_what_is_at_app_log_data() {
        QTest::addColumn<QString>("entry");
        QTest::newRow("regular file") << "file";
        QTest::newRow("dangling link") << "dangling link";
        QTest::newRow("link to a file") << "link to a file";
    }
    void fresh_log_path_removes_what_is_at_app_log() {
        QFETCH(QString, entry);
        const auto path = velmora::logging::log_file_path();
        const auto target = path.parent_path() / "elsewhere.txt";
        fs::create_directories(path.parent_path());
        // Both entries are removed first, since links and targets from other rows would stop the
        // setup below from creating its own.
        fs::remove(path);
        fs::remove(target);
        if (entry == "file") std::ofstream(path) << "previous run\n";
        if (entry == "link to a file") std::ofstream(target) << "kept\n";
        if (entry != "file") fs::create_symlink(target, path);
        QCOMPARE(velmora::logging::get_fresh_log_file_path(), path);
        // fs::exists on the path alone follows links and would report a dangling link as absent,
        // so the entry itself is looked up.
        QVERIFY(!fs::exists(fs::symlink_status(path)));
        QVERIFY(read_file(_path).find(" - Deleted old log file: " + path.string() + "\n") !=
                std::string::npos);
        if (entry == "dangling link") QVERIFY(!fs::exists(fs::symlink_status(target)));
        // Deleting must not reach through the link: the target keeps its content.
        if (entry == "link to a file") QCOMPARE(read_file(target), std::string("kept\n"));
        fs::remove(target);
    }

    void user_id_is_replaced_whole_and_logged() {
        // Expects that nothing earlier in this process has set a user ID.
        QCOMPARE(velmora::config::get_global_user_id(), std::optional<std::string>());
        velmora::config::set_global_user_id(std::string("user-17"));
        QCOMPARE(velmora::config::get_global_user_id(), std::optional<std::string>("user-17"));
        // An empty optional clears the ID again; it is logged as None.
        velmora::config::set_global_user_id(std::nullopt);
        QCOMPARE(velmora::config::get_global_user_id(), std::optional<std::string>());
        const auto text = read_file(_path);
        QVERIFY(text.find(" - Global user ID set to: user-17\n") != std::string::npos);
        QVERIFY(text.find(" - Global user ID set to: None\n") != std::string::npos);
        velmora::config::get_global_session_id();
        QVERIFY(read_file(_path).find(" - Global session ID set to: ") != std::string::npos);
    }
};

QTEST_GUILESS_MAIN(LogTest)
#include "test_log.moc"
