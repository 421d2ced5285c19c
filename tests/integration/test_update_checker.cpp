// The update checker against fake servers over HTTPS with the test CA: the update information
// through the authenticated client (versions newer, equal, older; answers missing, empty,
// invalid or not an object; a 401 once; an unreachable backend within the 10 s limit), the
// system identifier through the platform seam, and the package download (streamed pieces and
// their progress, no length header, gzip/deflate, redirects, safe file names, failures and
// cancels that never harm an earlier file, a stalled server, the download as a task on the loop).

#include <zlib.h>
#include <QScopeGuard>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "async/run.h"
#include "backend/api_request_handler.h"
#include "fakes/fake_backend.h"
#include "platform/fake/fake_system_info.h"
#include "support/log_capture.h"
#include "support/test_pki.h"
#include "updates/update_checker.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace velmora;
using namespace std::chrono_literals;
using updates::DownloadOutcome;
using updates::DownloadResult;
using updates::Json;
using updates::UpdateChecker;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The API client is one instance per process, so a client left by an earlier test is reset before
// one is made for this server's address. Tests that expect the first bearer token to be idt-1 rely
// on starting without a token from an earlier row.
backend::ApiRequestHandler& fresh_client(const std::string& url) {
    if (backend::ApiRequestHandler::instance_exists()) {
        backend::ApiRequestHandler::get_instance().reset();
    }
    return backend::ApiRequestHandler::get_instance(url, "rt-1");
}

// A backend that hands out numbered ID tokens and serves the update information.
struct UpdateBackend {
    std::atomic<int> issued{0};  // before the server, whose handler uses it
    FakeBackend server{pki("trusted")};
    UpdateBackend() {
        // Numbering the tokens lets a test tell from a request's bearer header which refresh it
        // followed. The first answer is {"id_token": "idt-1", "expires_in": 3600}, the next
        // carries idt-2, and so on, counted per backend object.
        server.on("POST", "/refresh_id_token",
                  [this](const FakeBackend::Request&, httplib::Response& res) {
                      res.set_content(R"({"id_token": "idt-)" + std::to_string(++issued) +
                                          R"(", "expires_in": 3600})",
                                      "application/json");
                  });
        // The environment belongs to the process, so this address stays set after the object is
        // gone, until something overwrites it. A test that wants another address must set it after
        // constructing the backend, as unreachable_within_the_limit does.
        qputenv("VELMORA_UPDATE_URL", QByteArray::fromStdString(server.url() + "/get_update_info"));
    }
};

// Makes bytes that look random but are the same on every run, by a xorshift generator from a fixed
// seed, keeping the low 8 bits of each state. They hardly compress, and a mix-up of pieces shows
// in a comparison, which a uniform filling would hide. The seed must not be zero: xorshift maps
// zero to zero, and the output would be all zero bytes.
std::string payload(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return out;
}

// RFC 1952 gzip (window bits 31) or RFC 1950 zlib, which HTTP calls "deflate" (window bits 15).
std::string compress(const std::string& data, int window_bits) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    // Sized for the worst case beforehand, because the single deflate call below has no loop that
    // could supply more room. The size actually produced is cut to afterwards with total_out.
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    // zlib's input pointer is not const by default, hence the cast; deflate reads the input and
    // does not write to it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Reads the bytes unchanged, without newline translation. A file that cannot be opened reads as an
// empty string, so a comparison with non-empty content fails in the test instead of throwing here.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held. The stream is a temporary, destroyed at the end of the
// statement, so the content is written out and the file closed before the caller goes on.
void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Names are gathered in a set, so comparisons do not depend on the order in which the directory
// lists them. A folder that cannot be opened gives an empty set through the error code, so an
// empty result covers both an empty folder and a missing one.
std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Records the progress calls in order as pairs of bytes written and total. The callback holds a
// pointer to this object, which therefore has to outlive the download, and it returns true because
// false would cancel the transfer.
struct Progress {
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    updates::ProgressCallback callback() {
        return [this](std::int64_t written, std::int64_t total) {
            calls.emplace_back(written, total);
            return true;
        };
    }
};

// Serves `size` bytes in pieces of 4 KiB every `interval`, with a length header, until the
// client goes away (or, so that a client that never stops fails rather than hangs, for at most
// 5 s); `stopped` is set when the server stops sending.
void serve_slowly(FakeBackend& server, const std::string& path, std::size_t size,
                  std::chrono::milliseconds interval, std::atomic<bool>& stopped,
                  std::atomic<long long>& stopped_at_ms) {
    server.on("GET", path,
              [size, interval, &stopped, &stopped_at_ms](const FakeBackend::Request&,
                                                         httplib::Response& res) {
                  // The size given here becomes the length header, so the client knows the full
                  // amount although it will usually go away long before receiving it.
                  res.set_content_provider(
                      size, "application/octet-stream",
                      [interval, started = Clock::now()](std::size_t offset, std::size_t length,
                                                         httplib::DataSink& sink) {
                          // The first piece goes out without a pause, so a client has some data
                          // and a progress call before the first wait begins.
                          if (offset > 0) std::this_thread::sleep_for(interval);
                          // The time is checked after the pause, so a long interval overshoots the
                          // 5 s. With 4000 ms, pieces go out at about 0 s and 4 s, and the third
                          // turn, at about 8 s, returns false and drops the connection.
                          if (Clock::now() - started > 5s) return false;
                          const std::string piece(std::min<std::size_t>(length, 4096), 'x');
                          return sink.write(piece.data(), piece.size());
                      },
                      [&stopped, &stopped_at_ms](bool) {
                          // The releaser runs when the server is finished with the response,
                          // whether the transfer succeeded or not. The time is stored before the
                          // flag, so a thread that has seen the flag set reads a valid time.
                          stopped_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                              Clock::now().time_since_epoch())
                                              .count();
                          stopped = true;
                      });
              });
}

