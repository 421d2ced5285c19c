// The main window's start-up update check against the HTTPS fake backend: which prompt (if any)
// each answer of the update-information endpoint and each stored list of dismissed versions
// leads to, what each way out of the prompt does, what "Don't show this alert again" stores and
// sends, the API client handed over by the hook, and a window that closes or goes away while the
// check waits or while its prompt is open.

#include <QCheckBox>
#include <QFontDatabase>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTimer>
#include <QtTest>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/api_request_handler.h"
#include "backend/settings_handler.h"
#include "config/resources.h"
#include "diagnostics/log_upload.h"
#include "fakes/fake_backend.h"
#include "gui/main_window.h"
#include "gui/main_window_flows.h"
#include "gui/settings_window.h"
#include "gui/style_sheet.h"
#include "gui_test_support.h"
#include "logging/log_file.h"
#include "support/fake_storage.h"
#include "support/log_capture.h"
#include "support/test_pki.h"
#include "updates/update_checker.h"

using namespace velmora;
using namespace velmora::backend;
using velmora::gui::MainWindow;
using velmora::gui::SettingsWindow;

namespace {

// The upper limit only: a wait ends as soon as its condition holds.
constexpr int TASK_WAIT_MS = 15000;

QString resource(const char* file, const char* folder) {
    return QString::fromStdString(config::resource_path(file, folder).string());
}

// A message box as it stood when it came up.
struct SeenBox {
    // The values are copied out of the box, because the box may be gone by the time the test
    // compares them.
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    QStringList buttons;  // "text/role", sorted
    // Empty when the box has no default button.
    QString default_button;
    QString escape_button;  // the one set explicitly; empty: none
    bool has_check_box = false;
    QString check_box_text;
    bool check_box_checked = false;
    int update_info_requests = 0;  // made up to then
};

// A settings window as it stood when it came up.
struct SeenSettings {
    bool on_updates_page = false;
    bool locked = false;
    // One entry for each sidebar row, from the top.
    QList<bool> rows_enabled;
    bool close_app_shown = false;
    bool exit_shown = false;
    int update_info_requests = 0;  // made up to then
};

QString role_name(QMessageBox::ButtonRole role) {
    switch (role) {
        case QMessageBox::ActionRole:
            return QStringLiteral("action");
        case QMessageBox::RejectRole:
            return QStringLiteral("reject");
        case QMessageBox::AcceptRole:
            return QStringLiteral("accept");
        default:
            // Other roles appear as their number, so an unexpected button shows up in the failed
            // comparison.
            return QString::number(role);
    }
}

// Matches the whole text exactly. Null when no button has it, which press() turns into a failure
// naming the text.
QPushButton* button_named(QMessageBox& box, const QString& text) {
    for (QAbstractButton* button : box.buttons()) {
        if (button->text() == text) return qobject_cast<QPushButton*>(button);
    }
    return nullptr;
}

// The modal windows the check opens run their own loops inside the task; this answers them from
// a timer while they are up. Each box that comes up is written down and answered by the next of
// `box_answers` (Escape once they are used up); each settings window is written down and closed
// with Escape.
class ModalAnswers {
  public:
    using BoxAnswer = std::function<void(QMessageBox&)>;

    // The backend is kept by reference and has to outlive this object. The timer is a member, so
    // it stops with the object and no window is answered afterwards.
    explicit ModalAnswers(const FakeBackend& backend) : _backend(backend) {
        _timer.setInterval(10);
        QObject::connect(&_timer, &QTimer::timeout, [this] { answer(); });
        _timer.start();
    }

    // Taken from the front, one for each box in the order they come up. An entry is removed just
    // before it runs, so an empty queue also tells a test that its last answer has been taken.
    std::deque<BoxAnswer> box_answers;
    // Saves a picture of each box under this name (with its number after the first).
    QString screenshot_name;
    QList<SeenBox> boxes;
    QList<SeenSettings> settings_windows;

