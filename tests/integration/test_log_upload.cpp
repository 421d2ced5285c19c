// The log upload against an in-process stand-in of the storage API: what is sent, under which
// object name, how many uploads run at once, and that failures stay in the log.

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtTest>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/identifiers.h"
#include "diagnostics/log_upload.h"
#include "logging/log_file.h"
#include "support/fake_storage.h"
#include "support/log_capture.h"

using namespace velmora::diagnostics;
using namespace velmora::logging;
using namespace velmora::config;
using namespace std::chrono_literals;

namespace {

constexpr auto kGenerous = 20s;

// A port on which nothing listens: bound once to get a free number, then closed.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string expected_target(const std::string& encoded_name) {
    return "/upload/storage/v1/b/velmora-log/o?uploadType=media&name=" + encoded_name;
}

}  // namespace

class LogUploadTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        _log = std::make_unique<LogCapture>();
        _storage = std::make_unique<FakeStorage>();
        qputenv("VELMORA_LOG_UPLOAD_URL", QByteArray::fromStdString(_storage->url()));
        write_file(velmora::logging::log_file_path(),
                   "2026-01-01 10:00:00,000 - AppCore - INFO - x:1 - started\n");
    }

    void cleanup() {
        _storage->open_gate();  // a failed check may have left uploads held
        QVERIFY(wait_for_log_uploads_idle(kGenerous));
        _storage.reset();
        _log.reset();
    }

    // Before sign-in the object is "None$<session>.log"; once a user ID is known, later uploads
    // of the same run go to "<user>$<same session>.log". The whole current file is sent as is.
    void object_name_follows_the_user_id() {
        velmora::config::set_global_user_id(std::nullopt);
        const std::string sid = velmora::config::get_global_session_id();
        const auto path = velmora::logging::log_file_path();
        const std::string first = "first line\r\nnon-ASCII: caf\xc3\xa9 \xe2\x82\xac\n";
        write_file(path, first);

        upload_log_file_non_blocking();
        QVERIFY(_log->has_message("Initiated non-blocking upload for log file: " + path.string() +
                                  " using global session ID."));
        QVERIFY(wait_for_log_uploads_idle(kGenerous));

        velmora::config::set_global_user_id("u-42 x/y");
        std::string second = first + std::string(200'000, 'z') + "\nlast line\n";
        write_file(path, second);
        upload_log_file_non_blocking();
        QVERIFY(wait_for_log_uploads_idle(kGenerous));

        const auto got = _storage->received();
        QCOMPARE(got.size(), std::size_t(2));
        QCOMPARE(got[0].target, expected_target("None%24" + sid + ".log"));
        QCOMPARE(got[0].name, "None$" + sid + ".log");
        QCOMPARE(got[0].bucket, std::string("velmora-log"));
        QCOMPARE(got[0].upload_type, std::string("media"));
        QVERIFY(got[0].body == first);
        QCOMPARE(got[0].content_type, std::string("text/plain"));
        QVERIFY(!got[0].has_authorization);

        QCOMPARE(got[1].target, expected_target("u-42%20x%2Fy%24" + sid + ".log"));
        QCOMPARE(got[1].name, "u-42 x/y$" + sid + ".log");
        QVERIFY(got[1].body == second);

        QVERIFY(_log->has_message("File " + path.string() + " uploaded to velmora-log/None$" + sid +
                                  ".log"));
        QVERIFY(_log->has_message("File " + path.string() + " uploaded to velmora-log/u-42 x/y$" +
                                  sid + ".log"));
        QCOMPARE(_log->count(" - ERROR - "), std::size_t(0));
    }

    // At most two uploads run at once. Requests made while an upload of the file is queued and
    // not started join it, since it reads the file (and the identifiers) when it starts; a
    // request made while uploads run queues one more, which sends the newer lines.
    void uploads_run_two_at_a_time_and_queued_requests_join() {
        velmora::config::set_global_user_id("early");
        const std::string sid = velmora::config::get_global_session_id();
        const auto path = velmora::logging::log_file_path();
        _storage->close_gate();
        upload_log_file_non_blocking();
        QVERIFY(_storage->wait_for(1, 1));
        upload_log_file_non_blocking();
        QVERIFY(_storage->wait_for(2, 2));
        for (int i = 0; i < 5; ++i) upload_log_file_non_blocking();

        // Give a third worker, if there were one, every chance to show up at the server.
        QTest::qWait(300);
        QCOMPARE(_storage->received().size(), std::size_t(2));
        QVERIFY(!wait_for_log_uploads_idle(0ms));

        velmora::config::set_global_user_id("late");
        write_file(path, "written after the requests\n");
        _storage->open_gate();
        QVERIFY(wait_for_log_uploads_idle(kGenerous));

        const auto got = _storage->received();
        QCOMPARE(got.size(), std::size_t(3));
        QCOMPARE(_storage->max_in_flight(), 2);
        QCOMPARE(got[0].name, "early$" + sid + ".log");
        QCOMPARE(got[1].name, "early$" + sid + ".log");
        QCOMPARE(got[2].name, "late$" + sid + ".log");
        QCOMPARE(got[2].body, std::string("written after the requests\n"));
        QCOMPARE(_log->count(" uploaded to velmora-log/"), std::size_t(3));
    }

    void missing_log_file_sends_nothing() {
        const auto path = velmora::logging::log_file_path();
        std::filesystem::remove(path);

        upload_log_file_non_blocking();
        QVERIFY(wait_for_log_uploads_idle(kGenerous));

        QVERIFY(_log->has_message("Log file not found at " + path.string() + ". Cannot upload."));
        QCOMPARE(_log->count(" - LogUpload - WARNING - "), std::size_t(1));
        QCOMPARE(_log->count("Initiated non-blocking upload"), std::size_t(0));
        QCOMPARE(_storage->received().size(), std::size_t(0));
    }

    // A failed upload is logged with its trace, never thrown, and not tried again.
    void failure_is_logged_not_thrown_data() {
        QTest::addColumn<int>("status");  // 0: nothing listens
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("requests");

        QTest::newRow("bucket refuses anonymous writes")
            << 403 << "403 Client Error: Forbidden for url: " << 1;
        QTest::newRow("storage fails") << 503 << "503 Server Error: Service Unavailable" << 1;
        QTest::newRow("server down") << 0 << "Failed to connect to 127.0.0.1 port" << 0;
    }
    void failure_is_logged_not_thrown() {
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(int, requests);
        const auto path = velmora::logging::log_file_path();
        if (status == 0) {
            qputenv("VELMORA_LOG_UPLOAD_URL",
                    QByteArray::fromStdString("http://127.0.0.1:" + std::to_string(closed_port())));
        } else {
            _storage->set_status(status);
        }

        QVERIFY_THROWS_NO_EXCEPTION(upload_log_file_non_blocking());
        QVERIFY(wait_for_log_uploads_idle(kGenerous));

        const std::string message_start =
            "Error uploading file " + path.string() + " to GCS bucket velmora-log: ";
        const std::string text = _log->text();
        QCOMPARE(_log->count(" - LogUpload - ERROR - "), std::size_t(1));
        const auto at = text.find(message_start);
        QVERIFY2(at != std::string::npos, text.c_str());
        const auto message_end = text.find('\n', at);
        const std::string detail =
            text.substr(at + message_start.size(), message_end - at - message_start.size());
        QVERIFY2(!detail.empty(), text.c_str());
        QVERIFY2(detail.find(error.toStdString()) != std::string::npos, detail.c_str());
        // The trace follows on the next lines: the HTTP client's error with its text, thrown
        // in the HTTP client.
        const auto trace_end = text.find('\n', message_end + 1);
        const std::string trace = text.substr(message_end + 1, trace_end - message_end - 1);
        QVERIFY2(trace.starts_with("velmora::net::Http") &&
                     trace.find("Error: " + detail) != std::string::npos,
                 text.c_str());
        QVERIFY2(text.find("\n  thrown at net/http.cpp:", message_end) == trace_end, text.c_str());
        QCOMPARE(_log->count(" uploaded to velmora-log/"), std::size_t(0));
        QCOMPARE(_storage->received().size(), std::size_t(requests));
    }

    // Something other than the log at its name (put there during the run) is never sent: a
    // FIFO does not block the worker, a link is not followed.
    void odd_entry_at_the_log_name_is_not_sent_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("fifo") << "fifo";
        QTest::newRow("link to another file") << "link";
    }
    void odd_entry_at_the_log_name_is_not_sent() {
        QFETCH(QString, kind);
        const auto path = velmora::logging::log_file_path();
        std::filesystem::remove(path);
        if (kind == "fifo") {
            QCOMPARE(::mkfifo(path.c_str(), 0600), 0);
        } else {
            const auto secret = path.parent_path() / "elsewhere.txt";
            write_file(secret, "not the log\n");
            std::filesystem::create_symlink(secret, path);
        }
        upload_log_file_non_blocking();
        QVERIFY(wait_for_log_uploads_idle(kGenerous));
        std::filesystem::remove(path);
        QCOMPARE(_storage->received().size(), std::size_t(0));
        QCOMPARE(_log->count(" - LogUpload - ERROR - "), std::size_t(1));
    }

  private:
    std::unique_ptr<LogCapture> _log;
    std::unique_ptr<FakeStorage> _storage;
};

QTEST_GUILESS_MAIN(LogUploadTest)
#include "test_log_upload.moc"
