// The settings window against the HTTPS fake backend: the values each page shows after a load,
// what Save sends, what the ways out leave behind, the Updates page's outcomes and the lock a
// mandatory update puts on the window.

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFontDatabase>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QListWidget>
#include <QMap>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSlider>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "async/async.h"
#include "backend/settings_handler.h"
#include "config/local_preferences.h"
#include "config/resources.h"
#include "fakes/fake_backend.h"
#include "gui/local_settings_page.h"
#include "gui/settings_window.h"
#include "gui/style_sheet.h"
#include "gui_test_support.h"
#include "platform/desktop.h"
#include "platform/fake/fake_global_shortcut.h"
#include "support/log_capture.h"
#include "support/test_pki.h"

using namespace velmora;
using namespace velmora::backend;
using velmora::gui::SettingsWindow;

namespace {

QString resource(const char* file, const char* folder) {
    return QString::fromStdString(config::resource_path(file, folder).string());
}

// Answers every message box that opens while it lives with the box's default button (or the
// button named in `press` for its title), and keeps "title | text" of each.
class BoxAnswerer {
  public:
    // A message box run with exec() blocks the test inside a nested event loop, where timers still
    // fire, so a 10 ms poll can reach the box while the test itself waits. The answerer has to
    // exist before the click that opens the box.
    BoxAnswerer() {
        _timer.setInterval(10);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            for (QWidget* widget : QApplication::allWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(widget);
                // An answered box is hidden but may still exist at the next tick. Skipping hidden
                // ones keeps it from being clicked again and from being listed twice in `seen`.
                if (box == nullptr || !box->isVisible()) continue;
                seen << box->windowTitle() + QStringLiteral(" | ") + box->text();
                QAbstractButton* choice = box->defaultButton();
                for (QAbstractButton* button : box->buttons()) {
                    // For a title that is not in `press`, value() gives an empty string, which
                    // matches no labelled button, so the default stays chosen. An entry that is
                    // itself empty works the same way; the 404 row of download_flow relies on
                    // that.
                    if (press.value(box->windowTitle()) == button->text()) choice = button;
                }
                if (choice != nullptr) {
                    choice->click();
                } else {
                    // With neither a default button nor a match there is nothing to click.
                    // Rejecting the box still ends its event loop, so the test goes on.
                    box->reject();
                }
            }
        });
        _timer.start();
    }
    // In the order the boxes were answered. Tests compare the whole list, so an unexpected extra
    // box fails them as well as a missing one.
    QStringList seen;
    QMap<QString, QString> press;

  private:
    // Being a member, the timer stops when the answerer goes out of scope, which also ends the use
    // of the `this` captured in its lambda.
    QTimer _timer;
};

// The object as sent, without regard to key order.
nlohmann::json sent_object(const FakeBackend::Request& request) {
    // parse() throws when the body is not valid JSON. Comparing parsed values rather than text
    // also makes spacing and escapes irrelevant.
    return nlohmann::json::parse(request.body);
}

// Serves `size` bytes of a repeating pattern: in one piece with a length header, or (with
// `chunked`) without one, in pieces. With `interval` each piece of 16 KiB follows the last after
// that pause, for at most 30 s (far longer than any test waits), and `stopped` is set once the
// server stops sending.
void serve_package(FakeBackend& server, const std::string& path, std::size_t size, bool chunked,
                   std::chrono::milliseconds interval = {}, std::atomic<bool>* stopped = nullptr) {
    // The handler copies its captures, the `stopped` pointer among them, so the flag it points to
    // has to outlive the response. It is atomic because the server sets it while the test polls
    // it.
    server.on("GET", path, [=](const FakeBackend::Request&, httplib::Response& res) {
        // `started` is taken when a request arrives, since this lambda is built inside the
        // handler. The 30 s therefore count for each response and not from the registration.
        auto piece = [size, interval, started = std::chrono::steady_clock::now()](
                         std::size_t offset, httplib::DataSink& sink) {
            // A chunked response has no length that could end it: httplib keeps asking for pieces
            // until done() is called. With a length header it stops by itself at `size`.
            if (offset >= size) {
                sink.done();
                return true;
            }
            // The first piece goes out at once and only later ones wait. At 50 ms a piece, 64 MiB
            // is 4096 pieces or about 205 s, so such a transfer cannot finish before the 30 s
            // limit.
            if (offset > 0) std::this_thread::sleep_for(interval);
            if (std::chrono::steady_clock::now() - started > std::chrono::seconds(30)) {
                // Returning false makes httplib give up the response, which frees the server from
                // a transfer nobody ends.
                return false;
            }
            // The last piece is cut to what remains. A size of 1536 KiB divides evenly into 96
            // pieces of 16384 bytes.
            std::string data(std::min<std::size_t>(16384, size - offset), '\0');
            for (std::size_t i = 0; i < data.size(); ++i) {
                // The letter depends on the position in the whole body, not in the piece. As 16384
                // % 26 is 4, the second piece begins with 'e'. A lost, repeated or swapped piece
                // therefore shows up when the file is compared with pattern().
                data[i] = static_cast<char>('a' + (offset + i) % 26);
            }
            return sink.write(data.data(), data.size());
        };
        // httplib calls this when it lets go of the response, with a flag for success that is
        // ignored here: a finished transfer and a broken one both set `stopped`.
        auto released = [stopped](bool) {
            if (stopped != nullptr) *stopped = true;
        };
        if (chunked) {
            res.set_chunked_content_provider(
                "application/octet-stream",
                [piece](std::size_t offset, httplib::DataSink& sink) {
                    return piece(offset, sink);
                },
                released);
        } else {
            res.set_content_provider(
                size, "application/octet-stream",
                [piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    return piece(offset, sink);
                },
                released);
        }
    });
}

// Builds in one go the same bytes that serve_package sends in pieces. The two formulas have to
// stay alike, or download_flow fails on a correct file.
std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
    return data;
}

// A file that cannot be opened reads as empty, which differs from the non-empty contents the tests
// expect, so a missing file fails the comparison.
std::string read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll().toStdString();
}

// Reads the flag of the list entry, which is what a lock changes; the list widget itself stays
// enabled. The row has to exist, because item() returns null outside the list.
bool row_enabled(const SettingsWindow& w, int row) {
    return (w.sidebar_list()->item(row)->flags() & Qt::ItemIsEnabled) != 0;
}

}  // namespace