// Milliseconds on the same steady clock that serve_slowly uses for stopped_at_ms, so the two can
// be subtracted. The value is no time of day; only differences mean something.
long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Each slot sets up its own fake server and checker, while one log capture and one temporary
// folder serve the whole run. Since the log keeps growing, tests about log uploads take the count
// before the action and compare it afterwards instead of expecting an absolute number.
class UpdateCheckerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<LogCapture> _log;
    std::unique_ptr<QTemporaryDir> _dir;

    // Every request for a log upload leaves one of these two lines.
    std::size_t uploads_requested() const {
        // Adding both lines makes the count independent of whether the upload could start on the
        // machine that runs the test.
        return _log->count("Initiated non-blocking upload for log file") +
               _log->count("Cannot upload.");
    }
    // The " - " stands between a log line's header and its message, so the prefix has to begin a
    // message. Matching a beginning lets tests leave out endings that vary from run to run, such
    // as an address with its port.
    bool log_has(const std::string& prefix) const {
        return _log->text().find(" - " + prefix) != std::string::npos;
    }
    // Removes what an earlier data row left under this name and returns the path without creating
    // the folder. Tests that put a file there first must create it themselves; the others leave
    // that to the checker.
    fs::path fresh_dir(const std::string& name) const {
        const auto dir = fs::path(_dir->path().toStdString()) / name;
        fs::remove_all(dir);
        return dir;
    }

  private slots:
    void initTestCase() {
        // The fake servers write to connections the client has closed (cancelled downloads).
        std::signal(SIGPIPE, SIG_IGN);
        // Lets the clients accept the certificates of the servers made with the "trusted" files.
        // Servers made with the "other" files are not covered, which the row about a certificate
        // from another CA depends on.
        qputenv("VELMORA_EXTRA_CA_FILE", QByteArray::fromStdString(pki("trusted-ca.pem")));
        _log = std::make_unique<LogCapture>();
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
    }

    // What one answer of the update-information endpoint makes of a check with the application
    // version 0.1.0.
    void check_outcomes_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("available");
        QTest::addColumn<bool>("has_info");
        QTest::addColumn<bool>("upload");
        QTest::addColumn<QString>("logged");  // a message, or the beginning of one
        const QString none = "No update available. Current version is up-to-date or newer.";
        const QString newer = "Update available: version ";
        const auto answer = [](const char* version) {
            // The member "extra", with a list inside, is one the check has no use for. It is here
            // so that the comparison of the whole answer would show a member dropped or reordered
            // on the way.
            return QString(R"({"latest_version": "%1", "download_link": "https://dl/app.dmg", )"
                           R"("mandatory_update": false, "extra": {"kept": [1, 2]}})")
                .arg(version);
        };
        QTest::newRow("equal") << 200 << answer("0.1.0") << false << true << false << none;
        QTest::newRow("older") << 200 << answer("0.0.9") << false << true << false << none;
        QTest::newRow("newer patch") << 200 << answer("0.1.1") << true << true << false << newer;
        // Two components against three: the first already decides, since 1 is greater than 0. A
        // comparison by length or as plain numbers of digits would not do.
        QTest::newRow("newer major") << 200 << answer("1.0") << true << true << false << newer;
        // A post-release sorts after the release it belongs to, so 0.1.0.post1 is newer than 0.1.0
        // although the three numbers are equal.
        QTest::newRow("post-release")
            << 200 << answer("0.1.0.post1") << true << true << false << newer;
        // A release candidate sorts before its own release but after the previous one: 0.1.0 <
        // 0.1.1rc1 < 0.1.1. It is therefore offered as an update.
        QTest::newRow("next rc") << 200 << answer("0.1.1rc1") << true << true << false << newer;
        // The candidate of the running version comes before it, 0.1.0rc1 < 0.1.0, so nothing is
        // offered.
        QTest::newRow("own rc") << 200 << answer("0.1.0rc1") << false << true << false << none;
        QTest::newRow("same, other spelling")
            << 200 << answer(" V0.1.0.0 ") << false << true << false << none;
        QTest::newRow("latest_version missing")
            << 200 << R"({"download_link": "https://dl/app.dmg"})" << false << false << true
            << "Manifest is missing 'latest_version' field.";
        QTest::newRow("latest_version empty")
            << 200 << R"({"latest_version": ""})" << false << false << true
            << "Manifest is missing 'latest_version' field.";
        QTest::newRow("latest_version null")
            << 200 << R"({"latest_version": null})" << false << false << true
            << "Manifest is missing 'latest_version' field.";
        QTest::newRow("latest_version a word")
            << 200 << R"({"latest_version": "next"})" << false << false << true
            << "Could not parse latest version string 'next' from manifest: Invalid version: "
               "'next'";
        // The number is not turned into the text "2", which would have counted as newer than
        // 0.1.0. It is refused as a version, and the check reports no information.
        QTest::newRow("latest_version a number")
            << 200 << R"({"latest_version": 2})" << false << false << true
            << "Could not parse latest version string '2' from manifest: Invalid version: 2 is a "
               "number, not a text";
        QTest::newRow("empty object") << 200 << "{}" << false << false << true
                                      << "Could not retrieve latest version information. "
                                         "Skipping update check.";
        // An empty list is treated like an empty object, as no information at all. A list with
        // something in it takes another path and raises an error, see
        // non_object_answer_reaches_the_caller.
        QTest::newRow("empty list") << 200 << "[]" << false << false << true
                                    << "Could not retrieve latest version information. "
                                       "Skipping update check.";
        QTest::newRow("not JSON") << 200 << "<html>" << false << false << true
                                  << "An unexpected error occurred while fetching/parsing update "
                                     "info: the update information is not JSON";
        // The 100 brackets are balanced, so the text is well-formed and its nesting depth alone
        // makes the checker refuse it.
        QTest::newRow("too deep") << 200 << QString(100, '[') + QString(100, ']') << false << false
                                  << true
                                  << "An unexpected error occurred while fetching/parsing update "
                                     "info: the update information is not JSON";
        // The expected text stops before the address because the server's port differs from run to
        // run.
        QTest::newRow("404") << 404 << R"({"error": "none"})" << false << false << true
                             << "Error fetching update information from endpoint: 404 Client "
                                "Error for url: ";
        QTest::newRow("500") << 500 << "{}" << false << false << true
                             << "Error fetching update information from endpoint: 500 Server "
                                "Error for url: ";
    }
    void check_outcomes() {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(bool, available);
        QFETCH(bool, has_info);
        QFETCH(bool, upload);
        QFETCH(QString, logged);
        UpdateBackend backend;
        backend.server.on("GET", "/get_update_info", status, body.toStdString());
        auto& api = fresh_client(backend.server.url());
        UpdateChecker checker(&api);
        // The table is written for this version. Should the application's version change, this
        // line fails first and names the cause, instead of the rows failing one by one with
        // puzzling results.
        QCOMPARE(checker.current_version_str, std::string("0.1.0"));

        const auto uploads_before = uploads_requested();
        const auto [update_available, info] = checker.check_for_updates();
        QCOMPARE(update_available, available);
        QCOMPARE(info.has_value(), has_info);
        if (has_info) {
            // The whole answer comes back, members it does not know included, in their order.
            QCOMPARE(info->dump(), Json::parse(body.toStdString()).dump());
        }
        QVERIFY2(log_has(logged.toStdString()), qPrintable(logged));
        // Compared as a yes or no: a row marked for upload needs at least one new request, and the
        // other rows none, so an ordinary "no update" must not send a log.
        QCOMPARE(uploads_requested() > uploads_before, upload);

        // One authenticated GET with the system identifier as its only parameter.
        const auto requests = backend.server.requests("/get_update_info");
        // Exactly one request also for the 404 and 500 rows: an error status is not tried again.
        // Only a 401 leads to a second request, which unauthorized_once covers.
        QCOMPARE(requests.size(), std::size_t(1));
        QCOMPARE(requests[0].method, std::string("GET"));
        QCOMPARE(requests[0].header("Authorization"), std::string("Bearer idt-1"));
        QCOMPARE(requests[0].query, std::string("system_identifier=Linux"));
        QVERIFY(log_has("Fetching update info from: " + backend.server.url() +
                        "/get_update_info with URL parameters: {'system_identifier': 'Linux'}"));
    }

    // JSON that is not an object is not an answer the check can read: its caller hears of it.
    void non_object_answer_reaches_the_caller_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("error");
        QTest::newRow("list")
            << R"(["0.2.0"])"
            << R"(The update information is not a JSON object but array: ["0.2.0"])";
        // The error text names the JSON type and then the value. Lists and numbers appear as JSON,
        // while a string appears without its quotes, as the next row shows.
        QTest::newRow("number") << "5"
                                << "The update information is not a JSON object but "
                                   "number: 5";
        QTest::newRow("text") << R"("0.2.0")"
                              << "The update information is not a JSON object but string: 0.2.0";
    }
    void non_object_answer_reaches_the_caller() {
        QFETCH(QString, body);
        QFETCH(QString, error);
        UpdateBackend backend;
        backend.server.on("GET", "/get_update_info", 200, body.toStdString());
        UpdateChecker checker(&fresh_client(backend.server.url()));
        QString caught;
        // If nothing is thrown, the text stays empty and the comparison below fails. An exception
        // of a type outside UpdateInfoError is not caught here, so it cannot pass for the expected
        // one.
        try {
            (void)checker.check_for_updates();
        } catch (const updates::UpdateInfoError& e) {
            caught = e.what();
        }
        QCOMPARE(caught, error);
    }

    // A 401 makes the client refresh and ask again once; a second 401 is a failed fetch.
    void unauthorized_once_data() {
        QTest::addColumn<QString>("accepted_token");
        QTest::addColumn<bool>("available");
        QTest::newRow("accepted after the refresh") << "idt-2" << true;
        // The backend hands out idt-1 and idt-2 in this test, so idt-9 is a token that the client
        // does not come to hold, and both of its requests are refused.
        QTest::newRow("refused again") << "idt-9" << false;
    }
    void unauthorized_once() {
        QFETCH(QString, accepted_token);
        QFETCH(bool, available);
        UpdateBackend backend;
        // The token is captured by value, so the handler has its own copy for as long as the
        // server keeps it.
        backend.server.on("GET", "/get_update_info",
                          [token = accepted_token.toStdString()](const FakeBackend::Request& r,
                                                                 httplib::Response& res) {
                              if (r.header("Authorization") != "Bearer " + token) {
                                  res.status = 401;
                                  return;
                              }
                              res.set_content(R"({"latest_version": "0.2.0"})", "application/json");
                          });
        UpdateChecker checker(&fresh_client(backend.server.url()));
        const auto [update_available, info] = checker.check_for_updates();
        QCOMPARE(update_available, available);
        QCOMPARE(info.has_value(), available);
        // The first request carries idt-1 and gets a 401, the second carries idt-2. The number is
        // the same in both rows, which shows that a second 401 does not start another round.
        QCOMPARE(backend.server.count("/get_update_info"), 2);
        // One refresh fetches the first token, the other follows the 401. A third would mean that
        // the client went on refreshing after being refused again.
        QCOMPARE(backend.server.count("/refresh_id_token"), 2);
        if (!available) {
            QVERIFY(log_has("Error fetching update information from endpoint: 401 Client Error"));
        }
    }

    // An unreachable backend fails within the 10 s limit: a refused connection at once, a peer
    // that accepts the connection and never answers after the limit.
    void unreachable_within_the_limit_data() {
        QTest::addColumn<bool>("silent");
        QTest::newRow("connection refused") << false;
        QTest::newRow("silent peer") << true;
    }
    void unreachable_within_the_limit() {
        QFETCH(bool, silent);
        UpdateBackend backend;
        auto& api = fresh_client(backend.server.url());
        // The token is fetched while the backend can still be reached. The check below then meets
        // the dead address with the update request itself, and the measured time contains no
        // refresh.
        QVERIFY(api.get_id_token());

        // A listening socket that is never accepted: the kernel completes the connection, the
        // TLS handshake gets no answer. Closed again: nothing listens there.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port is left at zero, which tells the kernel to pick a free one at bind. getsockname
        // reads back which one it was, so parallel runs do not collide on a fixed number.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        QCOMPARE(::listen(fd, 4), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        const auto port = ntohs(address.sin_port);
        if (!silent) ::close(fd);
        // Replaces the address that the UpdateBackend constructor set, so it has to come after
        // that object is made. Token requests still go to the real fake backend.
        qputenv("VELMORA_UPDATE_URL",
                QByteArray("https://127.0.0.1:") + QByteArray::number(port) + "/get_update_info");

        UpdateChecker checker(&api);
        const auto uploads_before = uploads_requested();
        const auto started = Clock::now();
        const auto [update_available, info] = checker.check_for_updates();
        const auto waited = Clock::now() - started;
        // Closed after the check has returned. Closing it earlier would end the pending
        // connection, and the check would see an error instead of silence until its limit.
        if (silent) ::close(fd);

        QVERIFY(!update_available);
        QVERIFY(!info);
        // The bounds lie around the 10 s limit: 13 s leaves room for a loaded machine, and more
        // than 9 s for the silent peer shows that the limit ended the wait and not some earlier
        // error.
        QVERIFY2(waited < 13s, "the check outlasted its 10 s limit");
        if (silent) QVERIFY2(waited > 9s, "the check gave up before its 10 s limit");
        QVERIFY(log_has("Error fetching update information from endpoint: "));
        QVERIFY(uploads_requested() > uploads_before);
    }

    void without_api_client_or_version() {
        UpdateBackend backend;
        backend.server.on("GET", "/get_update_info", 200, R"({"latest_version": "0.2.0"})");

        UpdateChecker checker;  // the main window's: the client comes later
        QCOMPARE(checker.check_for_updates(), std::make_pair(false, std::optional<Json>()));
        QVERIFY(
            log_has("An unexpected error occurred while fetching/parsing update info: no API "
                    "client is set"));
        // The checker uses the client that is set when a check runs, so the object that just
        // failed for want of one now succeeds without being rebuilt.
        checker.api_request_handler = &fresh_client(backend.server.url());
        QVERIFY(checker.check_for_updates().first);

        // Counted before the constructor runs, because the constructor itself parses the version,
        // logs the failure and asks for the upload. Taking the count one line later would miss it.
        const auto uploads_before = uploads_requested();
        UpdateChecker broken(&backend::ApiRequestHandler::get_instance(), "zero point one");
        QVERIFY(!broken.current_version);
        QVERIFY(
            log_has("Could not parse the application version 'zero point one': Invalid "
                    "version: 'zero point one'"));
        QVERIFY(uploads_requested() > uploads_before);
        // Forgets the successful request made above, so that the count of zero at the end speaks
        // about the checker with the unreadable version alone: it gives up before asking the
        // backend.
        backend.server.clear_requests();
        QCOMPARE(broken.check_for_updates(), std::make_pair(false, std::optional<Json>()));
        QVERIFY(
            _log->has_message("Current version is not set or invalid. Cannot check for updates."));
        QCOMPARE(backend.server.count("/get_update_info"), 0);
    }

    // The system identifier, decided from what the platform reports, as it reaches the backend.
    void system_identifier_data() {
        QTest::addColumn<QString>("os");
        QTest::addColumn<QString>("machine");
        QTest::addColumn<bool>("macos");
        QTest::addColumn<QString>("identifier");
        QTest::newRow("macOS on Apple silicon") << "Darwin"
                                                << "arm64" << true << "MacOS Apple Silicon";
        QTest::newRow("macOS on Intel") << "Darwin"
                                        << "x86_64" << true << "MacOS Intel";
        // An unknown processor on macOS is not an error. Its name is put in parentheses into the
        // identifier, so the backend still learns what it was.
        QTest::newRow("macOS, other processor")
            << "Darwin"
            << "ppc64" << true << "MacOS Unknown Architecture (ppc64)";
        // Outside macOS the processor plays no part: "arm64" is reported here, yet the identifier
        // is the bare system name.
        QTest::newRow("not macOS") << "Windows"
                                   << "arm64" << false << "Windows";
        // An empty system name means that no fake is installed and the real platform answers. On a
        // kernel other than Linux the expected value is "?", so the row fails there.
        QTest::newRow("this system")
            << ""
            << "" << false << (QSysInfo::kernelType() == "linux" ? "Linux" : "?");
    }
    void system_identifier() {
        QFETCH(QString, os);
        QFETCH(QString, machine);
        QFETCH(bool, macos);
        QFETCH(QString, identifier);
        platform::FakeSystemInfo fake(os.toStdString(), machine.toStdString(), macos);
        if (!os.isEmpty()) platform::set_system_info(&fake);
        // Declared after the fake, so it runs before the fake is destroyed and the platform code
        // is not left with a pointer to a dead object. It also runs when a failed check returns
        // early, which keeps the fake out of the tests that follow.
        const auto restore = qScopeGuard([] { platform::set_system_info(nullptr); });

        QCOMPARE(QString::fromStdString(UpdateChecker::get_system_info()), identifier);
        UpdateBackend backend;
        backend.server.on("GET", "/get_update_info", 200, R"({"latest_version": "0.1.0"})");
        UpdateChecker checker(&fresh_client(backend.server.url()));
        QVERIFY(checker.get_latest_version_info());
        const auto query = backend.server.requests("/get_update_info").at(0).query;
        // Compares the raw query, so the encoding is checked as well: "MacOS Apple Silicon" has to
        // arrive as MacOS%20Apple%20Silicon, and the parentheses around ppc64 as %28 and %29.
        QCOMPARE(QString::fromStdString(query),
                 QString("system_identifier=") +
                     QString::fromLatin1(QUrl::toPercentEncoding(identifier)));
    }

    // The saved name is the URL's last path segment as it stands, or the fallback when that is
    // no safe name; a query is no part of it; nothing lands outside the target folder.
    void download_file_names_data() {
        QTest::addColumn<QString>("url_path");     // as the URL carries it
        QTest::addColumn<QString>("served_path");  // as the server sees it
        QTest::addColumn<QString>("saved_as");
        const QString fallback = updates::FALLBACK_DOWNLOAD_NAME;
        QTest::newRow("plain") << "/packages/app-1.2.dmg"
                               << "/packages/app-1.2.dmg"
                               << "app-1.2.dmg";
        // The query has a slash and dots of its own, and the fragment follows it. Both must be cut
        // off before the last segment is looked for; splitting at the last slash first would yield
        // a name beginning with "b..".
        QTest::newRow("query and fragment") << "/packages/app-1.2.dmg?sig=a/b..%2F&x=1#part"
                                            << "/packages/app-1.2.dmg"
                                            << "app-1.2.dmg";
        // The server decodes %20 to a space, but the saved name keeps the three characters as they
        // stand in the URL.
        QTest::newRow("encoded, kept encoded") << "/packages/my%20app.dmg"
                                               << "/packages/my app.dmg"
                                               << "my%20app.dmg";
        QTest::newRow("trailing slash") << "/packages/"
                                        << "/packages/" << fallback;
        QTest::newRow("no path") << ""
                                 << "/" << fallback;
        // The client resolves the dots before sending, so "/packages/.." is requested as "/". The
        // name is still taken from the URL as given, where the last segment is "..", and that is
        // refused.
        QTest::newRow("dot dot") << "/packages/.."
                                 << "/" << fallback;
        QTest::newRow("dot") << "/packages/."
                             << "/packages/" << fallback;
        // Encoded dots are not resolved on the way, so the server sees "/packages/..". The name
        // has to be judged in its decoded form as well, or "%2e%2e" would pass as harmless text.
        QTest::newRow("encoded dot dot") << "/packages/%2e%2e"
                                         << "/packages/.." << fallback;
        QTest::newRow("encoded slash") << "/packages/a%2Fb"
                                       << "/packages/a/b" << fallback;
        QTest::newRow("encoded backslash") << "/packages/a%5Cb"
                                           << "/packages/a\\b" << fallback;
        // The NUL is appended as a QChar because one inside the literal would end the string
        // early.
        QTest::newRow("encoded NUL")
            << "/packages/%00" << QString("/packages/") + QChar(0) << fallback;
    }
    void download_file_names() {
        QFETCH(QString, url_path);
        QFETCH(QString, served_path);
        QFETCH(QString, saved_as);
        FakeBackend server(pki("trusted"));
        const auto body = payload(20000);
        server.on("GET", served_path.toStdString(), 200, body, "application/octet-stream");
        const auto root = fresh_dir("names");
        const auto target = root / "downloads";

        UpdateChecker checker;
        const auto result =
            checker.download_update_package(server.url() + url_path.toStdString(), target.string());
        QVERIFY(result.completed());
        // The returned path is absolute and lies directly in the target folder. Together with the
        // two listings below, this shows that the file is where the result says and nowhere else.
        QCOMPARE(*result.path, fs::absolute(target) / saved_as.toStdString());
        QCOMPARE(read_file(*result.path), body);
        // An exact set, not a search for one name: a temporary file left behind after success
        // would fail here. The listing of the parent folder in the next line would show a file
        // that had escaped upwards.
        QCOMPARE(files_in(target), std::set<std::string>{saved_as.toStdString()});
        QCOMPARE(files_in(root), std::set<std::string>{"downloads"});
        QVERIFY(_log->has_message("Created target directory for download: " + target.string()));
        QVERIFY(_log->has_message("Successfully downloaded update to " + result.path->string()));
    }

    // The body arrives whole, in pieces of at most 8192 bytes, each reported with the total of
    // the length header, or 0 on every call when the server sends none; an encoded body is
    // decoded first.
    void download_streams_with_progress_data() {
        QTest::addColumn<QString>("encoding");  // "", "gzip", "deflate", "chunked"
        QTest::newRow("length header") << "";
        QTest::newRow("no length header") << "chunked";
        QTest::newRow("gzip") << "gzip";
        QTest::newRow("deflate") << "deflate";
    }
    void download_streams_with_progress() {
        QFETCH(QString, encoding);
        // The first 100,000 bytes hardly compress and the 100,000 equal bytes nearly vanish, so
        // the encoded body is a little over half of the original. That stays under the
        // three-quarter bound of 150,000 checked below, yet is long enough to arrive in many
        // pieces.
        const auto body = payload(100'000) + std::string(100'000, 'z');  // the tail compresses
        std::string sent = body;
        if (encoding == "gzip") sent = compress(body, 31);
        if (encoding == "deflate") sent = compress(body, 15);
        FakeBackend server(pki("trusted"));
        server.on("GET", "/app.bin",
                  [&, encoding](const FakeBackend::Request&, httplib::Response& res) {
                      if (encoding == "chunked") {
                          res.set_chunked_content_provider(
                              "application/octet-stream",
                              [&body](std::size_t offset, httplib::DataSink& sink) {
                                  // A chunked answer has no length, so the end must be announced:
                                  // once the offset reaches the body size, done() sends the
                                  // closing chunk. Without it the client would go on waiting for
                                  // more.
                                  if (offset >= body.size()) {
                                      sink.done();
                                      return true;
                                  }
                                  // The pieces sent are larger than the 8192 bytes allowed per
                                  // progress call, so the splitting has to happen in the client.
                                  // The 200,000 bytes go out as six pieces of 30,000 and one of
                                  // 20,000.
                                  const auto n = std::min<std::size_t>(30000, body.size() - offset);
                                  return sink.write(body.data() + offset, n);
                              });
                          return;
                      }
                      if (!encoding.isEmpty()) {
                          res.set_header("Content-Encoding", encoding.toStdString());
                      }
                      res.set_content(sent, "application/octet-stream");
                  });
        const auto target = fresh_dir("stream");
        Progress progress;
        UpdateChecker checker;
        const auto result = checker.download_update_package(server.url() + "/app.bin",
                                                            target.string(), progress.callback());
        QVERIFY(result.completed());
        QCOMPARE(read_file(target / "app.bin"), body);

        QVERIFY(!progress.calls.empty());
        // The total comes from the length header, so for gzip and deflate it is the compressed
        // size, whereas the first number counts decoded bytes. The last call for an encoded body
        // therefore reports more written than the total.
        const std::int64_t total =
            encoding == "chunked" ? 0 : static_cast<std::int64_t>(sent.size());
        std::int64_t previous = 0;
        for (const auto& [written, reported_total] : progress.calls) {
            QCOMPARE(reported_total, total);
            // Strictly greater, so a call that reports no new bytes counts as an error too. The
            // first call is compared with zero.
            QVERIFY(written > previous);
            QVERIFY(written - previous <= 8192);
            previous = written;
        }
        QCOMPARE(previous, static_cast<std::int64_t>(body.size()));
        if (!encoding.isEmpty() && encoding != "chunked") {
            // Guards the test itself: if compression had gained nothing, the rows for gzip and
            // deflate would prove little about decoding.
            QVERIFY(sent.size() < body.size() * 3 / 4);  // it really travelled compressed
            QCOMPARE(server.requests("/app.bin")
                             .at(0)
                             .header("Accept-Encoding")
                             .find(encoding.toStdString()) != std::string::npos,
                     true);
        }
    }

    // A redirect is followed; the name is the one of the URL that was asked for.
    void download_follows_redirects() {
        FakeBackend server(pki("trusted"));
        const auto body = payload(5000);
        server.on("GET", "/latest/app.dmg",
                  [&](const FakeBackend::Request&, httplib::Response& res) {
                      // The target has a different file name, so the listing below can tell
                      // whether the saved name came from the requested URL or from the redirect.
                      res.set_redirect(server.url() + "/files/app-1.2.3.dmg", 302);
                  });
        server.on("GET", "/files/app-1.2.3.dmg", 200, body, "application/octet-stream");
        const auto target = fresh_dir("redirect");
        UpdateChecker checker;
        const auto result =
            checker.download_update_package(server.url() + "/latest/app.dmg", target.string());
        QVERIFY(result.completed());
        QCOMPARE(read_file(target / "app.dmg"), body);
        QCOMPARE(files_in(target), std::set<std::string>{"app.dmg"});
        // Plain requests: no bearer token, to either address.
        for (const auto& r : server.requests()) QVERIFY(r.header("Authorization").empty());
    }

    // A failed attempt returns no path, leaves an earlier file of the same name as it was and
    // nothing else behind, logs its error by kind and reports it.
    void download_failure_keeps_earlier_file_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("logged");
        QTest::newRow("404") << "404"
                             << "Error downloading update package: 404 Client Error: Not Found "
                                "for url: ";
        QTest::newRow("500") << "500"
                             << "Error downloading update package: 500 Server Error: Internal "
                                "Server Error for url: ";
        QTest::newRow("broken off halfway") << "broken"
                                            << "Error downloading update package: ";
        // An exception from the caller's callback does not leave the download. It is caught,
        // logged with its text and turned into a failed result, with the same clean-up as a
        // network error.
        QTest::newRow("callback throws") << "throws"
                                         << "An unexpected error occurred during download: "
                                            "the progress display broke";
        QTest::newRow("target folder is a file")
            << "file target"
            << "IOError during file download/save: [Errno 20] Not a directory: ";
        QTest::newRow("not a URL") << "bad url"
                                   << "Error downloading update package: Invalid URL 'no url "
                                      "here/app-1.2.dmg': ";
        QTest::newRow("certificate from another CA") << "other ca"
                                                     << "Error downloading update package: ";
    }
    void download_failure_keeps_earlier_file() {
        QFETCH(QString, kind);
        QFETCH(QString, logged);
        const std::size_t size = 200'000;
        const auto body = payload(size);
        // Declared before the server because the handler writes to it and may still be running
        // while the server shuts down.
        std::atomic<bool> half_sent{false};
        FakeBackend server(pki(kind == "other ca" ? "other" : "trusted"));
        server.on("GET", "/packages/app-1.2.dmg",
                  [&](const FakeBackend::Request&, httplib::Response& res) {
                      if (kind == "404" || kind == "500") {
                          res.status = kind.toInt();
                          res.set_content("no", "text/plain");
                          return;
                      }
                      if (kind == "broken") {
                          res.set_content_provider(
                              size, "application/octet-stream",
                              [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                  // Sends ten pieces of 10,000 bytes. At offset 100,000, half of
                                  // the announced 200,000, it returns false, so the client sees
                                  // the connection end before the promised length has arrived.
                                  if (offset >= size / 2) {
                                      half_sent = true;
                                      return false;  // drops the connection
                                  }
                                  return sink.write(body.data() + offset, 10000);
                              });
                          return;
                      }
                      res.set_content(body, "application/octet-stream");
                  });
        const auto target = fresh_dir("failure");
        fs::create_directories(target);
        // Has the very name that the download would be saved under, so overwriting it too early,
        // or removing it in the clean-up, shows in the content check at the end.
        write_file(target / "app-1.2.dmg", "the earlier download");

        UpdateChecker checker;
        std::string url = server.url() + "/packages/app-1.2.dmg";
        std::string target_dir = target.string();
        updates::ProgressCallback callback = [](std::int64_t, std::int64_t) { return true; };
        if (kind == "throws") {
            callback = [](std::int64_t written, std::int64_t) -> bool {
                // With at most 8192 bytes per call, the limit is passed at the seventh call at the
                // earliest (57,344 bytes). By then a partial file exists, and the clean-up has
                // something to remove.
                if (written > 50'000) throw std::runtime_error("the progress display broke");
                return true;
            };
        }
        // The target folder is given as the path of the earlier file. Creating a folder there must
        // fail, and the file itself must survive the attempt.
        if (kind == "file target") target_dir = (target / "app-1.2.dmg").string();
        if (kind == "bad url") url = "no url here/app-1.2.dmg";

        const auto uploads_before = uploads_requested();
        const auto result = checker.download_update_package(url, target_dir, callback);
        QCOMPARE(result.outcome, DownloadOutcome::failed);
        QVERIFY(!result.path);
        QVERIFY2(log_has(logged.toStdString()), qPrintable(logged));
        QVERIFY(uploads_requested() > uploads_before);
        QCOMPARE(read_file(target / "app-1.2.dmg"), std::string("the earlier download"));
        QCOMPARE(files_in(target), std::set<std::string>{"app-1.2.dmg"});
        // Shows that the transfer really stopped midway and not before it began. The logged path
        // also shows that the partial data lay in the target folder under a temporary name, not
        // under the final one.
        if (kind == "broken") {
            QVERIFY(half_sent);
            QVERIFY(log_has("Cleaned up partially downloaded file: " + target.string() +
                            "/velmora-download-"));
        }
    }

    // A cancel in the middle of a slow transfer stops it within a second, from the progress
    // callback, from another thread, or by cancelling the task that awaits the download; the
    // partial file goes, an earlier file stays, and the result says cancelled, not failed.
    void download_cancel_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("interval_ms");  // between the server's pieces
        QTest::addColumn<int>("limit_ms");     // from the cancel to the end of the download
        QTest::newRow("callback returns false") << "callback" << 50 << 1000;
        QTest::newRow("stop from another thread") << "stop" << 50 << 1000;
        QTest::newRow("task cancelled") << "task" << 50 << 1000;
        // No byte arrives that could carry the stop along: it must wake the waiting transfer.
        QTest::newRow("stop while nothing arrives") << "stop" << 4000 << 500;
    }
    void download_cancel() {
        QFETCH(QString, how);
        QFETCH(int, interval_ms);
        QFETCH(int, limit_ms);
        // Decides how the test waits below: with 4 s between pieces, five progress calls cannot be
        // waited for, and the server thread notices the closed connection too late to be timed.
        const bool silent = interval_ms > 1000;
        // What the server's handler uses outlives it: the handler may still run while it stops.
        std::atomic<bool> stopped{false};
        std::atomic<long long> stopped_at{0};
        FakeBackend server(pki("trusted"));
        // 50 MB at 4 KiB every 50 ms: the whole would take more than ten minutes.
        serve_slowly(server, "/app.dmg", 50'000'000, std::chrono::milliseconds(interval_ms),
                     stopped, stopped_at);
        const auto target = fresh_dir("cancel");
        fs::create_directories(target);
        write_file(target / "app.dmg", "the earlier download");
        UpdateChecker checker;
        const auto url = server.url() + "/app.dmg";
        const auto uploads_before = uploads_requested();

        std::atomic<int> calls{0};
        std::atomic<long long> cancelled_at{0};
        DownloadResult result;
        long long returned_at = 0;
        if (how == "callback") {
            result = checker.download_update_package(url, target.string(),
                                                     [&](std::int64_t, std::int64_t) {
                                                         // Calls one to four let the transfer go on. The
                                                         // fifth notes the time and returns false, which is
                                                         // the cancel.
                                                         if (++calls < 5) return true;
                                                         cancelled_at = now_ms();
                                                         return false;
                                                     });
            returned_at = now_ms();
        } else if (how == "stop") {
            std::stop_source stop;
            // Waits for progress before stopping, so that the cancel falls into a running transfer
            // and not into the connection set-up. In the silent case one call is enough, since the
            // second piece is 4 s away.
            std::thread canceller([&] {
                while (calls < (silent ? 1 : 5)) std::this_thread::sleep_for(5ms);
                if (silent) std::this_thread::sleep_for(300ms);  // well inside the silence
                // Noted before the request, so the measured time includes the whole reaction to
                // it.
                cancelled_at = now_ms();
                stop.request_stop();
            });
            result = checker.download_update_package(
                url, target.string(),
                [&](std::int64_t, std::int64_t) {
                    // Lets the transfer continue each time, so the stop token is the one thing
                    // that can cancel this download.
                    ++calls;
                    return true;
                },
                stop.get_token());
            returned_at = now_ms();
            // Joined after the end time is taken, so the wait for the thread is not counted. It
            // must happen before the thread object is destroyed, which would otherwise terminate
            // the program.
            canceller.join();
        } else {
            auto task = checker.download_update_package_async(
                url, target.string(), [&](std::int64_t, std::int64_t) { ++calls; });
            // Waiting this way keeps the event loop running, which the task needs to deliver its
            // progress calls.
            QTRY_VERIFY_WITH_TIMEOUT(calls >= 5, 10000);
            cancelled_at = now_ms();
            task.cancel();
            QTRY_VERIFY_WITH_TIMEOUT(task.done(), 200);  // the awaiting flow ends at once
            QVERIFY_THROWS_EXCEPTION(async::CancelledError, task.result());
            // Taken right after the task ended and compared once the worker has finished and the
            // partial file is gone. A progress call that was still queued at the cancel and
            // delivered late would change the number.
            const int calls_at_cancel = calls;
            // The transfer stops on its worker; the partial file goes with it.
            QTRY_VERIFY_WITH_TIMEOUT(stopped, 2000);
            QTRY_COMPARE_WITH_TIMEOUT(files_in(target), std::set<std::string>{"app.dmg"}, 2000);
            QCOMPARE(calls.load(), calls_at_cancel);  // no progress after the task ended
            // A cancelled task throws instead of returning a result, so the outcome is filled in
            // by hand to let the common checks below run. For this row they test the timing, the
            // files and the log, not the outcome.
            result.outcome = DownloadOutcome::cancelled;
            returned_at = now_ms();
        }
        QCOMPARE(result.outcome, DownloadOutcome::cancelled);
        QVERIFY(!result.path);
        qInfo("cancel (%s, a piece every %d ms): over after %lld ms", qPrintable(how), interval_ms,
              returned_at - cancelled_at);
        QVERIFY2(returned_at - cancelled_at < limit_ms, "the transfer ran on after the cancel");
        // A server that sleeps 4 s between pieces learns of the closed connection only at its next
        // write, so these bounds cannot apply to the silent row.
        if (!silent) {
            QTRY_VERIFY_WITH_TIMEOUT(stopped, 2000);
            QVERIFY2(stopped_at - cancelled_at < 1500, "the server kept sending after the cancel");
        }
        QCOMPARE(read_file(target / "app.dmg"), std::string("the earlier download"));
        QCOMPARE(files_in(target), std::set<std::string>{"app.dmg"});
        QVERIFY(log_has("Download of the update was cancelled: " + url));
        QVERIFY(!log_has("Error downloading update package: " + url));
        // Equality, in contrast to the failure tests: a cancel is logged but must not ask for a
        // log upload.
        QCOMPARE(uploads_requested(), uploads_before);  // a cancel is not an error
    }

    // A server that stops sending is given up after the wait-for-data limit, not before, even
    // though the whole transfer has no limit.
    void download_stall_times_out() {
        // Ends the server's wait early. It is declared before the server so that the handler does
        // not outlive it.
        std::atomic<bool> release{false};
        FakeBackend server(pki("trusted"));
        server.on("GET", "/app.dmg", [&](const FakeBackend::Request&, httplib::Response& res) {
            res.set_content_provider(100'000, "application/octet-stream",
                                     [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset > 0) {
                                             // Holds the connection open without sending for up to
                                             // 100 times 50 ms, about 5 s. That is far longer than
                                             // the client's 1 s limit, so the client has to be the
                                             // one that gives up.
                                             for (int i = 0; i < 100 && !release; ++i)
                                                 std::this_thread::sleep_for(50ms);
                                             return false;
                                         }
                                         const std::string piece(10'000, 'x');
                                         return sink.write(piece.data(), piece.size());
                                     });
        });
        const auto target = fresh_dir("stall");
        UpdateChecker checker;
        checker.download_read_timeout = 1s;
        const auto started = Clock::now();
        const auto result =
            checker.download_update_package(server.url() + "/app.dmg", target.string());
        const auto waited = Clock::now() - started;
        release = true;
        qInfo("a stalled transfer with a 1 s limit failed after %lld ms",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
        QCOMPARE(result.outcome, DownloadOutcome::failed);
        // The window around the 1 s limit allows for timer tolerance below and a loaded machine
        // above. Its upper end is still well short of the server's 5 s, so a failure caused by the
        // server closing cannot pass for the timeout.
        QVERIFY2(waited >= 900ms, "gave up before the limit");
        QVERIFY2(waited < 2500ms, "waited far beyond the limit");
        QVERIFY(
            log_has("Error downloading update package: Read timed out: no data received for "
                    "1 s from " +
                    server.url() + "/app.dmg"));
        // The first 10,000 bytes had arrived, so a partial file that survived the timeout would be
        // found here.
        QVERIFY(files_in(target).empty());
    }

    // An empty target folder gives a failed result and a message of its own. Unlike the failures
    // above it asks for no log upload, hence the equality at the end.
    void download_without_target_dir() {
        const auto uploads_before = uploads_requested();
        UpdateChecker checker;
        const auto result = checker.download_update_package("https://127.0.0.1:9/app.dmg", "");
        QCOMPARE(result.outcome, DownloadOutcome::failed);
        QVERIFY(_log->has_message("Target directory for download is not specified."));
        QCOMPARE(uploads_requested(), uploads_before);
    }

    // As a task, the download leaves the loop free: timers fire, progress arrives on the loop
    // thread, and the result is the saved file. The server sends each piece after the first only
    // once the loop's timer has fired since the piece before, so a download that held the loop
    // would stall and fail, however fast or loaded the machine.
    void download_as_task_keeps_the_loop_running() {
        static constexpr std::size_t SIZE = 60'000;
        static constexpr std::size_t PIECE = 4096;
        std::atomic<int> ticks{0};
        FakeBackend server(pki("trusted"));
        server.on("GET", "/app.dmg", [&ticks](const FakeBackend::Request&, httplib::Response& res) {
            res.set_content_provider(
                SIZE, "application/octet-stream",
                [&ticks, seen = ticks.load(), started = Clock::now()](
                    std::size_t, std::size_t length, httplib::DataSink& sink) mutable {
                    // The remembered count starts at the value it had when the request came in, so
                    // the first piece waits for a tick too. If the loop stands still for 10 s from
                    // the start, the handler returns false and the download fails.
                    while (ticks.load() == seen) {
                        if (Clock::now() - started > 10s) return false;
                        std::this_thread::sleep_for(1ms);
                    }
                    // Remembers the tick that released this piece, so the next one needs a new
                    // tick. The lambda is mutable because this value lives in its own capture.
                    seen = ticks.load();
                    const std::string piece(std::min(length, PIECE), 'x');
                    return sink.write(piece.data(), piece.size());
                });
        });
        const auto target = fresh_dir("task");
        UpdateChecker checker;
        QTimer timer;
        connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start(10);
        std::vector<std::int64_t> seen;
        bool on_loop_thread = true;
        auto task = checker.download_update_package_async(
            server.url() + "/app.dmg", target.string(), [&](std::int64_t written, std::int64_t) {
                // Once false it stays false, so a single call on a wrong thread is enough to fail
                // the check after the download.
                on_loop_thread = on_loop_thread &&
                                 QThread::currentThread() == QCoreApplication::instance()->thread();
                seen.push_back(written);
            });
        // Runs the event loop until the task is done. The timer and the progress calls are served
        // by this same loop, so they can run only if the download does not block it.
        const auto result = async::run_until_complete(task);
        QVERIFY2(result.completed(), "the loop stood still during the download");
        QCOMPARE(read_file(target / "app.dmg"), std::string(SIZE, 'x'));
        QVERIFY(on_loop_thread);
        QVERIFY(!seen.empty());
        // The last progress call must have been delivered before the task finished, or the final
        // count would be missing here.
        QCOMPARE(seen.back(), std::int64_t(SIZE));
        // The size rounded up to whole pieces: (60,000 + 4,095) / 4,096 gives 15, the last piece
        // having 2,656 bytes. Each piece used up a tick of its own, so at least 15 must have
        // fired.
        QVERIFY(ticks >= static_cast<int>((SIZE + PIECE - 1) / PIECE));
    }
};

// Supplies main with an application object that needs no display, whose event loop drives the
// tasks and timers. The generated file included next holds the meta-object code for the test
// class, which is needed here because the class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(UpdateCheckerTest)
#include "test_update_checker.moc"
