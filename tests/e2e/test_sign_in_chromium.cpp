// Browser sign-in through a real headless Chromium: the program opens the sign-in page of a fake
// web site, whose script sends the browser on to the program's loopback callback address with a
// refresh token; the program then verifies that token against a fake HTTPS backend.

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>
#include <QtTest>
#include <atomic>
#include <mutex>

#include "async/async.h"
#include "backend/api_request_handler.h"
#include "backend/refresh_token_service.h"
#include "core/app_core.h"
#include "fakes/fake_backend.h"
#include "platform/desktop.h"
#include "support/log_capture.h"
#include "support/test_pki.h"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

const char* CHROMIUM = "/usr/bin/chromium";
const std::string BROWSER_TOKEN = "rt-browser";

// What the sign-in page does in the browser: it hands the refresh token to the callback address
// it was given.
const char* SIGN_IN_PAGE = R"j(<!doctype html>
<html><head><title>Sign in</title></head><body>
<p>Signing in...</p>
<script>
  const callback = new URLSearchParams(location.search).get("callback_url");
  location.href = callback + "?token=rt-browser";
</script>
</body></html>)j";

}  // namespace

class SignInChromiumTest : public QObject {
    Q_OBJECT

  private slots:
    void sign_in_through_the_browser() {
        QVERIFY2(QFileInfo(CHROMIUM).isExecutable(), "Debian's chromium is not installed");
        LogCapture log;

        FakeBackend backend(pki("trusted"));
        std::atomic<int> issued{0};
        backend.on("POST", "/refresh_id_token",
                   [&issued](const FakeBackend::Request&, httplib::Response& res) {
                       res.set_content(R"j({"id_token": "idt-browser-)j" +
                                           std::to_string(++issued) +
                                           R"j(", "expires_in": 3600, "user_id": "user-1"})j",
                                       "application/json");
                   });
        backend.on("GET", "/", [](const FakeBackend::Request& r, httplib::Response& res) {
            res.status = r.header("Authorization").rfind("Bearer idt-browser-", 0) == 0 ? 200 : 401;
        });
        backend.on("POST", "/user_info", 200, R"j({"status": "ok"})j");
        backend.on("GET", "/settings", 200, R"j({"transcription/language": "en"})j");
        FakeBackend site;
        site.on("GET", "/app_login", 200, SIGN_IN_PAGE, "text/html");
        FakeBackend geolocation;
        geolocation.on("GET", "/json", 200, R"j({"city": "Testville"})j");

        qputenv("VELMORA_EXTRA_CA_FILE", QByteArray::fromStdString(pki("trusted-ca.pem")));
        qputenv("CLOUD_FUNCTION_URL", QByteArray::fromStdString(backend.url()));
        qputenv("VELMORA_WEBSITE_ORIGIN", QByteArray::fromStdString(site.url()));
        qputenv("VELMORA_GEOLOCATION_URL", QByteArray::fromStdString(geolocation.url()));

        // The system's URL handler is the browser; here it is a headless Chromium with a
        // profile of its own that is thrown away afterwards.
        QTemporaryDir profile;
        QVERIFY(profile.isValid());
        QProcess chromium;
        // The browser's own chatter (no D-Bus here, and so on) is kept out of the test output
        // and shown only when the sign-in fails.
        const QString browser_log = profile.filePath("chromium.log");
        chromium.setProcessChannelMode(QProcess::MergedChannels);
        chromium.setStandardOutputFile(browser_log);
        std::vector<std::string> opened;
        platform::set_url_opener([&](const std::string& url) {
            opened.push_back(url);
            chromium.start(
                CHROMIUM,
                {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile.path(), QString::fromStdString(url)});
            return chromium.waitForStarted(10000);
        });

        std::mutex mutex;
        QStringList statuses;
        std::atomic<int> logins{0};
        QObject context;
        core::AppCoreCallbacks callbacks;
        callbacks.update_status_callback = [&](const std::string& message,
                                               std::optional<std::string> colour) {
            std::lock_guard lock(mutex);
            statuses << QString::fromStdString(colour ? message + " [" + *colour + "]" : message);
        };
        callbacks.schedule_coro_callback = [&context](std::function<void()> fn) {
            QMetaObject::invokeMethod(&context, std::move(fn), Qt::QueuedConnection);
        };
        callbacks.login_successful_callback = [&logins] { ++logins; };
        auto app = std::make_unique<core::AppCore>(callbacks);
        core::SignInTimings timings;
        timings.token_wait = 60s;
        app->set_sign_in_timings_for_testing(timings);

        async::run_until_complete(app->start_login());
        const bool signed_in = QTest::qWaitFor([&] { return logins.load() == 1; }, 60000);

        chromium.terminate();
        if (!chromium.waitForFinished(10000)) {
            chromium.kill();
            chromium.waitForFinished(10000);
        }
        platform::set_url_opener({});
        async::run_until_complete(app->stop_all_services());
        const std::optional<async::TaskRef> waiter = app->token_wait_for_testing();
        if (!signed_in) {
            QFile chatter(browser_log);
            if (chatter.open(QIODevice::ReadOnly)) qWarning("%s", chatter.readAll().constData());
        }
        // The stop has ended the token wait and everything after it.
        const bool waiter_ended = !waiter || waiter->done();

        {
            std::lock_guard lock(mutex);
            QVERIFY2(signed_in, qPrintable(statuses.join(" | ")));
            QCOMPARE(statuses,
                     (QStringList{"Starting login...", "Opening browser for Google Sign-In...",
                                  "Verifying authorization..."}));
        }
        QVERIFY(waiter_ended);

        // The browser loaded the sign-in page with the loopback callback address...
        QCOMPARE(opened.size(), std::size_t(1));
        const auto pages = site.requests("/app_login");
        QVERIFY(!pages.empty());
        const QUrlQuery query(QString::fromStdString(pages.front().query));
        const QUrl callback(query.queryItemValue("callback_url", QUrl::FullyDecoded));
        QCOMPARE(callback.scheme(), QString("http"));
        QCOMPARE(callback.host(), QString("localhost"));
        QCOMPARE(callback.path(), QString("/callback"));
        QVERIFY(callback.port() >= core::DEFAULT_PORT &&
                callback.port() <= core::DEFAULT_PORT + core::PORT_SEARCH_SPAN);
        // ...and the token it brought back is the session's, stored and used for the backend.
        QCOMPARE(backend::RefreshTokenService().load_token(),
                 std::optional<std::string>(BROWSER_TOKEN));
        const auto refreshes = backend.requests("/refresh_id_token");
        QVERIFY(!refreshes.empty());
        QVERIFY(refreshes.front().body.find("\"" + BROWSER_TOKEN + "\"") != std::string::npos);
        QVERIFY(log.has_message("Received refresh token via callback."));
        QVERIFY(log.text().find(BROWSER_TOKEN) == std::string::npos);
    }
};

QTEST_GUILESS_MAIN(SignInChromiumTest)
#include "test_sign_in_chromium.moc"
