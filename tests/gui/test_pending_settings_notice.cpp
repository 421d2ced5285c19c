// What the windows say about settings the user saved while the backend could not take them,
// against the HTTPS fake backend: the main window's status line stays for as long as they wait
// (a passing message covers it for its own time only) and goes when the backend has taken them;
// the settings window, opened meanwhile, says the same.

#include <QFontDatabase>
#include <QLabel>
#include <QSlider>
#include <QStatusBar>
#include <QtTest>
#include <atomic>
#include <filesystem>
#include <memory>

#include "async/async.h"
#include "backend/api_request_handler.h"
#include "backend/settings_handler.h"
#include "config/resources.h"
#include "fakes/fake_backend.h"
#include "gui/main_window.h"
#include "gui/settings_window.h"
#include "gui/style_sheet.h"
#include "gui_test_support.h"
#include "platform/paths.h"
#include "support/test_pki.h"

using namespace velmora;
using namespace velmora::backend;
using velmora::gui::MainWindow;
using velmora::gui::SettingsWindow;

namespace {

const QString WAITING_TEXT =
    QStringLiteral("Settings not saved to the server yet; Velmora will keep trying.");

QString resource(const char* file, const char* folder) {
    return QString::fromStdString(config::resource_path(file, folder).string());
}

}  // namespace

class PendingSettingsNoticeTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeBackend> _backend;
    std::atomic<bool> _refusing{false};  // the backend answers every save with 503

    SettingsHandler& store() { return SettingsHandler::get_instance(); }

    // A save the backend refuses: the value waits for it.
    void save_while_refused() {
        _refusing = true;
        store().update_setting(TOLERANCE_KEY, 8);
        QVERIFY(!async::run_until_complete(store().save_settings()));
        QVERIFY(store().has_pending_settings());
    }

    static QLabel* status_line(MainWindow& w) {
        return w.status_bar()->findChild<QLabel*>(QStringLiteral("PendingSettingsNotice"));
    }

  private slots:
    void initTestCase() {
        for (const char* file : {"Inter-Regular.ttf", "Inter-Bold.ttf"}) {
            QVERIFY(QFontDatabase::addApplicationFont(resource(file, "fonts")) >= 0);
        }
        velmora::gui::apply_application_style();
        QCoreApplication::setApplicationName(QStringLiteral("Velmora"));
        qputenv("VELMORA_EXTRA_CA_FILE", QByteArray::fromStdString(pki("trusted-ca.pem")));
        _backend = std::make_unique<FakeBackend>(pki("trusted"));
        _backend->on("POST", "/refresh_id_token", 200,
                     R"({"id_token": "idt-1", "expires_in": 3600, "user_id": "user-n"})");
        _backend->on("GET", "/settings", 200, R"({"ai_assistant/tolerance": 3})");
        _backend->on("POST", "/settings",
                     [this](const FakeBackend::Request&, httplib::Response& res) {
                         res.status = _refusing ? 503 : 200;
                     });
        ApiRequestHandler::get_instance(_backend->url(), "rt-1");
    }

    void init() {
        _refusing = false;
        store().reset_for_testing();
        store().set_retry_delays_for_testing(std::chrono::milliseconds(10),
                                             std::chrono::milliseconds(40));
        store().initialize(&ApiRequestHandler::get_instance());
        std::filesystem::remove_all(platform::user_data_dir() / "pending_settings");
        QVERIFY(async::run_until_complete(store().load_settings()));
    }

    // The line comes when a save is refused, whether the window was open then or opened later,
    // outlasts a passing message, and goes once the backend has taken the values.
    void main_window_status_line_data() {
        QTest::addColumn<bool>("refused_before_opening");
        QTest::newRow("refused while the window is open") << false;
        QTest::newRow("window opened while values wait") << true;
    }
    void main_window_status_line() {
        QFETCH(bool, refused_before_opening);
        if (refused_before_opening) save_while_refused();
        MainWindow w;
        w.resize(600, 450);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QLabel* line = status_line(w);
        QVERIFY(line != nullptr);
        QCOMPARE(line->isHidden(), !refused_before_opening);
        if (!refused_before_opening) save_while_refused();
        QVERIFY(!line->isHidden());
        QCOMPARE(line->text(), WAITING_TEXT);
        QCOMPARE(line->accessibleName(), WAITING_TEXT);
        gui_test::save_screenshot(gui_test::render(&w),
                                  QStringLiteral("main-window-settings-waiting"));

        w.status_bar()->showMessage(QStringLiteral("Copied."), 50);
        QVERIFY(line->isHidden());
        QTRY_VERIFY(!line->isHidden());
        QVERIFY(store().has_pending_settings());

        _refusing = false;
        QTRY_VERIFY(line->isHidden());
        QVERIFY(!store().has_pending_settings());
        QCOMPARE(store().get_setting(TOLERANCE_KEY), Json(8));
    }

    // The settings window, opened while values wait, says so in its title bar; otherwise it
    // says nothing of the kind.
    void settings_window_note_data() {
        QTest::addColumn<bool>("waiting");
        QTest::newRow("values wait for the server") << true;
        QTest::newRow("everything saved") << false;
    }
    void settings_window_note() {
        QFETCH(bool, waiting);
        if (waiting) save_while_refused();
        SettingsWindow w;
        w.resize(760, 540);
        w.show();
        QCoreApplication::processEvents();
        QCOMPARE(!w.pending_note()->isHidden(), waiting);
        QCOMPARE(w.pending_note()->text(), WAITING_TEXT);
        // The value shown is the user's, not the backend's older copy.
        QCOMPARE(w.ai_tolerance_slider()->value(), waiting ? 8 : 3);
        if (waiting) {
            gui_test::save_screenshot(gui_test::render(&w),
                                      QStringLiteral("settings-window-settings-waiting"));
        }
    }
};

QTEST_MAIN(PendingSettingsNoticeTest)
#include "test_pending_settings_notice.moc"