// One backend and the process-wide settings and request handlers serve all the tests, so init()
// puts the shared state back before each test and each data row. Qt Test runs the private slots in
// the order they are declared and feeds a slot from the one with the same name plus `_data`.
class SettingsWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeBackend> _backend;
    // Held here and not in the test, because a failing QCOMPARE returns from the slot at once.
    // cleanup() can then still destroy the window, along with any transfer it is running.
    std::unique_ptr<SettingsWindow> _window;
    // Guards `_opened_urls`. It is not recursive, so a test must not hold it while it triggers
    // something that opens an address: the opener locks it too.
    std::mutex _opened_mutex;
    std::vector<std::string> _opened_urls;

    SettingsHandler& store() { return SettingsHandler::get_instance(); }

    // The store's table as a load from the backend leaves it.
    void load_from_backend(int status, const std::string& body, bool expect_loaded) {
        _backend->on("GET", "/settings", status, body);
        QCOMPARE(async::run_until_complete(store().load_settings()), expect_loaded);
    }

    // The window shows what the store's table holds when it is created and shown, so a test has to
    // load or set values first. The size is fixed at 760 x 540 because the drag and cursor tests
    // give their points for it. Handling the pending events lets the layout settle before anyone
    // reads positions or clicks.
    SettingsWindow& shown_window() {
        _window = std::make_unique<SettingsWindow>();
        _window->resize(760, 540);
        _window->show();
        QCoreApplication::processEvents();
        return *_window;
    }

    // Loads and saves share the path /settings, so the method has to tell them apart; otherwise
    // the GET of a load would be counted as a save.
    std::vector<FakeBackend::Request> posted_settings() const {
        std::vector<FakeBackend::Request> out;
        for (auto& r : _backend->requests("/settings")) {
            if (r.method == "POST") out.push_back(r);
        }
        return out;
    }

    void screenshot(SettingsWindow& w, const QString& name) {
        QCoreApplication::processEvents();
        const QImage image = gui_test::render(&w);
        // Only the rounded panel inside the resize margin is painted.
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
        QCOMPARE(image.pixelColor(w.width() / 2, w.height() / 2).alpha(), 255);
        gui_test::save_screenshot(image, name);
    }

  private slots:
    void initTestCase() {
        // addApplicationFont() returns -1 for a font it cannot load. Checking it here makes a
        // missing file fail the whole run at once, before anything is measured or rendered with
        // another font.
        for (const char* file : {"Inter-Regular.ttf", "Inter-Bold.ttf"}) {
            QVERIFY(QFontDatabase::addApplicationFont(resource(file, "fonts")) >= 0);
        }
        velmora::gui::apply_application_style();
        // The name the update texts give the application, as the real start-up sets it.
        QCoreApplication::setApplicationName(QStringLiteral("velmora"));
        // Set before anything connects: the fake backend presents a certificate from the test's
        // own authority, which the client has to know before the first HTTPS request.
        qputenv("VELMORA_EXTRA_CA_FILE", QByteArray::fromStdString(pki("trusted-ca.pem")));
        _backend = std::make_unique<FakeBackend>(pki("trusted"));
        // The request handler below starts with only the refresh token "rt-1", so an answer for
        // the token exchange has to be in place before the first request that needs an ID token.
        _backend->on("POST", "/refresh_id_token", 200,
                     R"({"id_token": "idt-1", "expires_in": 3600})");
        // The address can be given only now, because it comes from the running backend.
        qputenv("VELMORA_UPDATE_URL", QByteArray::fromStdString(_backend->url() + "/update_info"));
        // The first call passes the address and the token; init() later fetches the same instance
        // without arguments.
        ApiRequestHandler::get_instance(_backend->url(), "rt-1");
        // Stands in for the platform's opener, so tests record addresses and no browser or file
        // manager starts. Returning true reports that the address was opened.
        platform::set_url_opener([this](const std::string& url) {
            std::lock_guard lock(_opened_mutex);
            _opened_urls.push_back(url);
            return true;
        });
    }
    // The opener captured `this`, so it is taken out again before the test object goes away.
    void cleanupTestCase() { platform::set_url_opener({}); }

    // Runs before every test and every data row. It puts back the answers a test may have
    // replaced, such as the 500 for POST /settings in failed_save_keeps_the_new_values. The answer
    // for GET /settings stays as the last test left it, so a test that loads has to set its own
    // through load_from_backend().
    void init() {
        store().reset_for_testing();
        store().initialize(&ApiRequestHandler::get_instance());
        // 0.1.0 is the version the application reports as its own, so a test that opens the
        // Updates page without setting an answer finds no update and no lock.
        _backend->on("GET", "/update_info", 200, R"({"latest_version": "0.1.0"})");
        _backend->on("POST", "/settings", 200, "{}");
        // Drops only the recorded requests; the answers registered above stay. Counts in a test
        // therefore start at zero.
        _backend->clear_requests();
        std::lock_guard lock(_opened_mutex);
        _opened_urls.clear();
    }
    // Also runs after a failed test, so no window lives on into the next one, where it could
    // receive events or use the reset store.
    void cleanup() { _window.reset(); }

    // What the two value pages show for what the backend holds.
    void loaded_values_data() {
        // An empty `logged` means that the row looks for no particular message. The `language`,
        // `direct` and `tolerance` columns hold what the controls must show, which can differ from
        // what the body says.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("direct");
        QTest::addColumn<int>("tolerance");
        QTest::addColumn<QString>("logged");
        const QString none;
        QTest::newRow("fresh account (404)") << 404 << "{}"
                                             << "English (United States)" << false << 5 << none;
        // The raw strings use the delimiter j wherever a value ends in a bracket: the )" in
        // "Norwegian Bokmål (Norway)" would end a plain R"( string too early.
        QTest::newRow("stored values")
            << 200
            << R"j({"transcription/language": "Norwegian Bokmål (Norway)", "transcription/activation_mode": "direct_mic", "ai_assistant/tolerance": 3})j"
            << "Norwegian Bokmål (Norway)" << true << 3 << none;
        QTest::newRow("language in other letter case")
            << 200 << R"j({"transcription/language": "english (united KINGDOM)"})j"
            << "English (United Kingdom)" << false << 5 << none;
        QTest::newRow("unknown language")
            << 200 << R"j({"transcription/language": "Klingon (Kronos)"})j"
            << "English (United States)" << false << 5
            << "Saved language 'Klingon (Kronos)' not found. Using default.";
        // Text is accepted as a number, with spaces around it ignored.
        QTest::newRow("tolerance as text") << 200 << R"({"ai_assistant/tolerance": " 7 "})"
                                           << "English (United States)" << false << 7 << none;
        // The fraction is cut off, not rounded: 7.9 gives 7 and not 8.
        QTest::newRow("fractional tolerance") << 200 << R"({"ai_assistant/tolerance": 7.9})"
                                              << "English (United States)" << false << 7 << none;
        // Text that is no number falls back to the default 5. A number outside the range is
        // handled differently: it moves to the nearest end, as the rows with 42 and "-3" show.
        QTest::newRow("tolerance not a number") << 200 << R"({"ai_assistant/tolerance": "abc"})"
                                                << "English (United States)" << false << 5 << none;
        QTest::newRow("tolerance null") << 200 << R"({"ai_assistant/tolerance": null})"
                                        << "English (United States)" << false << 5 << none;
        QTest::newRow("tolerance above the range")
            << 200 << R"({"ai_assistant/tolerance": 42})"
            << "English (United States)" << false << 10 << none;
        QTest::newRow("tolerance below the range")
            << 200 << R"({"ai_assistant/tolerance": "-3"})"
            << "English (United States)" << false << 1 << none;
        // The digits exceed what a 64-bit integer holds. They still count as a number above the
        // range and give 10, not as unreadable text, which would give 5.
        QTest::newRow("huge tolerance text")
            << 200 << R"({"ai_assistant/tolerance": "99999999999999999999999"})"
            << "English (United States)" << false << 10 << none;
        QTest::newRow("empty activation mode") << 200 << R"({"transcription/activation_mode": ""})"
                                               << "English (United States)" << false << 5 << none;
        // Only the exact text "direct_mic" selects the direct microphone; anything else shows as
        // wake word. Language names, by contrast, are matched without regard to case.
        QTest::newRow("activation mode in capitals")
            << 200 << R"({"transcription/activation_mode": "DIRECT_MIC"})"
            << "English (United States)" << false << 5 << none;
        // A failed load leaves the table as it was: here empty, so every default shows.
        QTest::newRow("failed load (500)")
            << 500 << "overloaded"
            << "English (United States)" << false << 5
            << "Failed to load settings from server or no settings found. Using default/cached "
               "values.";
    }
    void loaded_values() {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, language);
        QFETCH(bool, direct);
        QFETCH(int, tolerance);
        QFETCH(QString, logged);
        LogCapture log;
        // A 404 counts as a successful load of an empty table, so of the statuses used here only
        // 500 makes load_settings() report false.
        load_from_backend(status, body.toStdString(), status != 500);
        SettingsWindow& w = shown_window();
        QCOMPARE(w.content_stack()->currentWidget(), w.transcription_page());
        // The count is the same for every row, the unknown language included: a saved name that is
        // not in the list is not added to it.
        QCOMPARE(w.language_combo()->count(), 168);
        QCOMPARE(w.language_combo()->currentText(), language);
        QCOMPARE(w.direct_mic_radio()->isChecked(), direct);
        QCOMPARE(w.wake_word_radio()->isChecked(), !direct);
        QCOMPARE(w.ai_tolerance_slider()->value(), tolerance);
        // The tolerance appears in three places, the slider, the fixed label and the floating one.
        // All have to follow the loaded value, even when it equals the slider's earlier value and
        // no change is signalled.
        QCOMPARE(w.static_ai_tolerance_value_label()->text(), QString::number(tolerance));
        QCOMPARE(w.tooltip_value_label()->text(), QString::number(tolerance));
        QVERIFY(log.has_message("Loading settings from SettingsHandler cache..."));
        if (!logged.isEmpty()) QVERIFY2(log.has_message(logged.toStdString()), qPrintable(logged));
        // Loading shows; it never writes.
        QVERIFY(posted_settings().empty());
    }

    // A failed load keeps what the table held before, and the window shows that.
    void failed_load_shows_the_cached_values() {
        LogCapture log;
        // The values are put straight into the store and all differ from the defaults, so a failed
        // load that cleared the table would show up as the default language, wake word and 5.
        store().update_setting(LANGUAGE_KEY, "Swahili");
        store().update_setting(ACTIVATION_MODE_KEY, "direct_mic");
        store().update_setting(TOLERANCE_KEY, 9);
        load_from_backend(503, "maintenance", false);
        QVERIFY(log.has_message("Error fetching settings: 503 - maintenance"));
        SettingsWindow& w = shown_window();
        QCOMPARE(w.language_combo()->currentText(), QStringLiteral("Swahili"));
        QVERIFY(w.direct_mic_radio()->isChecked());
        QCOMPARE(w.ai_tolerance_slider()->value(), 9);
    }

    // The sidebar row picks the page; only the Updates entry asks the backend.
    void sidebar_picks_the_page() {
        SettingsWindow& w = shown_window();
        QCOMPARE(w.sidebar_list()->count(), 4);
        const QList<QWidget*> pages{w.transcription_page(), w.ai_assistant_page(), w.updates_page(),
                                    w.this_computer_page()};
        const QStringList entries{"Transcription", "AI Assistant", "Updates", "This Computer"};
        // Begins with row 1 because row 0 is already current and a click on it would change
        // nothing. Updates is visited once, which is why exactly one request is expected below.
        for (int row : {1, 0, 2, 3, 1}) {
            // visualItemRect() gives coordinates of the list's viewport, so the click has to go to
            // the viewport and not to the list widget, whose origin may differ by its frame.
            const QRect item = w.sidebar_list()->visualItemRect(w.sidebar_list()->item(row));
            QTest::mouseClick(w.sidebar_list()->viewport(), Qt::LeftButton, {}, item.center());
            QCOMPARE(w.sidebar_list()->currentItem()->text(), entries[row]);
            QCOMPARE(w.content_stack()->currentWidget(), pages[row]);
        }
        QCOMPARE(_backend->count("/update_info"), 1);
        QVERIFY(!w.is_mandatory_update_state());
        for (int row = 0; row < 4; ++row) QVERIFY(row_enabled(w, row));
    }

    // Save writes the three keys into the table and sends the whole flat table.
    void save_sends_the_flat_object_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("edit");
        QTest::addColumn<QString>("sent");
        // Save writes the three values even when nobody touched a control, so an empty table is
        // sent as the three defaults.
        QTest::newRow("fresh account, controls unchanged")
            << "{}" << false
            << R"j({"transcription/language": "English (United States)", "transcription/activation_mode": "wake_word", "ai_assistant/tolerance": 5})j";
        // The dismissed version belongs to no control here and must survive the save. The nested
        // object is in the loaded table but not in what is sent.
        QTest::newRow("edited, other keys kept, nested left out")
            << R"j({"update_settings/dismissed_non_mandatory_versions": "0.0.9", "transcription/language": "German (Germany)", "ai_assistant/tolerance": 2, "nested": {"a": 1}})j"
            << true
            << R"j({"update_settings/dismissed_non_mandatory_versions": "0.0.9", "transcription/language": "Norwegian Bokmål (Norway)", "transcription/activation_mode": "direct_mic", "ai_assistant/tolerance": 8})j";
    }
    void save_sends_the_flat_object() {
        QFETCH(QString, stored);
        QFETCH(bool, edit);
        QFETCH(QString, sent);
        LogCapture log;
        load_from_backend(200, stored.toStdString(), true);
        SettingsWindow& w = shown_window();
        if (edit) {
            w.language_combo()->setCurrentText(QStringLiteral("Norwegian Bokmål (Norway)"));
            QTest::mouseClick(w.direct_mic_radio(), Qt::LeftButton);
            w.ai_tolerance_slider()->setValue(8);
            QCOMPARE(w.static_ai_tolerance_value_label()->text(), QStringLiteral("8"));
        }
        // Save shows its box during the click, so the answerer has to be running first, or
        // mouseClick() would not return.
        BoxAnswerer boxes;
        // The AI Assistant page's own Save button, as the user would press it.
        w.sidebar_list()->setCurrentRow(1);
        // Searched within the page, because the Save buttons of the different pages share one
        // object name; a search from the window could find another page's button.
        auto* save = w.ai_assistant_page()->findChild<QPushButton*>(QStringLiteral("SaveButton"));
        QVERIFY(save != nullptr);
        QTest::mouseClick(save, Qt::LeftButton);
        // Checked without waiting: the window is accepted and hidden as part of the click,
        // whatever the server answers later. The request itself is sent in the background, hence
        // the QTRY below.
        QCOMPARE(w.result(), int(QDialog::Accepted));
        QVERIFY(!w.isVisible());
        QCOMPARE(boxes.seen,
                 QStringList{"Save Settings | Settings updated locally. Saving to server in "
                             "background."});
        QTRY_COMPARE(posted_settings().size(), std::size_t(1));
        QCOMPARE(sent_object(posted_settings()[0]), nlohmann::json::parse(sent.toStdString()));
        // This message follows the server's answer, which can come after the request was recorded,
        // so it needs its own wait. The messages checked next are logged during the click.
        QTRY_VERIFY(log.has_message("Settings saved successfully to server."));
        QVERIFY(log.has_message("Save button clicked."));
        QVERIFY(log.has_message("Scheduled background task to save settings to server."));
        if (edit) {
            QVERIFY(
                log.has_message("Current Settings State: Language=Norwegian Bokmål (Norway), "
                                "AI Tolerance=8, Activation Mode=direct_mic"));
        }
    }

    // The This Computer page's values stay on this computer: Save writes them to the local
    // preferences, and the backend gets exactly the table it got before.
    void save_keeps_this_computer_local() {
        // Starts from default preferences, so values left by an earlier test or run cannot make
        // the comparison below pass by accident.
        config::LocalPreferencesStore::instance().set(config::LocalPreferences{});
        platform::FakeGlobalShortcut keys;
        platform::set_global_shortcut(&keys);
        // Declared after `keys` and therefore destroyed before it: the global pointer is cleared
        // while the fake still exists, also when a check fails and returns early.
        const auto restore = qScopeGuard([] { platform::set_global_shortcut(nullptr); });
        load_from_backend(200, R"({"ai_assistant/tolerance": 3})", true);
        SettingsWindow& w = shown_window();
        w.sidebar_list()->setCurrentRow(3);
        gui::LocalSettingsPage* page = w.local_settings();
        // The three values set here all differ from the defaults written above, so a field that
        // Save forgets shows up in the comparison.
        page->shortcut_edit()->setKeySequence(QKeySequence(QStringLiteral("Meta+F9")));
        page->hold_mode_radio()->setChecked(true);
        page->history_check_box()->setChecked(false);
        BoxAnswerer boxes;
        QTest::mouseClick(
            w.this_computer_page()->findChild<QPushButton*>(QStringLiteral("SaveButton")),
            Qt::LeftButton);
        QCOMPARE(w.result(), int(QDialog::Accepted));
        config::LocalPreferences expected;
        expected.shortcut = "Meta+F9";
        expected.shortcut_mode = config::ShortcutMode::PushToTalk;
        expected.history_enabled = false;
        // Reloading first makes the comparison use what was stored, not merely what Save left in
        // the running object.
        config::LocalPreferencesStore::instance().reload();
        QCOMPARE(config::LocalPreferencesStore::instance().get(), expected);
        QTRY_COMPARE(posted_settings().size(), std::size_t(1));
        // The object is compared as a whole, so a shortcut, mode or history key that slipped into
        // it would fail the test. The tolerance of 3 comes from the load and passes through
        // unchanged.
        QCOMPARE(
            sent_object(posted_settings()[0]),
            nlohmann::json::parse(
                R"j({"ai_assistant/tolerance": 3, "transcription/language": "English (United States)", "transcription/activation_mode": "wake_word"})j"));
    }

    // The backend refuses the save: the window has closed as saved all the same, the failure is
    // only logged, and the table keeps the new values for the running application.
    void failed_save_keeps_the_new_values() {
        LogCapture log;
        // Only this test makes saving fail; init() registers the 200 again for the next one.
        _backend->on("POST", "/settings", 500, "database down");
        SettingsWindow& w = shown_window();
        w.language_combo()->setCurrentText(QStringLiteral("Swahili (Kenya)"));
        BoxAnswerer boxes;
        QTest::mouseClick(
            w.transcription_page()->findChild<QPushButton*>(QStringLiteral("SaveButton")),
            Qt::LeftButton);
        QCOMPARE(w.result(), int(QDialog::Accepted));
        QCOMPARE(boxes.seen,
                 QStringList{"Save Settings | Settings updated locally. Saving to server in "
                             "background."});
        // The failure becomes known only after the window has closed, so the log has to be waited
        // for. It is also the only place where it shows: the list of boxes above holds just the
        // usual one.
        QTRY_VERIFY(log.has_message("Failed to save settings to server."));
        QVERIFY(log.has_message("Error saving settings: 500 - database down"));
        QCOMPARE(store().get_setting(LANGUAGE_KEY), Json("Swahili (Kenya)"));
        // The tolerance was never touched, yet it is in the table, because Save writes all three
        // keys. The store was empty before, so the 5 comes from the slider.
        QCOMPARE(store().get_setting(TOLERANCE_KEY), Json(5));
    }

    // Every way out other than Save writes nothing, into the table or to the backend.
    void ways_out_without_saving_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("button");  // empty: the Escape key
        QTest::newRow("Transcription page's exit") << 0 << "ExitButton";
        QTest::newRow("AI Assistant page's exit") << 1 << "ExitButton";
        QTest::newRow("Updates page's exit") << 2 << "ExitButtonUpdates";
        QTest::newRow("Escape") << 0 << "";
    }
    void ways_out_without_saving() {
        QFETCH(int, row);
        QFETCH(QString, button);
        load_from_backend(200, R"({"ai_assistant/tolerance": 4})", true);
        SettingsWindow& w = shown_window();
        // All three controls are changed to values that differ from what is shown, so each of them
        // would be noticed if leaving the window wrote it.
        w.language_combo()->setCurrentText(QStringLiteral("Welsh (United Kingdom)"));
        w.direct_mic_radio()->setChecked(true);
        w.ai_tolerance_slider()->setValue(9);
        w.sidebar_list()->setCurrentRow(row);
        if (button.isEmpty()) {
            QTest::keyClick(&w, Qt::Key_Escape);
        } else {
            // Searched in the page on show, since the pages' exit buttons share names. The null
            // test comes first, so a missing button fails the check and is not dereferenced.
            auto* exit = w.content_stack()->currentWidget()->findChild<QPushButton*>(button);
            QVERIFY(exit != nullptr && exit->isVisible());
            QTest::mouseClick(exit, Qt::LeftButton);
        }
        QCOMPARE(w.result(), int(QDialog::Rejected));
        QVERIFY(!w.isVisible());
        // The table holds exactly the one loaded key: neither the edits nor the defaults of the
        // other two were written.
        QCOMPARE(store().get_all_settings(), Json::parse(R"({"ai_assistant/tolerance": 4})"));
        // A request that must not happen cannot be waited for, so the test allows 50 ms for a
        // stray one to arrive before it looks.
        QTest::qWait(50);
        QVERIFY(posted_settings().empty());
    }

    // The Updates page's outcome for each answer of the update-information endpoint.
    void updates_page_outcomes_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("download");
        QTest::addColumn<QString>("notes");  // the release-notes label's text; empty: hidden
        QTest::addColumn<bool>("locked");
        const QString none;
        // JSON allows \/ for a slash, so the decoded address has plain slashes. Its & has to
        // appear as &amp; in the label, because the address is placed inside HTML.
        QTest::newRow("optional update with notes")
            << 200
            << R"({"latest_version": "0.2.0", "mandatory_update": false, "release_notes_url": "https:\/\/example.test/notes?v=0.2.0&x=1", "download_link": "https:\/\/example.test/app.dmg"})"
            << "<font color='green'><b>Optional Update Available: Version 0.2.0</b></font>" << true
            << "<a href='https://example.test/notes?v=0.2.0&amp;x=1'>View Release Notes</a>"
            << false;
        // An empty notes address hides the label. The row has no download link either, and the
        // button still shows: the missing link matters only on a click, as download_refusals
        // checks.
        QTest::newRow("mandatory update, empty notes")
            << 200
            << R"({"latest_version": "1.0.0", "mandatory_update": true, "release_notes_url": ""})"
            << "<font color='green'><b>Mandatory Update Available: Version 1.0.0</b></font>" << true
            << none << true;
        // The page reads the flag loosely: any non-empty text counts, even the word false.
        QTest::newRow("mandatory flag as text")
            << 200 << R"({"latest_version": "0.3.0", "mandatory_update": "false"})"
            << "<font color='green'><b>Mandatory Update Available: Version 0.3.0</b></font>" << true
            << none << true;
        // The number 0 counts as false while the text "false" counts as true, so the type of the
        // value matters as well as its content.
        QTest::newRow("mandatory flag zero")
            << 200 << R"({"latest_version": "0.3.0", "mandatory_update": 0})"
            << "<font color='green'><b>Optional Update Available: Version 0.3.0</b></font>" << true
            << none << false;
        // A link that tries to break out of its attribute stays inside it.
        QTest::newRow("notes address with markup")
            << 200
            << R"({"latest_version": "0.2.0", "release_notes_url": "x\u0027><img src=\u0027y"})"
            << "<font color='green'><b>Optional Update Available: Version 0.2.0</b></font>" << true
            << "<a href='x&#x27;&gt;&lt;img src=&#x27;y'>View Release Notes</a>" << false;
        QTest::newRow("same version")
            << 200 << R"({"latest_version": "0.1.0"})"
            << "You are running the latest version: <b>0.1.0</b>" << false << none << false;
        // The flag counts only for a newer version. 0.0.5 is below 0.1.0, so the page reports the
        // latest version and stays unlocked.
        QTest::newRow("older version, mandatory")
            << 200 << R"({"latest_version": "0.0.5", "mandatory_update": true})"
            << "You are running the latest version: <b>0.1.0</b>" << false << none << false;
        QTest::newRow("server error")
            << 500 << "boom"
            << "<font color='orange'>Could not retrieve update info.</font>" << false << none
            << false;
    }
    void updates_page_outcomes() {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, shown);
        QFETCH(bool, download);
        QFETCH(QString, notes);
        QFETCH(bool, locked);
        // Registered before the row is selected, because selecting Updates starts the check.
        _backend->on("GET", "/update_info", status, body.toStdString());
        SettingsWindow& w = shown_window();
        w.sidebar_list()->setCurrentRow(2);
        // Read without waiting: the check is complete when setCurrentRow() returns. If it ever ran
        // in the background, this and the checks below would have to wait for it.
        QCOMPARE(_backend->count("/update_info"), 1);
        QCOMPARE(w.update_status_label()->text(), shown);
        QVERIFY(w.check_for_updates_button()->isEnabled());
        QCOMPARE(w.download_update_button()->isVisible(), download);
        // A single ampersand would be taken for a shortcut mark and vanish.
        QCOMPARE(w.download_update_button()->text(), QStringLiteral("Download && Install Update"));
        QCOMPARE(w.release_notes_label()->isVisible(), !notes.isEmpty());
        if (!notes.isEmpty()) QCOMPARE(w.release_notes_label()->text(), notes);
        QCOMPARE(w.is_mandatory_update_state(), locked);
        // Close and Exit take each other's place, so one of the two is always on show. isVisible()
        // is true only if the page is shown too, which is why row 2 has to be current.
        QCOMPARE(w.close_app_button_updates()->isVisible(), locked);
        QCOMPARE(w.exit_button_updates()->isVisible(), !locked);
        QCOMPARE(row_enabled(w, 0), !locked);
        QCOMPARE(row_enabled(w, 1), !locked);
        QVERIFY(row_enabled(w, 2));
    }

    // An answer that is JSON but not an object is an error of the check: red, with its text.
    void update_check_error_is_shown_in_red() {
        LogCapture log;
        _backend->on("GET", "/update_info", 200, R"(["0.2.0"])");
        SettingsWindow& w = shown_window();
        w.sidebar_list()->setCurrentRow(2);
        const QString text = w.update_status_label()->text();
        // Only the start and the end are compared, because the text between them is the error's
        // own message and not fixed here.
        QVERIFY2(text.startsWith(QStringLiteral("<font color='red'>Error: ")), qPrintable(text));
        QVERIFY(text.endsWith(QStringLiteral("</font>")));
        QVERIFY(log.text().find("Error during update check: ") != std::string::npos);
        QVERIFY(!w.download_update_button()->isVisible());
        QVERIFY(w.check_for_updates_button()->isEnabled());
        QVERIFY(!w.is_mandatory_update_state());
    }

    void release_notes_open_through_the_platform() {
        _backend->on(
            "GET", "/update_info", 200,
            R"({"latest_version": "0.2.0", "release_notes_url": "https:\/\/example.test/n"})");
        SettingsWindow& w = shown_window();
        w.sidebar_list()->setCurrentRow(2);
        {
            // The lock lives in its own block and is released before the signal below. The opener
            // runs during that emit and takes the same mutex, so holding on to it would block the
            // test forever.
            std::lock_guard lock(_opened_mutex);
            _opened_urls.clear();
        }
        // Emitting the signal replaces a click on the link, whose position inside the label
        // depends on font and layout.
        emit w.release_notes_label()->linkActivated(QStringLiteral("https://example.test/n"));
        std::lock_guard lock(_opened_mutex);
        QCOMPARE(_opened_urls, std::vector<std::string>{"https://example.test/n"});
    }

    // Opened by the update prompt for a mandatory update: locked onto the Updates page whatever
    // the check says, one check only, and Escape still closes the window.
    void mandatory_lock_from_the_prompt() {
        LogCapture log;
        // The backend calls the update optional on purpose: any lock seen here can come only from
        // the argument given to show_updates_tab_on_open().
        _backend->on("GET", "/update_info", 200,
                     R"({"latest_version": "0.2.0", "mandatory_update": false})");
        // Built by hand and not through shown_window(), because show_updates_tab_on_open() has to
        // be called before show() for the window to open on that page.
        _window = std::make_unique<SettingsWindow>();
        SettingsWindow& w = *_window;
        w.show_updates_tab_on_open(true);
        w.resize(760, 540);
        w.show();
        QCoreApplication::processEvents();
        QVERIFY2(_backend->count("/update_info") == 1, log.text().c_str());
        QCOMPARE(w.content_stack()->currentWidget(), w.updates_page());
        QVERIFY(w.is_mandatory_update_state());
        QVERIFY(!row_enabled(w, 0));
        QVERIFY(!row_enabled(w, 1));
        QVERIFY(row_enabled(w, 2));
        QVERIFY(w.close_app_button_updates()->isVisible());
        QVERIFY(w.close_app_button_updates()->isEnabled());
        QCOMPARE(w.close_app_button_updates()->toolTip(),
                 QStringLiteral("A mandatory update requires the app to close."));
        QVERIFY(!w.exit_button_updates()->isVisible());
        // A click on a disabled entry leaves the page where it is.
        const QRect item = w.sidebar_list()->visualItemRect(w.sidebar_list()->item(0));
        QTest::mouseClick(w.sidebar_list()->viewport(), Qt::LeftButton, {}, item.center());
        QCOMPARE(w.content_stack()->currentWidget(), w.updates_page());
        // A later check that finds no update does not lift a lock the prompt asked for.
        _backend->on("GET", "/update_info", 200, R"({"latest_version": "0.1.0"})");
        QTest::mouseClick(w.check_for_updates_button(), Qt::LeftButton);
        QVERIFY(w.is_mandatory_update_state());
        QVERIFY(!row_enabled(w, 0));

        screenshot(w, QStringLiteral("settings_updates_locked"));

        QTest::keyClick(&w, Qt::Key_Escape);
        QCOMPARE(w.result(), int(QDialog::Rejected));
        QVERIFY(!w.isVisible());
        // One check when the window opened and one from the button. Neither the click on the
        // disabled entry nor Escape asked the backend again.
        QCOMPARE(_backend->count("/update_info"), 2);
    }

    // Found on the page without the prompt: the lock lifts once a check finds it gone.
    void mandatory_lock_from_a_check_lifts() {
        _backend->on("GET", "/update_info", 200,
                     R"({"latest_version": "0.2.0", "mandatory_update": true})");
        SettingsWindow& w = shown_window();
        w.sidebar_list()->setCurrentRow(2);
        // Selecting the page has already run the check, so the lock is in force here without any
        // wait.
        QVERIFY(!row_enabled(w, 0));
        _backend->on("GET", "/update_info", 200, R"({"latest_version": "0.1.0"})");
        QTest::mouseClick(w.check_for_updates_button(), Qt::LeftButton);
        QVERIFY(!w.is_mandatory_update_state());
        QVERIFY(row_enabled(w, 0));
        QVERIFY(w.exit_button_updates()->isVisible());
        QCOMPARE(w.exit_button_updates()->toolTip(),
                 QStringLiteral("Exit settings without saving changes on this tab."));
        QVERIFY(!w.close_app_button_updates()->isVisible());
        // An enabled flag alone would not prove that the way is free, so the test also goes to
        // another page.
        w.sidebar_list()->setCurrentRow(0);
        QCOMPARE(w.content_stack()->currentWidget(), w.transcription_page());
    }

    // The floating value label sits centred over the handle, 3 pixels above the slider.
    void floating_value_label_follows_the_handle() {
        SettingsWindow& w = shown_window();
        w.sidebar_list()->setCurrentRow(1);
        QCoreApplication::processEvents();
        QSlider* slider = w.ai_tolerance_slider();
        // Covers both ends of the slider's range, where the label may have to be pushed inwards,
        // and a value in the middle, where it does not.
        for (int value : {1, 6, 10}) {
            slider->setValue(value);
            // Called directly, so the label shows without a real press on the handle.
            w._show_tooltip_label();
            QVERIFY(w.tooltip_value_label()->isVisible());
            QCOMPARE(w.tooltip_value_label()->text(), QString::number(value));
            // The range 1 to 10 has nine steps, so 1 gives 0, 6 gives 5/9 and 10 gives 1.
            const double ratio = (value - 1) / 9.0;
            // The handle is taken as 16 pixels wide, so its centre runs from 8 to width - 8. On a
            // slider 416 pixels wide, value 6 gives 400 * 5/9 + 8 = 230. Another handle width in
            // the style would need both numbers changed.
            const int centre_x = static_cast<int>((slider->width() - 16) * ratio + 8);
            // The label is placed in its container's coordinates, so the point on the slider has
            // to be mapped there before the two are compared.
            const QPoint centre =
                slider->mapTo(w.slider_container(), QPoint(centre_x, slider->height() / 2));
            const QRect label = w.tooltip_value_label()->geometry();
            // Centred over the handle, but kept whole inside the container at the range's ends.
            const int expected_x = std::clamp(centre.x() - label.width() / 2, 0,
                                              w.slider_container()->width() - label.width());
            // One pixel of difference is allowed, since halving widths and cutting fractions can
            // round either way.
            QVERIFY2(std::abs(label.x() - expected_x) <= 1,
                     qPrintable(QStringLiteral("%1 vs %2").arg(label.x()).arg(expected_x)));
            if (value == 6) QVERIFY(std::abs(label.center().x() - centre.x()) <= 1);
            // QRect::bottom() is the last row inside the rectangle, one less than top plus height.
            // The 1 makes up for that and the 3 is the gap.
            QCOMPARE(label.bottom() + 1 + 3, slider->geometry().top());
            // Fully inside its parent, not clipped.
            QVERIFY(w.slider_container()->rect().contains(label));
        }
        w._hide_tooltip_label();
        QVERIFY(!w.tooltip_value_label()->isVisible());
    }

    void screenshots_of_the_pages() {
        load_from_backend(
            200,
            R"j({"transcription/language": "Norwegian Bokmål (Norway)", "ai_assistant/tolerance": 7})j",
            true);
        _backend->on(
            "GET", "/update_info", 200,
            R"({"latest_version": "0.2.0", "release_notes_url": "https:\/\/example.test/n"})");
        SettingsWindow& w = shown_window();
        screenshot(w, QStringLiteral("settings_transcription"));
        // The floating label is shown by hand for this picture and hidden again afterwards, since
        // nobody is moving the slider.
        w.sidebar_list()->setCurrentRow(1);
        w._show_tooltip_label();
        screenshot(w, QStringLiteral("settings_ai_assistant"));
        w._hide_tooltip_label();
        w.sidebar_list()->setCurrentRow(2);
        screenshot(w, QStringLiteral("settings_updates_available"));
        _backend->on("GET", "/update_info", 200, R"({"latest_version": "0.1.0"})");
        QTest::mouseClick(w.check_for_updates_button(), Qt::LeftButton);
        screenshot(w, QStringLiteral("settings_updates_latest"));
    }

    // ---- Frameless move and resize

    void frame_drags_data() {
        QTest::addColumn<QPoint>("press");  // in window coordinates
        QTest::addColumn<QPoint>("delta");
        QTest::addColumn<QRect>("expected");  // from a window at (100, 100), 760 x 540
        // Rows with a left or top edge check that the opposite edge stays put. Moving the left
        // edge by -50 takes x from 100 to 50 and the width from 760 to 810, so the right edge
        // stays at 860.
        const QPoint left50(-50, 0);
        QTest::newRow("left edge leftwards")
            << QPoint(2, 270) << left50 << QRect(50, 100, 810, 540);
        // 760 - 200 would be 560, below the minimum of 700, so the width stops there and the left
        // edge stays at 100.
        QTest::newRow("right edge inwards, pinned at the minimum width")
            << QPoint(757, 270) << QPoint(-200, 0) << QRect(100, 100, 700, 540);
        QTest::newRow("top-left corner")
            << QPoint(1, 1) << QPoint(-20, -30) << QRect(80, 70, 780, 570);
        // The point is 5 pixels in from both sides and still resizes: the right edge stays at 110
        // + 750 = 860 and the bottom at 110 + 530 = 640.
        QTest::newRow("5-pixel band at the corner resizes, not drags")
            << QPoint(5, 5) << QPoint(10, 10) << QRect(110, 110, 750, 530);
        QTest::newRow("bottom-right corner")
            << QPoint(758, 538) << QPoint(40, 20) << QRect(100, 100, 800, 560);
        // 540 - 100 would be 440, so the height stops at 500. The bottom edge has to stay at 640,
        // which puts the top at 140 and not at 200. Without that the window would be pushed
        // downwards once it reached its minimum.
        QTest::newRow("top edge downwards, pinned at the minimum height")
            << QPoint(300, 3) << QPoint(0, 100) << QRect(100, 140, 760, 500);
        // Both sides hit their minimum: 460 becomes 700 and 240 becomes 500. The right edge stays
        // at 860, so x ends at 160, while the top stays at 100.
        QTest::newRow("bottom-left corner below both minimums")
            << QPoint(2, 538) << QPoint(300, -300) << QRect(160, 100, 700, 500);
        QTest::newRow("title bar drags the window")
            << QPoint(300, 20) << QPoint(30, 40) << QRect(130, 140, 760, 540);
        QTest::newRow("a press on a page does nothing")
            << QPoint(400, 300) << QPoint(30, 40) << QRect(100, 100, 760, 540);
    }
    void frame_drags() {
        QFETCH(QPoint, press);
        QFETCH(QPoint, delta);
        QFETCH(QRect, expected);
        SettingsWindow& w = shown_window();
        w.setGeometry(100, 100, 760, 540);
        QCoreApplication::processEvents();
        // Mapped once, before the drag. The window moves under the pointer while it is dragged, so
        // mapping the same point again later would give another place on the screen.
        const QPoint start = w.mapToGlobal(press);
        // The press lands on whatever widget is under it and travels up to the window when that
        // widget does not take it, as the window system delivers it.
        QWidget* target = w.childAt(press) != nullptr ? w.childAt(press) : &w;
        gui_test::press(target, start);
        gui_test::drag_to(target, start + delta);
        gui_test::release(target, start + delta);
        QCOMPARE(w.geometry(), expected);
        // After the release no resize or drag may remain, or the next plain mouse move would go on
        // changing the window.
        QVERIFY(!w.resizing());
        QVERIFY(!w.drag_position());
    }

    void border_cursor_data() {
        QTest::addColumn<QPoint>("at");
        QTest::addColumn<int>("shape");
        QTest::newRow("top-left") << QPoint(0, 0) << int(Qt::SizeFDiagCursor);
        // (759, 539) is the last pixel inside a window of 760 x 540.
        QTest::newRow("bottom-right") << QPoint(759, 539) << int(Qt::SizeFDiagCursor);
        QTest::newRow("top-right") << QPoint(757, 2) << int(Qt::SizeBDiagCursor);
        QTest::newRow("bottom-left") << QPoint(3, 537) << int(Qt::SizeBDiagCursor);
        QTest::newRow("left") << QPoint(4, 300) << int(Qt::SizeHorCursor);
        QTest::newRow("bottom") << QPoint(300, 536) << int(Qt::SizeVerCursor);
        QTest::newRow("inside") << QPoint(300, 300) << int(Qt::ArrowCursor);
    }
    void border_cursor() {
        QFETCH(QPoint, at);
        QFETCH(int, shape);
        SettingsWindow& w = shown_window();
        w.setGeometry(100, 100, 760, 540);
        // Starts in the middle, so the pointer comes from a place with the plain arrow and the
        // shape seen afterwards is the result of the second move.
        gui_test::hover_to(&w, w.mapToGlobal(QPoint(300, 300)));
        gui_test::hover_to(&w, w.mapToGlobal(at));
        QCOMPARE(int(w.cursor().shape()), shape);
    }

    // ---- Download

    // The dialog's second line and bar for the counts the downloader reports.
    void progress_texts_data() {
        QTest::addColumn<qint64>("current");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("value");
        constexpr qint64 mib = 1048576;
        // Megabytes and percent are both cut, not rounded: 3.5 MiB reads as 3MB, and 3.5 of 120 is
        // 2.9 percent, which sets the bar to 2.
        QTest::newRow("3.5 of 120 MiB")
            << 7 * mib / 2 << 120 * mib << "T\nDownloaded 3MB / 120MB" << 2;
        // A total of 0 stands for an unknown length: the text leaves out the second figure and the
        // bar stays at 0, so nothing is divided by zero. One byte short of a MiB still reads 0MB.
        QTest::newRow("no length, under a MiB") << mib - 1 << qint64(0) << "T\nDownloaded 0MB" << 0;
        QTest::newRow("no length, a MiB") << mib << qint64(0) << "T\nDownloaded 1MB" << 0;
        QTest::newRow("all of it") << 5 * mib << 5 * mib << "T\nDownloaded 5MB / 5MB" << 100;
        // A compressed body is counted decoded and passes the announced length.
        QTest::newRow("decoded beyond the length")
            << 9 * mib << 3 * mib << "T\nDownloaded 9MB / 3MB" << 100;
    }
    void progress_texts() {
        QFETCH(qint64, current);
        QFETCH(qint64, total);
        QFETCH(QString, label);
        QFETCH(int, value);
        SettingsWindow& w = shown_window();
        // Called without a transfer; the first report creates the dialog if there is none yet.
        w._update_settings_download_progress(current, total, QStringLiteral("T"));
        QProgressDialog* dialog = w.download_progress_dialog_settings();
        QVERIFY(dialog != nullptr);
        QCOMPARE(dialog->labelText(), label);
        // QProgressDialog resets itself on reaching its maximum unless autoReset is off, so the
        // rows that expect 100 also need it switched off.
        QCOMPARE(dialog->value(), value);
        QCOMPARE(dialog->maximum(), 100);
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        QCOMPARE(dialog->parentWidget(), &w);
    }

    // A found update downloaded from the page to the end, through the real transfer.
    void download_flow_data() {
        // This text is put in front of the manifest's closing brace, so a value that is not empty
        // has to begin with a comma.
        QTest::addColumn<QString>("manifest_extra");  // after "latest_version" and the link
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<QString>("press");      // button of the completion box
        QTest::addColumn<QStringList>("boxes");  // titles in order
        QTest::addColumn<bool>("window_stays");
        const QString complete = QStringLiteral("Download Complete - Install Manually");
        QTest::newRow("optional, with a length")
            << "" << 200 << false << "OK" << QStringList{complete} << true;
        QTest::newRow("optional, no length header, location opened")
            << "" << 200 << true << "Open Download Location" << QStringList{complete} << true;
        // Two boxes follow each other, the usual completion and then the notice about closing,
        // after which the window is gone.
        QTest::newRow("mandatory closes the application")
            << R"(, "mandatory_update": true)" << 200 << false << "OK"
            << QStringList{complete, QStringLiteral("Mandatory Update")} << false;
        QTest::newRow("404 keeps the earlier file")
            << "" << 404 << false << "" << QStringList{QStringLiteral("Download Failed")} << true;
    }
    void download_flow() {
        QFETCH(QString, manifest_extra);
        QFETCH(int, status);
        QFETCH(bool, chunked);
        QFETCH(QString, press);
        QFETCH(QStringList, boxes);
        QFETCH(bool, window_stays);
        QTemporaryDir folder;
        const QString saved = folder.filePath(QStringLiteral("app-1.2.bin"));
        {
            // The block closes the file, which writes its contents to disk before the download
            // starts. Its name equals that of the package, so the test can see whether it is
            // replaced or kept.
            QFile earlier(saved);
            QVERIFY(earlier.open(QIODevice::WriteOnly));
            earlier.write("earlier");
        }
        const std::size_t size = 1536 * 1024;
        if (status == 200) {
            serve_package(*_backend, "/packages/app-1.2.bin", size, chunked);
        } else {
            _backend->on("GET", "/packages/app-1.2.bin", status, "gone", "text/plain");
        }
        // The link carries a query, and the saved file is still expected as app-1.2.bin: the name
        // comes from the path alone.
        _backend->on("GET", "/update_info", 200,
                     R"({"latest_version": "0.2.0", "download_link": ")" + _backend->url() +
                         R"(/packages/app-1.2.bin?token=a&b=c")" + manifest_extra.toStdString() +
                         "}");
        SettingsWindow& w = shown_window();
        // Set before the click, so the package lands in the temporary folder, which is deleted at
        // the end of the test.
        w.set_download_target_dir(folder.path());
        w.sidebar_list()->setCurrentRow(2);
        QVERIFY(w.download_update_button()->isVisible());

        BoxAnswerer answers;
        answers.press[QStringLiteral("Download Complete - Install Manually")] = press;
        QTest::mouseClick(w.download_update_button(), Qt::LeftButton);
        // The download runs in the background and its boxes open from there, so both the end of
        // the task and the number of boxes are waited for before the exact titles are compared.
        QTRY_VERIFY(!w.download_task());
        QTRY_COMPARE(answers.seen.size(), boxes.size());

        QStringList titles;
        for (const QString& seen : answers.seen)
            titles << seen.section(QStringLiteral(" | "), 0, 0);
        QCOMPARE(titles, boxes);
        QVERIFY(w.download_progress_dialog_settings() == nullptr);
        // Closing the progress dialog at the end is not the user's cancel.
        QVERIFY(!w.download_cancelled_by_user());
        QVERIFY(w.update_status_label()->text() != QStringLiteral("Update download cancelled."));
        QCOMPARE(w.isVisible(), window_stays);
        if (status == 200) {
            QCOMPARE(read_file(saved), pattern(size));
            QCOMPARE(answers.seen.first(),
                     QStringLiteral("Download Complete - Install Manually | <b>velmora 0.2.0 has "
                                    "been downloaded to:</b><br>%1<br><br><b>To complete the "
                                    "update:</b><br>1. Close this application.<br>2. Open the "
                                    "downloaded file and install the update.<br>3. Relaunch "
                                    "Velmora.")
                         .arg(saved));
        } else {
            // The earlier file is whole after the failure, so an unfinished or refused download
            // never wrote over it.
            QCOMPARE(read_file(saved), std::string("earlier"));
            QCOMPARE(answers.seen.first(),
                     QStringLiteral("Download Failed | The update download failed. Please try "
                                    "again later or check logs."));
        }
        // The package is the only file in the folder: nothing temporary is left beside it, after a
        // success or a failure.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{"app-1.2.bin"});
        if (window_stays) {
            QVERIFY(w.download_update_button()->isEnabled());
            QVERIFY(w.check_for_updates_button()->isEnabled());
        }
        std::lock_guard lock(_opened_mutex);
        // Only the button for the location opens anything, and it opens the folder as a file
        // address, not the package itself.
        const std::vector<std::string> opened =
            press == QLatin1String("Open Download Location")
                ? std::vector<std::string>{QUrl::fromLocalFile(folder.path())
                                               .toString()
                                               .toStdString()}
                : std::vector<std::string>{};
        QCOMPARE(_opened_urls, opened);
    }

    // Nothing to download: the two refusals and their boxes, and no request goes out.
    void download_refusals_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("update_info");
        QTest::addColumn<QString>("box");
        QTest::newRow("no download link")
            << 200 << R"({"latest_version": "0.2.0"})"
            << "Download Error | Download URL for your platform is not available.";
        QTest::newRow("empty download link")
            << 200 << R"({"latest_version": "0.2.0", "download_link": ""})"
            << "Download Error | Download URL for your platform is not available.";
        // The page's last check left no information behind.
        QTest::newRow("no information: the check got a server error")
            << 500 << "boom"
            << "Update Error | No update info. Check again.";
        QTest::newRow("no information: the check failed on a list")
            << 200 << R"(["0.2.0"])"
            << "Update Error | No update info. Check again.";
    }
    void download_refusals() {
        QFETCH(int, status);
        QFETCH(QString, update_info);
        QFETCH(QString, box);
        _backend->on("GET", "/update_info", status, update_info.toStdString());
        SettingsWindow& w = shown_window();
        w.sidebar_list()->setCurrentRow(2);
        QCOMPARE(_backend->count("/update_info"), 1);
        // Forgets the check, so the test below can demand that no request at all went out,
        // whatever its path.
        _backend->clear_requests();
        BoxAnswerer answers;
        // Called directly because the rows without update information show no download button that
        // could be clicked.
        w._on_download_update_clicked();
        QTRY_VERIFY(!w.download_task());
        QCOMPARE(answers.seen, QStringList{box});
        QVERIFY(_backend->requests().empty());
        QVERIFY(w.check_for_updates_button()->isEnabled());
        QVERIFY(w.download_progress_dialog_settings() == nullptr);
    }

    // Cancel in the middle: the transfer stops (the server sees the connection go), nothing is
    // left in the folder, the page says so, and no completion or failure box follows.
    void cancel_stops_the_download() {
        QTemporaryDir folder;
        std::atomic<bool> stopped{false};
        // With pauses of 50 ms the transfer is sure to be still running when the test cancels it,
        // and the length header lets the dialog show the total of 64MB.
        serve_package(*_backend, "/packages/big.bin", 64 * 1024 * 1024, false,
                      std::chrono::milliseconds(50), &stopped);
        _backend->on("GET", "/update_info", 200,
                     R"({"latest_version": "0.2.0", "mandatory_update": true, "download_link": ")" +
                         _backend->url() + R"(/packages/big.bin"})");
        SettingsWindow& w = shown_window();
        w.set_download_target_dir(folder.path());
        w.sidebar_list()->setCurrentRow(2);
        BoxAnswerer answers;
        QTest::mouseClick(w.download_update_button(), Qt::LeftButton);
        // The loop runs during the transfer: the dialog appears and its bar moves.
        QTRY_VERIFY(w.download_progress_dialog_settings() != nullptr);
        // A QPointer turns null when the dialog is deleted, so the test can wait for that without
        // touching a dead object.
        QPointer<QProgressDialog> dialog = w.download_progress_dialog_settings();
        QCOMPARE(dialog->labelText().section(QLatin1Char('\n'), 0, 0),
                 QStringLiteral("Downloading velmora 0.2.0..."));
        QTRY_VERIFY(dialog->labelText().contains(QStringLiteral("MB / 64MB")));
        // One percent of 64 MiB takes 41 pieces of 16 KiB, or about 2 s at this pace, which fits
        // into the 5 s that QTRY_VERIFY waits.
        QTRY_VERIFY(dialog->value() > 0);
        QVERIFY(dialog->isVisible());
        // Both buttons wait while the transfer runs; a second click starts nothing.
        QVERIFY(!w.download_update_button()->isEnabled());
        QVERIFY(!w.check_for_updates_button()->isEnabled());
        // Keeps the running task to compare with: if the second click started another download,
        // the window would hold a different one.
        const auto running = w.download_task();
        w._on_download_update_clicked();
        QVERIFY(w.download_task() == running);
        screenshot(w, QStringLiteral("settings_download_progress"));
        gui_test::save_screenshot(dialog->grab().toImage(),
                                  QStringLiteral("download_progress_dialog"));

        auto* cancel = dialog->findChild<QPushButton*>();
        QVERIFY(cancel != nullptr);
        QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
        cancel->click();
        // The flag is set during the click, while the dialog goes and the transfer ends a little
        // later; those are waited for.
        QVERIFY(w.download_cancelled_by_user());
        QTRY_VERIFY(dialog.isNull());
        QCOMPARE(w.update_status_label()->text(), QStringLiteral("Update download cancelled."));
        QVERIFY(w.download_update_button()->isEnabled());
        QVERIFY(w.check_for_updates_button()->isEnabled());
        // Still locked by the mandatory update after the cancel.
        QVERIFY(w.close_app_button_updates()->isVisible());
        QTRY_VERIFY(!w.download_task());
        // The server notices the closed connection only when it sends the next piece, so the flag
        // can follow the cancel with some delay.
        QTRY_VERIFY_WITH_TIMEOUT(stopped.load(), 3000);
        // Hidden files are listed too, so a partial file under a hidden name would also be found.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{});
        // Nothing else is shown afterwards.
        QTest::qWait(200);
        QCOMPARE(answers.seen, QStringList{});
        QVERIFY(w.isVisible());
    }

    // Closing the window while the transfer runs stops it and leaves nothing behind.
    void closing_the_window_stops_the_download() {
        QTemporaryDir folder;
        std::atomic<bool> stopped{false};
        // Chunked this time, so stopping is also covered for a transfer whose length is unknown.
        serve_package(*_backend, "/packages/big.bin", 64 * 1024 * 1024, true,
                      std::chrono::milliseconds(50), &stopped);
        _backend->on("GET", "/update_info", 200,
                     R"({"latest_version": "0.2.0", "download_link": ")" + _backend->url() +
                         R"(/packages/big.bin"})");
        SettingsWindow& w = shown_window();
        w.set_download_target_dir(folder.path());
        w.sidebar_list()->setCurrentRow(2);
        QTest::mouseClick(w.download_update_button(), Qt::LeftButton);
        QTRY_VERIFY(w.download_progress_dialog_settings() != nullptr);
        // Destroys the window and does not merely hide it. The reference `w` is invalid from here
        // on, so the checks below look only at the server and the folder.
        _window.reset();
        QTRY_VERIFY_WITH_TIMEOUT(stopped.load(), 3000);
        // The clean-up of the partial file may finish after the server has seen the connection go,
        // so the folder is polled too.
        QTRY_COMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{});
    }
};

// Provides main() with a QApplication, which widgets need. The .moc file is included below because
// the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(SettingsWindowTest)
#include "test_settings_window.moc"
