// Browser sign-in on the local cloud's real page: the application's core opens the page in a
// headless Chromium, a person (here the DevTools protocol) types a name and presses the button,
// the browser is sent to the application's loopback callback with the sign-in's one-time state,
// and the token it brings is verified, stored by the vault and accepted by the local cloud.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>
#include <atomic>

#include "async/async.h"
#include "backend/api_request_handler.h"
#include "backend/refresh_token_service.h"
#include "core/app_core.h"
#include "local_cloud_process.h"
#include "platform/desktop.h"
#include "support/devtools.h"

using namespace velmora;
using namespace localcloud_test;

namespace {

const char* CHROMIUM = "/usr/bin/chromium";

}  // namespace

class LocalCloudSignInTest : public QObject {
    Q_OBJECT

  private slots:
    void sign_in_through_the_real_page() {
        QVERIFY2(QFileInfo(CHROMIUM).isExecutable(), "Debian's chromium is not installed");
        QTemporaryDir data;
        LocalCloud cloud(data.path());
        QVERIFY2(cloud.wait_ready(), qPrintable(cloud.log()));
        for (const auto& [name, value] : cloud.env) {
            qputenv(name.c_str(), QByteArray::fromStdString(value));
        }

        QTemporaryDir profile;
        QVERIFY(profile.isValid());
        QProcess chromium;
        chromium.setProcessChannelMode(QProcess::MergedChannels);
        chromium.setStandardOutputFile(profile.filePath("chromium.log"));
        // The browser trusts the local cloud's authority as a person's would after importing
        // it; a throw-away profile has no such store, so certificate errors are waived there.
        platform::set_url_opener([&](const std::string& url) {
            chromium.start(
                CHROMIUM,
                {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--ignore-certificate-errors", "--remote-debugging-port=0",
                 "--user-data-dir=" + profile.path(), QString::fromStdString(url)});
            return chromium.waitForStarted(10000);
        });

        std::atomic<int> logins{0};
        QObject context;
        core::AppCoreCallbacks callbacks;
        callbacks.schedule_coro_callback = [&context](std::function<void()> fn) {
            QMetaObject::invokeMethod(&context, std::move(fn), Qt::QueuedConnection);
        };
        callbacks.login_successful_callback = [&logins] { ++logins; };
        std::string account;
        callbacks.account_callback = [&account](const std::string& name) { account = name; };
        auto app = std::make_unique<core::AppCore>(callbacks);
        core::SignInTimings timings;
        timings.token_wait = std::chrono::seconds(90);
        app->set_sign_in_timings_for_testing(timings);
        async::run_until_complete(app->start_login());

        const QString page = devtools::page_address(profile.path(), "/app_login");
        // The target exists before its document has loaded: ask until the form is there.
        QString clicked;
        for (int attempt = 0; !page.isEmpty() && attempt < 100 && !clicked.contains("sent");
             ++attempt) {
            clicked = devtools::evaluate(page,
                                         "(() => { const name = document.querySelector("
                                         "'input[name=name]'); if (!name) return 'waiting';"
                                         " name.value = 'Dana';"
                                         " document.querySelector('button.primary').click();"
                                         " return 'sent'; })()");
            if (!clicked.contains("sent")) QTest::qWait(200);
        }
        const bool signed_in = QTest::qWaitFor([&] { return logins.load() == 1; }, 60000);

        chromium.terminate();
        if (!chromium.waitForFinished(10000)) {
            chromium.kill();
            chromium.waitForFinished(10000);
        }
        platform::set_url_opener({});
        async::run_until_complete(app->stop_all_services());
        if (!signed_in) {
            QFile chatter(profile.filePath("chromium.log"));
            if (chatter.open(QIODevice::ReadOnly)) qWarning("%s", chatter.readAll().constData());
            qWarning("%s", qPrintable(cloud.log()));
        }
        QVERIFY2(!page.isEmpty(), "the sign-in page did not open in the browser");
        QVERIFY2(clicked.contains("sent"), qPrintable(clicked));
        QVERIFY(signed_in);
        // The page handed the sign-in's one-time state back (the local cloud's deployment
        // requires it), and the window learns whose session it is.
        QVERIFY(cloud.env.at("VELMORA_SIGN_IN_STATE") == "required");
        QCOMPARE(account, std::string("Dana"));

        // The vault holds the token the page issued, and the local cloud accepts it.
        const auto stored = backend::RefreshTokenService().load_token();
        QVERIFY(stored.has_value());
        auto& api = backend::ApiRequestHandler::get_instance();
        api.reset();
        auto& fresh =
            backend::ApiRequestHandler::get_instance(cloud.env.at("CLOUD_FUNCTION_URL"), *stored);
        QCOMPARE(fresh.make_request("GET", fresh.cloud_function_url()).status, 200L);
        fresh.reset();
        QVERIFY(cloud.log().contains("POST /app_login 303"));
    }
};

QTEST_GUILESS_MAIN(LocalCloudSignInTest)
#include "test_localcloud_sign_in.moc"