  private:
    void answer() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            // A window can stay visible for many ticks after its answer, for example while the
            // main window closes; it must not be written down or answered twice.
            if (!widget->isVisible() || _answered.contains(widget)) continue;
            if (auto* box = qobject_cast<QMessageBox*>(widget)) {
                // Marked before the answer runs, because an answer may itself process events and
                // be in the middle of its work for a while.
                _answered << widget;
                boxes << seen(*box);
                if (!screenshot_name.isEmpty()) {
                    // The first box is saved under the plain name, the second under the name
                    // followed by 2, and so on.
                    const QString name = boxes.size() == 1
                                             ? screenshot_name
                                             : screenshot_name + QString::number(boxes.size());
                    // Saved before the answer, which normally takes the box away.
                    gui_test::save_screenshot(gui_test::render(box), name);
                }
                BoxAnswer next = [](QMessageBox& b) { QTest::keyClick(&b, Qt::Key_Escape); };
                if (!box_answers.empty()) {
                    // Moved out and removed first, so the queue is already in order when the
                    // answer runs events or destroys windows.
                    next = std::move(box_answers.front());
                    box_answers.pop_front();
                }
                next(*box);
                // One window per tick. The answer may have destroyed other windows, and the list
                // being walked holds plain pointers, so going on could touch a deleted widget.
                return;
            }
            if (auto* settings = qobject_cast<SettingsWindow*>(widget)) {
                _answered << widget;
                settings_windows << seen(*settings);
                QTest::keyClick(settings, Qt::Key_Escape);
                return;
            }
        }
    }

    SeenBox seen(QMessageBox& box) const {
        SeenBox s;
        s.icon = box.icon();
        s.title = box.windowTitle();
        s.text = box.text();
        s.format = box.textFormat();
        for (QAbstractButton* button : box.buttons()) {
            s.buttons << button->text() + QLatin1Char('/') + role_name(box.buttonRole(button));
        }
        // The platform's style decides where each role stands.
        s.buttons.sort();
        if (box.defaultButton() != nullptr) s.default_button = box.defaultButton()->text();
        if (box.escapeButton() != nullptr) s.escape_button = box.escapeButton()->text();
        if (QCheckBox* check = box.checkBox()) {
            // A check box that belongs to the box but is hidden counts as none, since the user
            // cannot tick it.
            s.has_check_box = check->isVisible();
            s.check_box_text = check->text();
            s.check_box_checked = check->isChecked();
        }
        // Counted at this moment: it covers the check that opened the box, but not the one a
        // settings window makes later.
        s.update_info_requests = _backend.count("/update_info");
        return s;
    }

    SeenSettings seen(SettingsWindow& w) const {
        SeenSettings s;
        s.on_updates_page = w.content_stack()->currentWidget() == w.updates_page();
        s.locked = w.is_mandatory_update_state();
        for (int row = 0; row < w.sidebar_list()->count(); ++row) {
            // The enabled flag is read row by row, so a test can tell exactly which pages a
            // mandatory update leaves reachable.
            s.rows_enabled << ((w.sidebar_list()->item(row)->flags() & Qt::ItemIsEnabled) != 0);
        }
        s.close_app_shown = w.close_app_button_updates()->isVisible();
        s.exit_shown = w.exit_button_updates()->isVisible();
        s.update_info_requests = _backend.count("/update_info");
        return s;
    }

    const FakeBackend& _backend;
    QTimer _timer;
    // Guarded pointers: the entry of a deleted window turns null, so a later window created at the
    // same address is not mistaken for one already answered.
    QList<QPointer<QWidget>> _answered;
};

// The text is copied into the answer, because the answer runs later, when a caller's temporary
// such as button.toUtf8() is long gone. If the button is missing, the test fails and the box stays
// open, as it is already marked as answered.
ModalAnswers::BoxAnswer press(const char* button_text) {
    return [text = QString::fromUtf8(button_text)](QMessageBox& box) {
        QPushButton* button = button_named(box, text);
        QVERIFY2(button != nullptr, qPrintable(text));
        QTest::mouseClick(button, Qt::LeftButton);
    };
}

// Ticks the check box the way a user does, then hands over to press() for the button.
ModalAnswers::BoxAnswer tick_then_press(const char* button_text) {
    return [then = press(button_text)](QMessageBox& box) {
        QCheckBox* check = box.checkBox();
        QVERIFY(check != nullptr);
        QStyleOptionButton option;
        option.initFrom(check);
        // The style says where the indicator stands. A click without a position goes to the middle
        // of the widget, which may be blank space that does not toggle it.
        const QRect indicator =
            check->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, check);
        QTest::mouseClick(check, Qt::LeftButton, {}, indicator.center());
        // Checked before the button is pressed, so a click that missed is reported here and not as
        // a setting that was not stored.
        QVERIFY(check->isChecked());
        then(box);
    };
}

// compare_box() fills in %1 with the offered version. The running version is fixed in the text as
// 0.1.0, and the data rows build on it: 0.0.5 is older, 0.1.0 is current, 0.2.0 is newer.
const QString PROMPT_TEXT = QStringLiteral(
    "A new version of Velmora (<b>%1</b>) is available!<br>You are currently using version "
    "0.1.0.");
const QString MANDATORY_NOTE = QStringLiteral("<br><br><b>This is a mandatory update.</b>");
const QString CHECK_BOX_TEXT = QStringLiteral("Don't show this alert again for this version");

// Escape, close_box and reject_box all leave without pressing a button, but by different routes: a
// key, the window's close and a direct reject(). A mandatory prompt has to lead on from each of
// them.
enum class Answer { escape, later, go_to_updates, close_box, reject_box };

ModalAnswers::BoxAnswer answer_of(Answer answer) {
    switch (answer) {
        case Answer::escape:
            return [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); };
        case Answer::later:
            return press("Later");
        case Answer::go_to_updates:
            return press("Go to Updates");
        case Answer::close_box:
            // The box window's own close button.
            return [](QMessageBox& box) { box.close(); };
        case Answer::reject_box:
            // Ended without any of its buttons.
            return [](QMessageBox& box) { box.reject(); };
    }
    // Not reached for the values above, which all return from the switch.
    return {};
}

}  // namespace

// Lets Answer be a column of test data. The macro has to stand at global scope, hence after the
// end of the namespace.
Q_DECLARE_METATYPE(Answer)

class UpdatePromptTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeBackend> _backend;
    std::unique_ptr<FakeStorage> _storage;
    // Held by the test object and not by a slot, so an answer can destroy the window in the middle
    // of a check, and cleanup() still ends it after a slot that returned early.
    std::unique_ptr<MainWindow> _window;

    // One store for the whole process: what one row stores would reach the next if init() did not
    // reset it.
    static SettingsHandler& store() { return SettingsHandler::get_instance(); }

    MainWindow& shown_window() {
        _window = std::make_unique<MainWindow>();
        _window->setGeometry(100, 100, 600, 450);
        // No delay, so the check starts at once. A test that needs the window to go away during
        // the wait sets a longer delay afterwards, before it starts the check.
        _window->flows().set_post_init_update_check_delay(std::chrono::milliseconds(0));
        _window->show();
        // QVERIFY returns without a value, which this function cannot do; inside the lambda it
        // can. A failure is recorded, but the window is still returned and the test goes on.
        [&] { QVERIFY(QTest::qWaitForWindowExposed(_window.get())); }();
        return *_window;
    }

    // The hook as the services start calls it, with the core's client in place.
    void start_check(MainWindow& w) {
        // The client has to be in place before the hook runs, because the hook passes on whatever
        // the core has at that moment.
        w.flows().app_core()->set_api_handler_for_testing(&ApiRequestHandler::get_instance());
        w.flows()._start_post_init_update_check();
    }

    // Until the check and whatever it started (a settings save) have ended.
    static void wait_for_tasks(MainWindow& w) {
        // The wait runs the event loop, which the check and the timer of ModalAnswers both need. A
        // timeout marks the test as failed but returns only from this helper.
        QTRY_VERIFY_WITH_TIMEOUT(w.flows().active_core_tasks().empty(), TASK_WAIT_MS);
    }

    void store_dismissed(const QString& stored_json) {
        // An empty string stores nothing at all. That differs from the JSON text "" (two quotes),
        // which stores an empty list of versions.
        if (!stored_json.isEmpty()) {
            // Parsed as JSON and not stored as plain text, so rows can also put a number or a list
            // where a text belongs.
            store().update_setting(DISMISSED_VERSIONS_KEY, Json::parse(stored_json.toStdString()));
        }
    }

    std::vector<FakeBackend::Request> posted_settings() const {
        std::vector<FakeBackend::Request> out;
        for (auto& r : _backend->requests("/settings")) {
            // Only the saves count; a request that reads the settings goes to the same path.
            if (r.method == "POST") out.push_back(r);
        }
        return out;
    }

    // A failed comparison leaves only this helper. Callers that go on to use the results look at
    // currentTestFailed() first.
    void compare_box(const SeenBox& box, const QString& version, bool mandatory) {
        QCOMPARE(box.icon, QMessageBox::Information);
        QCOMPARE(box.title, QStringLiteral("Velmora Update Found"));
        QCOMPARE(box.format, Qt::RichText);
        QCOMPARE(box.text, PROMPT_TEXT.arg(version) + (mandatory ? MANDATORY_NOTE : QString()));
        if (mandatory) {
            // With a single button and no check box, a mandatory update can be neither put off nor
            // silenced.
            QCOMPARE(box.buttons, QStringList{"Go to Updates/action"});
            QCOMPARE(box.default_button, QStringLiteral("Go to Updates"));
            QVERIFY(!box.has_check_box);
        } else {
            // In sorted order, as seen() leaves them, not in the order on the screen.
            QCOMPARE(box.buttons, (QStringList{"Go to Updates/action", "Later/reject"}));
            // Later is both the default and the Escape button, so a hasty Enter or Escape never
            // opens the settings window.
            QCOMPARE(box.default_button, QStringLiteral("Later"));
            QCOMPARE(box.escape_button, QStringLiteral("Later"));
            QVERIFY(box.has_check_box);
            QCOMPARE(box.check_box_text, CHECK_BOX_TEXT);
            QVERIFY(!box.check_box_checked);
        }
    }

    void compare_updates_page(const SeenSettings& s, bool locked) {
        QVERIFY(s.on_updates_page);
        QCOMPARE(s.locked, locked);
        // Locked gives {false, false, true, false}: the third row, the updates page, is the only
        // one that can still be chosen. Unlocked, all four can.
        QCOMPARE(s.rows_enabled, (QList<bool>{!locked, !locked, true, !locked}));
        // The two buttons stand in for each other: the locked page shows the one that closes the
        // application, the other page the plain exit.
        QCOMPARE(s.close_app_shown, locked);
        QCOMPARE(s.exit_shown, !locked);
    }

  private slots:
    void initTestCase() {
        for (const char* file : {"Inter-Regular.ttf", "Inter-Bold.ttf"}) {
            QVERIFY(QFontDatabase::addApplicationFont(resource(file, "fonts")) >= 0);
        }
        qApp->setStyleSheet(QString::fromUtf8(velmora::gui::dark_stylesheet));
        QCoreApplication::setApplicationName(QStringLiteral("Velmora"));
        // The fake backend serves HTTPS with a certificate from the test PKI. The matching CA is
        // named here, before any request is made.
        qputenv("VELMORA_EXTRA_CA_FILE", QByteArray::fromStdString(pki("trusted-ca.pem")));
        _backend = std::make_unique<FakeBackend>(pki("trusted"));
        _backend->on("POST", "/refresh_id_token", 200,
                     R"({"id_token": "idt-1", "expires_in": 3600})");
        // The address is known only once the fake backend exists, so this has to follow its
        // creation.
        qputenv("VELMORA_UPDATE_URL", QByteArray::fromStdString(_backend->url() + "/update_info"));
        // The first call sets up the shared client with the backend's address and the refresh
        // token; later calls in the tests fetch the same client without arguments.
        ApiRequestHandler::get_instance(_backend->url(), "rt-1");
        // Reported errors upload the log file: it has to exist, and the uploads are counted
        // where they arrive.
        _storage = std::make_unique<FakeStorage>();
        qputenv("VELMORA_LOG_UPLOAD_URL", QByteArray::fromStdString(_storage->url()));
        const auto log_file = logging::log_file_path();
        std::filesystem::create_directories(log_file.parent_path());
        // Appending keeps a log that already exists. The temporary stream closes at the end of the
        // statement, so the line is in the file before anything uploads it.
        std::ofstream(log_file, std::ios::app) << "the log so far\n";
    }

    void init() {
        // Emptied first, then given the client again, so each row starts with no dismissed
        // versions and a store that can save to the backend.
        store().reset_for_testing();
        store().initialize(&ApiRequestHandler::get_instance());
        // By default the backend offers the running version, which means no update. Tests that
        // want a prompt replace this answer.
        _backend->on("GET", "/update_info", 200, R"({"latest_version": "0.1.0"})");
        _backend->on("POST", "/settings", 200, "{}");
        // Last, so the request counts of each row start at zero.
        _backend->clear_requests();
    }

    void cleanup() {
        // The window goes first and the uploads are waited for after it. An upload still on its
        // way would otherwise arrive during the next row and be counted there.
        _window.reset();
        QVERIFY(diagnostics::wait_for_log_uploads_idle(FakeStorage::kWaitLimit));
    }

    // What the check shows (or logs instead) for each answer of the backend and each stored list
    // of dismissed versions. Boxes are answered with Escape.
    void what_the_check_shows_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("info");
        QTest::addColumn<QString>("dismissed");  // the stored value as JSON; empty: none stored
        QTest::addColumn<QString>("prompt");     // "optional", "mandatory" or empty: none
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("logged");  // the start of a logged message; empty: none
        // How many log uploads the check adds to the one made at the core's start.
        QTest::addColumn<int>("uploads");
        QTest::addColumn<QString>("screenshot");
        const QString none;
        const QString skipped = QStringLiteral(
            "Non-mandatory update for version 0.2.0 has been previously dismissed. Skipping "
            "alert.");
        const QString failed = QStringLiteral("Error during post-initialization update check: ");

        QTest::newRow("optional update")
            << 200 << R"({"latest_version": "0.2.0", "mandatory_update": false})" << none
            << "optional"
            << "0.2.0" << none << 0 << "update_prompt_optional";
        QTest::newRow("mandatory update")
            << 200 << R"({"latest_version": "1.0.0", "mandatory_update": true})" << none
            << "mandatory"
            << "1.0.0" << none << 0 << "update_prompt_mandatory";
        QTest::newRow("no flag: optional")
            << 200 << R"({"latest_version": "0.2.0"})" << none << "optional"
            << "0.2.0" << none << 0 << none;
        // A plain match: the list splits into 0.1.5 and 0.2.0, and the second is the offered
        // version.
        QTest::newRow("version dismissed before")
            << 200 << R"({"latest_version": "0.2.0"})"
            << R"("0.1.5,0.2.0")" << none << none << skipped << 0 << none;
        // Splitting at the commas gives " 0.1.5 ", " ", "0.2.0 " and an empty entry. Only with the
        // blanks trimmed does the third one match.
        QTest::newRow("dismissed among blanks and empty entries")
            << 200 << R"({"latest_version": "0.2.0", "mandatory_update": false})"
            << R"(" 0.1.5 , ,0.2.0 ,")" << none << none << skipped << 0 << none;
        // Dismissing a version silences that version alone: 0.3.0 is asked about although 0.2.0
        // was dismissed.
        QTest::newRow("newer than the dismissed version") << 200 << R"({"latest_version": "0.3.0"})"
                                                          << R"("0.2.0")"
                                                          << "optional"
                                                          << "0.3.0" << none << 0 << none;
        QTest::newRow("only whole entries count") << 200 << R"({"latest_version": "0.2.0"})"
                                                  << R"("0.2.0.1,10.2.0,0.2")"
                                                  << "optional"
                                                  << "0.2.0" << none << 0 << none;
        // The list of dismissed versions does not hold back a mandatory update.
        QTest::newRow("mandatory, version dismissed before")
            << 200 << R"({"latest_version": "0.2.0", "mandatory_update": true})"
            << R"("0.2.0")"
            << "mandatory"
            << "0.2.0" << none << 0 << none;
        QTest::newRow("mandatory flag as text")
            << 200 << R"({"latest_version": "0.2.0", "mandatory_update": "false"})" << none
            << "optional"
            << "0.2.0"
            << "The update information's mandatory_update is not a boolean but string: false. "
               "Using false: the update is optional."
            << 0 << none;
        // The number 1 is no boolean either, so the update counts as optional and the dismissed
        // version keeps it quiet.
        QTest::newRow("mandatory flag as number, version dismissed")
            << 200 << R"({"latest_version": "0.2.0", "mandatory_update": 1})"
            << R"("0.2.0")" << none << none << skipped << 0 << none;
        QTest::newRow("no update")
            << 200 << R"({"latest_version": "0.1.0"})" << none << none << none
            << "Post-init update check: No update available." << 0 << none;
        // The flag matters only for a newer version: a mandatory 0.0.5 under a running 0.1.0 shows
        // nothing.
        QTest::newRow("older version, mandatory")
            << 200 << R"({"latest_version": "0.0.5", "mandatory_update": true})" << none << none
            << none << "Post-init update check: No update available." << 0 << none;
        // The checker reports the failed request; the check adds no report of its own.
        QTest::newRow("information unavailable (500)")
            << 500 << "overloaded" << none << none << none
            << "Post-init update check: Could not retrieve update information." << 1 << none;
        // Valid JSON of the wrong kind. Unlike a failed request, it ends the check with an error,
        // which is reported by one upload.
        QTest::newRow("information not an object")
            << 200 << R"(["0.2.0"])" << none << none << none
            << failed + "The update information is not a JSON object but array" << 1 << none;
        QTest::newRow("dismissed versions a number")
            << 200 << R"({"latest_version": "0.2.0"})"
            << "5" << none << none
            << failed +
                   "The setting update_settings/dismissed_non_mandatory_versions is not a text "
                   "but number: 5"
            << 1 << none;
        // A stored value of the wrong type stops the check even for a mandatory update, whose
        // prompt would not depend on the list.
        QTest::newRow("dismissed versions a list, mandatory update")
            << 200 << R"({"latest_version": "0.2.0", "mandatory_update": true})"
            << R"(["0.1.0"])" << none << none
            << failed +
                   "The setting update_settings/dismissed_non_mandatory_versions is not a text "
                   "but array: [\"0.1.0\"]"
            << 1 << none;
    }
    void what_the_check_shows() {
        QFETCH(int, status);
        QFETCH(QString, info);
        QFETCH(QString, dismissed);
        QFETCH(QString, prompt);
        QFETCH(QString, version);
        QFETCH(QString, logged);
        QFETCH(int, uploads);
        QFETCH(QString, screenshot);
        _backend->on("GET", "/update_info", status, info.toStdString());
        store_dismissed(dismissed);
        LogCapture log;
        MainWindow& w = shown_window();
        // The core uploads the log once when it starts; only what the check adds counts.
        QVERIFY(diagnostics::wait_for_log_uploads_idle(FakeStorage::kWaitLimit));
        // The uploads are compared as a difference, since the storage is shared by all rows and
        // keeps what it received.
        const std::size_t uploads_before = _storage->received().size();
        // Created before the check starts, so its timer is already running when a modal window
        // takes over the event loop.
        ModalAnswers answers(*_backend);
        answers.screenshot_name = screenshot;
        start_check(w);
        wait_for_tasks(w);

        QVERIFY(log.has_message("Performing post-initialization update check..."));
        if (!logged.isEmpty()) {
            // The " - " before the text ties the match to the start of a message, so the same
            // words further inside another message do not count.
            QVERIFY2(log.text().find(" - " + logged.toStdString()) != std::string::npos,
                     qPrintable(logged));
        }
        // The exact number matters: a second prompt for the same check would fail here too.
        QCOMPARE(answers.boxes.size(), prompt.isEmpty() ? 0 : 1);
        if (!prompt.isEmpty()) {
            const bool mandatory = prompt == QLatin1String("mandatory");
            compare_box(answers.boxes[0], version, mandatory);
            if (QTest::currentTestFailed()) return;
            // Escape takes an optional prompt away; a mandatory one leads to the locked page.
            QCOMPARE(answers.settings_windows.size(), mandatory ? 1 : 0);
            if (mandatory) compare_updates_page(answers.settings_windows[0], true);
        } else {
            QVERIFY(answers.settings_windows.isEmpty());
        }
        QVERIFY(diagnostics::wait_for_log_uploads_idle(FakeStorage::kWaitLimit));
        QCOMPARE(_storage->received().size() - uploads_before, std::size_t(uploads));
        // Showing or skipping the prompt never writes the settings.
        QVERIFY(posted_settings().empty());
        QVERIFY(w.isVisible());
        QVERIFY(!w.flows().is_closing());
    }

    // Every way out of the prompt, and where it leads. The settings window that opens checks
    // once more by itself, and only once.
    void ways_out_of_the_prompt_data() {
        QTest::addColumn<bool>("mandatory");
        QTest::addColumn<Answer>("answer");
        // True for each mandatory row, whatever the answer, but for an optional update only with
        // Go to Updates.
        QTest::addColumn<bool>("opens_updates");
        QTest::newRow("optional, Escape") << false << Answer::escape << false;
        QTest::newRow("optional, Later") << false << Answer::later << false;
        QTest::newRow("optional, box closed") << false << Answer::close_box << false;
        QTest::newRow("optional, Go to Updates") << false << Answer::go_to_updates << true;
        QTest::newRow("mandatory, Go to Updates") << true << Answer::go_to_updates << true;
        QTest::newRow("mandatory, Escape") << true << Answer::escape << true;
        QTest::newRow("mandatory, box closed") << true << Answer::close_box << true;
        QTest::newRow("mandatory, ended without a button") << true << Answer::reject_box << true;
    }
    void ways_out_of_the_prompt() {
        QFETCH(bool, mandatory);
        QFETCH(Answer, answer);
        QFETCH(bool, opens_updates);
        _backend->on("GET", "/update_info", 200,
                     mandatory ? R"({"latest_version": "0.2.0", "mandatory_update": true})"
                               : R"({"latest_version": "0.2.0"})");
        LogCapture log;
        MainWindow& w = shown_window();
        ModalAnswers answers(*_backend);
        answers.box_answers.push_back(answer_of(answer));
        start_check(w);
        wait_for_tasks(w);

        QCOMPARE(answers.boxes.size(), 1);
        // Only the check's own request has been made when the prompt comes up.
        QCOMPARE(answers.boxes[0].update_info_requests, 1);
        QCOMPARE(answers.settings_windows.size(), opens_updates ? 1 : 0);
        if (opens_updates) {
            const SeenSettings& s = answers.settings_windows[0];
            compare_updates_page(s, mandatory);
            if (QTest::currentTestFailed()) return;
            // The second request is the settings window's own check, already made when the window
            // is first seen.
            QCOMPARE(s.update_info_requests, 2);
            QVERIFY(log.has_message("Settings window closed without saving."));
        }
        // Counted again at the end: the settings window has not asked a further time while it
        // closed.
        QCOMPARE(_backend->count("/update_info"), opens_updates ? 2 : 1);
        // Nothing was ticked: nothing stored, nothing sent.
        QCOMPARE(store().get_setting(DISMISSED_VERSIONS_KEY), Json());
        QVERIFY(posted_settings().empty());
        // Closing the settings window, even the locked one, leaves the application running.
        QVERIFY(w.isVisible());
        QVERIFY(!w.flows().is_closing());
        QVERIFY(QApplication::activeModalWidget() == nullptr);
    }

    // "Don't show this alert again" appends the version to the stored list, rewrites the list
    // without blanks, sends the settings to the backend, and keeps the next check quiet.
    void dont_show_again_data() {
        // Given to store_dismissed(): the empty row stores nothing, while the next one stores an
        // empty text. Both must end as plain "0.2.0" without a leading comma.
        QTest::addColumn<QString>("dismissed");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("stored");
        QTest::newRow("nothing stored, Later") << ""
                                               << "Later"
                                               << "0.2.0";
        QTest::newRow("empty text stored, Later") << R"("")"
                                                  << "Later"
                                                  << "0.2.0";
        QTest::newRow("earlier versions, Later") << R"("0.0.9,0.1.5")"
                                                 << "Later"
                                                 << "0.0.9,0.1.5,0.2.0";
        // The rewritten list drops blanks and empty entries: " 0.0.9 , ,0.1.5," becomes
        // "0.0.9,0.1.5" before 0.2.0 is added at the end.
        QTest::newRow("blanks and empty entries, Later") << R"(" 0.0.9 , ,0.1.5,")"
                                                         << "Later"
                                                         << "0.0.9,0.1.5,0.2.0";
        // The tick counts whichever button follows it, so the version is stored although the user
        // goes on to the updates page.
        QTest::newRow("earlier version, Go to Updates") << R"("0.0.9")"
                                                        << "Go to Updates"
                                                        << "0.0.9,0.2.0";
    }
    void dont_show_again() {
        QFETCH(QString, dismissed);
        QFETCH(QString, button);
        QFETCH(QString, stored);
        _backend->on("GET", "/update_info", 200, R"({"latest_version": "0.2.0"})");
        store_dismissed(dismissed);
        LogCapture log;
        MainWindow& w = shown_window();
        {
            // The block ends this object before the second check. Otherwise two timers would watch
            // for the same windows.
            ModalAnswers answers(*_backend);
            answers.box_answers.push_back(tick_then_press(button.toUtf8().constData()));
            start_check(w);
            wait_for_tasks(w);
            QCOMPARE(answers.boxes.size(), 1);
            QCOMPARE(answers.settings_windows.size(),
                     button == QLatin1String("Go to Updates") ? 1 : 0);
        }
        QCOMPARE(store().get_setting(DISMISSED_VERSIONS_KEY), Json(stored.toStdString()));
        const auto posts = posted_settings();
        // One tick causes exactly one save, also when the settings window is opened and closed
        // afterwards.
        QCOMPARE(posts.size(), std::size_t(1));
        const auto sent = nlohmann::json::parse(posts[0].body);
        QCOMPARE(sent.value(DISMISSED_VERSIONS_KEY, std::string("(missing)")),
                 stored.toStdString());
        QVERIFY(log.has_message("Settings saved successfully to server."));

        // The next start-up check of the same version stays quiet.
        ModalAnswers again(*_backend);
        // The core still has the client from start_check(), so calling the hook alone is enough.
        w.flows()._start_post_init_update_check();
        wait_for_tasks(w);
        QVERIFY(again.boxes.isEmpty());
        QVERIFY(log.has_message(
            "Non-mandatory update for version 0.2.0 has been previously dismissed. Skipping "
            "alert."));
        // Still the one save from before: skipping the prompt writes nothing.
        QCOMPARE(posted_settings().size(), std::size_t(1));
    }

    // The hook hands the core's API client to the checker; without one the check cannot ask.
    void hook_hands_over_the_api_client_data() {
        QTest::addColumn<bool>("core_has_client");
        QTest::newRow("client present") << true;
        QTest::newRow("no client") << false;
    }
    void hook_hands_over_the_api_client() {
        QFETCH(bool, core_has_client);
        _backend->on("GET", "/update_info", 200, R"({"latest_version": "0.2.0"})");
        LogCapture log;
        MainWindow& w = shown_window();
        QVERIFY(w.flows().update_checker() != nullptr);
        // Null before the hook runs, so a client found afterwards can only have come from the
        // hook.
        QCOMPARE(w.flows().update_checker()->api_request_handler.load(), nullptr);
        ModalAnswers answers(*_backend);
        // start_check() is not used in this test, because it sets the client in either case.
        if (core_has_client) {
            w.flows().app_core()->set_api_handler_for_testing(&ApiRequestHandler::get_instance());
        }
        w.flows()._start_post_init_update_check();
        // Read straight after the call, before any event is processed: the hook hands the client
        // over at once and not in the delayed task.
        QCOMPARE(w.flows().update_checker()->api_request_handler.load(),
                 core_has_client ? &ApiRequestHandler::get_instance() : nullptr);
        const std::string warning =
            "ApiRequestHandler not available after core services started. UpdateChecker may "
            "not function correctly.";
        QCOMPARE(log.has_message(warning), !core_has_client);
        wait_for_tasks(w);
        QCOMPARE(answers.boxes.size(), core_has_client ? 1 : 0);
        // Without a client the check ends before anything is sent, so the backend sees no request
        // at all.
        QCOMPARE(_backend->count("/update_info"), core_has_client ? 1 : 0);
        QCOMPARE(log.has_message("Post-init update check: Could not retrieve update information."),
                 !core_has_client);
    }

    // The window closes or is destroyed while the check waits, or while its prompt is open:
    // the check ends there, and nothing of it shows (or acts on the window) afterwards.
    void window_gone_during_the_check_data() {
        // The words themselves steer the test: a value starting with "destroyed" deletes the
        // window instead of closing it, and one ending in "at the prompt" does so from the box's
        // answer. New rows have to keep to this pattern.
        QTest::addColumn<QString>("when");
        QTest::newRow("closed while waiting") << "closed while waiting";
        QTest::newRow("destroyed while waiting") << "destroyed while waiting";
        QTest::newRow("destroyed while the prompt is open") << "destroyed at the prompt";
        QTest::newRow("closed while the prompt is open") << "closed at the prompt";
    }
    void window_gone_during_the_check() {
        QFETCH(QString, when);
        // A mandatory update: every way out of its prompt would lead on to the settings window.
        _backend->on("GET", "/update_info", 200,
                     R"({"latest_version": "0.2.0", "mandatory_update": true})");
        LogCapture log;
        // This reference dangles once _window is reset, so the rows that destroy the window must
        // not use it afterwards.
        MainWindow& w = shown_window();
        ModalAnswers answers(*_backend);
        const bool at_prompt = when.endsWith(QLatin1String("at the prompt"));
        const bool destroy = when.startsWith(QLatin1String("destroyed"));
        if (at_prompt && destroy) {
            // Destroys the window from inside the loop of its own prompt. Nothing touches the box
            // after that, since it may be gone as well.
            answers.box_answers.push_back([this](QMessageBox&) { _window.reset(); });
        } else if (at_prompt) {
            // The close ends without the box (only the user ends it); Escape on it afterwards
            // would lead on to the settings window.
            answers.box_answers.push_back([&w](QMessageBox& box) {
                w.close();
                // close() returns before the closing has finished, so the answer waits here until
                // is_closing() is false again and only then presses Escape.
                QTRY_VERIFY_WITH_TIMEOUT(!w.flows().is_closing(), 10000);
                QTest::keyClick(&box, Qt::Key_Escape);
            });
        } else {
            // Long enough for the 50 ms below to end while the check is still waiting, which
            // leaves about 250 ms of the delay when the window goes.
            w.flows().set_post_init_update_check_delay(std::chrono::milliseconds(300));
        }
        start_check(w);

        if (!at_prompt) {
            QTest::qWait(50);
            if (destroy) {
                _window.reset();
            } else {
                w.close();
                QTRY_VERIFY_WITH_TIMEOUT(!w.flows().is_closing(), 10000);
            }
            // Well past the wait.
            QTest::qWait(600);
            // The check never got as far as asking the backend.
            QCOMPARE(_backend->count("/update_info"), 0);
            QVERIFY(answers.boxes.isEmpty());
        } else {
            // With the window destroyed there are no tasks left to ask about, so the emptied queue
            // is the sign that the prompt was reached.
            QTRY_VERIFY_WITH_TIMEOUT(answers.box_answers.empty(), TASK_WAIT_MS);
            if (!destroy) wait_for_tasks(w);
            // Gives a settings window or a second prompt that comes up wrongly the time to appear
            // before the counts are compared.
            QTest::qWait(200);
            QCOMPARE(answers.boxes.size(), 1);
        }
        QVERIFY(answers.settings_windows.isEmpty());
        QVERIFY(!log.has_message("Post-init update check: No update available."));
        QCOMPARE(log.text().find("Opening the settings window"), std::string::npos);
        // A check cut short by its window is an ordinary end and must not be logged as an error.
        QCOMPARE(log.text().find("Error during post-initialization update check"),
                 std::string::npos);
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            // A box may still exist, waiting to be deleted; only one that can still be seen
            // counts.
            QVERIFY(qobject_cast<QMessageBox*>(widget) == nullptr || !widget->isVisible());
        }
    }
};

QTEST_MAIN(UpdatePromptTest)
#include "test_update_prompt.moc"
