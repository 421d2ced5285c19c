// The dictation shortcut over the scripted global shortcut, offscreen: the press and release in
// each mode against the main window on a stand-in core (the same flow as the microphone button),
// presses while signed out, a combination another application holds (the status line names it),
// the grab following this computer's preferences, and the settings window's "This Computer" page
// that edits them.

#include <QButtonGroup>
#include <QCheckBox>
#include <QFontDatabase>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QtTest>
#include <memory>
#include <string>

#include "config/local_preferences.h"
#include "config/resources.h"
#include "gui/dictation_shortcut.h"
#include "gui/local_settings_page.h"
#include "gui/mic_button.h"
#include "gui/settings_window.h"
#include "gui/style_sheet.h"
#include "gui_test_support.h"
#include "platform/fake/fake_global_shortcut.h"
#include "shortcut_test_support.h"

using namespace velmora;
using config::LocalPreferences;
using config::LocalPreferencesStore;
using config::ShortcutMode;
using gui::DictationShortcut;
using platform::FakeGlobalShortcut;
using shortcut_test::Session;

Q_DECLARE_METATYPE(velmora::config::ShortcutMode)
Q_DECLARE_METATYPE(velmora::gui::DictationShortcut::State)

namespace {

QString resource(const char* file, const char* folder) {
    return QString::fromStdString(config::resource_path(file, folder).string());
}

// Starts from the stored values, so the history choice and the microphone keep theirs. Writing to
// the store is also what makes a live DictationShortcut look at its grab again; an empty string
// switches the shortcut off.
void set_preferences(const std::string& shortcut, ShortcutMode mode) {
    LocalPreferences preferences = LocalPreferencesStore::instance().get();
    preferences.shortcut = shortcut;
    preferences.shortcut_mode = mode;
    LocalPreferencesStore::instance().set(preferences);
}

}  // namespace

class DictationShortcutTest : public QObject {
    Q_OBJECT

    std::unique_ptr<shortcut_test::LinuxHost> _host;
    std::unique_ptr<FakeGlobalShortcut> _fake;
    Session _session;
    std::unique_ptr<DictationShortcut> _shortcut;

    // The preferences must be set before this, because the shortcut is grabbed while
    // DictationShortcut is being built. The window comes first, as the shortcut is given it and
    // the fake by reference. The returned reference lasts until _shortcut is reset or bind() is
    // called again.
    DictationShortcut& bind(bool signed_in = true) {
        _session.start(signed_in);
        _shortcut = std::make_unique<DictationShortcut>(*_session.window, *_fake);
        return *_shortcut;
    }
    // The toggles the core has seen, once the flows' tasks have run.
    QStringList settled_calls() {
        // A fixed wait instead of QTRY_COMPARE, because several callers have to show that no
        // further call arrives; polling would stop at the first match.
        QTest::qWait(50);
        return _session.core->calls;
    }

  private slots:
    void initTestCase() {
        for (const char* file : {"Inter-Regular.ttf", "Inter-Bold.ttf"}) {
            QVERIFY(QFontDatabase::addApplicationFont(resource(file, "fonts")) >= 0);
        }
        qApp->setStyleSheet(QString::fromUtf8(gui::dark_stylesheet));
    }

    // Runs before each test and each data row. The preferences store is a single instance for the
    // whole process, so it is set back to defaults here; otherwise one row's combination or mode
    // would carry over to the next.
    void init() {
        _host = std::make_unique<shortcut_test::LinuxHost>();
        _fake = std::make_unique<FakeGlobalShortcut>();
        LocalPreferencesStore::instance().set(LocalPreferences{});
    }

    // The shortcut goes first because it was built on both the window and the fake; the core
    // pointer is cleared once the window is gone. The fake stays until init() replaces it, when
    // the shortcut no longer exists.
    void cleanup() {
        _shortcut.reset();
        _session.window.reset();
        _session.core = nullptr;
        _host.reset();
    }

    // Each press and release in each mode, from dictation off or already on, and what the core
    // was asked to do.
    void press_and_release_data() {
        QTest::addColumn<ShortcutMode>("mode");
        QTest::addColumn<bool>("already_on");
        QTest::addColumn<QString>("actions");  // p = press, r = release
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<bool>("on_after");
        const auto toggle = ShortcutMode::Toggle;
        const auto hold = ShortcutMode::PushToTalk;
        QTest::newRow("toggle: press starts")
            << toggle << false << "p" << QStringList{"start"} << true;
        QTest::newRow("toggle: release does nothing")
            << toggle << false << "pr" << QStringList{"start"} << true;
        QTest::newRow("toggle: second press stops")
            << toggle << false << "prp" << QStringList{"start", "stop"} << false;
        // A press in toggle mode goes by whether dictation is on, not by what the shortcut did
        // before, so here the very first press stops.
        QTest::newRow("toggle: press stops what a click started")
            << toggle << true << "p" << QStringList{"stop"} << false;
        QTest::newRow("hold: press starts") << hold << false << "p" << QStringList{"start"} << true;
        QTest::newRow("hold: release stops")
            << hold << false << "pr" << QStringList{"start", "stop"} << false;
        QTest::newRow("hold: twice")
            << hold << false << "prpr" << QStringList{"start", "stop", "start", "stop"} << false;
        QTest::newRow("hold: release alone does nothing")
            << hold << false << "r" << QStringList{} << false;
        // The press finds dictation on and asks for nothing, so its release has nothing of its own
        // to stop. The expected calls are therefore empty and the recording goes on.
        QTest::newRow("hold: a click's recording outlives the hold")
            << hold << true << "pr" << QStringList{} << true;
    }
    void press_and_release() {
        QFETCH(ShortcutMode, mode);
        QFETCH(bool, already_on);
        QFETCH(QString, actions);
        QFETCH(QStringList, calls);
        QFETCH(bool, on_after);
        set_preferences("Ctrl+Alt+Space", mode);
        bind();
        QCOMPARE(_fake->registered, std::string("Ctrl+Alt+Space"));
        if (already_on) {
            // Turns dictation on as a user would with the mouse. The resulting "start" is wiped
            // from the record, so that the expected calls are those of the shortcut alone.
            _session.window->mic_view()->mic_button()->click();
            QTRY_VERIFY(_session.core->mic_publishing);
            _session.core->calls.clear();
        }
        for (const QChar action : actions) {
            if (action == QLatin1Char('p')) {
                _fake->press();
            } else {
                _fake->release();
            }
            // Gives the flows time to finish one action before the next. Without it a second press
            // could arrive while the first start was still under way.
            QTest::qWait(30);
        }
        QCOMPARE(settled_calls(), calls);
        QCOMPARE(_session.core->mic_publishing, on_after);
        // The window followed, as after a click.
        QCOMPARE(_session.window->mic_view()->mic_button()->toolTip(),
                 on_after ? QStringLiteral("Stop Recording") : QStringLiteral("Start Recording"));
    }

    // Held to talk and let go before the start had finished: the stop follows the start.
    void hold_released_while_starting() {
        set_preferences("Ctrl+Alt+Space", ShortcutMode::PushToTalk);
        bind();
        // The core notes "start" when asked but does not finish it until start_gate is set. That
        // opens the gap in which the key is let go.
        _session.core->hold_starts = true;
        _fake->press();
        QTRY_COMPARE(_session.core->calls, QStringList{"start"});
        _fake->release();
        QTest::qWait(30);
        // The release came while nothing was being published yet. If it went by that state alone,
        // the stop would be dropped and the recording would run on once the start finished.
        QVERIFY(!_session.core->mic_publishing);
        _session.core->start_gate.set();
        QTRY_COMPARE(_session.core->calls, (QStringList{"start", "stop"}));
        QTRY_VERIFY(!_session.core->mic_publishing);
        // A later click's recording is not stopped by that release.
        _session.core->calls.clear();
        // The remembered stop has to be used up by now; left standing, it would add a "stop" after
        // this click's "start".
        _session.window->mic_view()->mic_button()->click();
        QCOMPARE(settled_calls(), QStringList{"start"});
        QVERIFY(_session.core->mic_publishing);
    }

    // Signed out, or while the window is shutting down, a press starts nothing.
    void presses_ignored_when_dictation_cannot_start_data() {
        QTest::addColumn<ShortcutMode>("mode");
        QTest::addColumn<QString>("situation");
        for (const auto mode : {ShortcutMode::Toggle, ShortcutMode::PushToTalk}) {
            const char* name = config::shortcut_mode_name(mode);
            for (const char* situation : {"signed out", "logged out", "closing"}) {
                QTest::addRow("%s, %s", name, situation) << mode << QString::fromLatin1(situation);
            }
        }
    }
    void presses_ignored_when_dictation_cannot_start() {
        QFETCH(ShortcutMode, mode);
        QFETCH(QString, situation);
        set_preferences("Ctrl+Alt+Space", mode);
        // "Signed out" is a session that was not signed in at all; "logged out" signs in first and
        // then leaves, so the shortcut was built while dictation was still possible.
        bind(situation != QLatin1String("signed out"));
        if (situation == QLatin1String("logged out")) {
            _session.window->logout_button()->click();
            // Waiting for the login view keeps the press from landing while the logout is still
            // under way.
            QTRY_COMPARE(_session.window->stacked_widget()->currentWidget(),
                         static_cast<QWidget*>(_session.window->login_view()));
        } else if (situation == QLatin1String("closing")) {
            _session.window->close();
            // Checked without waiting: the closing state has to be set by the time close()
            // returns, so that even a press right after it is refused.
            QVERIFY(_session.window->flows().is_closing());
        }
        _fake->press();
        _fake->release();
        QCOMPARE(settled_calls(), QStringList{});
        QVERIFY(!_session.core->mic_publishing);
    }

    // Whether the grab succeeds, at creation and after a change of the preferences, and what
    // the main window's status line says about it.
    void grab_outcomes_data() {
        QTest::addColumn<QString>("wanted");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<bool>("session_has_shortcuts");
        QTest::addColumn<DictationShortcut::State>("state");
        QTest::addColumn<QString>("snackbar");
        using State = DictationShortcut::State;
        const QString conflict = QStringLiteral(
            "Ctrl+Alt+Space is used by another application; choose another shortcut in Settings.");
        QTest::newRow("free") << "Ctrl+Alt+Space" << false << true << State::active << "";
        QTest::newRow("held by another application")
            << "Ctrl+Alt+Space" << true << true << State::conflict << conflict;
        // This case and the switched-off one leave the status line empty; of these outcomes, a
        // conflict alone puts a message there.
        QTest::newRow("no global shortcuts in this session")
            << "Ctrl+Alt+Space" << false << false << State::unavailable << "";
        QTest::newRow("switched off") << "" << false << true << State::off << "";
    }
    void grab_outcomes() {
        QFETCH(QString, wanted);
        const std::string shortcut = wanted.toStdString();
        QFETCH(bool, taken);
        QFETCH(bool, session_has_shortcuts);
        QFETCH(DictationShortcut::State, state);
        QFETCH(QString, snackbar);
        if (taken) _fake->taken.insert(shortcut);
        _fake->session_has_shortcuts = session_has_shortcuts;

        // At creation.
        set_preferences(shortcut, ShortcutMode::Toggle);
        DictationShortcut& binding = bind();
        QCOMPARE(binding.state(), state);
        QCOMPARE(_session.window->status_bar()->currentMessage(), snackbar);
        QCOMPARE(_fake->registered,
                 state == DictationShortcut::State::active ? shortcut : std::string());

        // After a change from another combination.
        _session.window->status_bar()->clearMessage();
        // The detour is needed, since a change that keeps the combination does not redo a grab
        // that holds. Going through Meta+F9, which no row marks as taken, forces a new attempt. It
        // also shows that this grab is given up when the next one fails: in the conflict row the
        // registered combination must end empty, not "Meta+F9".
        set_preferences("Meta+F9", ShortcutMode::Toggle);
        set_preferences(shortcut, ShortcutMode::Toggle);
        QCOMPARE(binding.state(), state);
        QCOMPARE(_session.window->status_bar()->currentMessage(), snackbar);
        QCOMPARE(_fake->registered,
                 state == DictationShortcut::State::active ? shortcut : std::string());
    }

    // The grab follows the preferences: a new combination replaces the old one, a mode change or
    // an unrelated preference keeps it, and a conflict is tried again on the next change.
    void grab_follows_preferences() {
        set_preferences("Ctrl+Alt+Space", ShortcutMode::Toggle);
        DictationShortcut& binding = bind();
        // One entry, from the construction in bind(). The list keeps its old entries, so its size
        // below tells whether the grab was redone.
        QCOMPARE(_fake->registrations, std::vector<std::string>{"Ctrl+Alt+Space"});

        set_preferences("Ctrl+Alt+Space", ShortcutMode::PushToTalk);
        LocalPreferences other = LocalPreferencesStore::instance().get();
        other.history_enabled = false;
        LocalPreferencesStore::instance().set(other);
        // Still a single entry: neither the mode change nor the history choice gave up the grab
        // and took it again.
        QCOMPARE(_fake->registrations.size(), std::size_t{1});
        // The new mode applies: a release now stops.
        _fake->press();
        QTest::qWait(30);
        _fake->release();
        QCOMPARE(settled_calls(), (QStringList{"start", "stop"}));

        _fake->taken.insert("Meta+F9");
        set_preferences("Meta+F9", ShortcutMode::PushToTalk);
        QCOMPARE(binding.state(), DictationShortcut::State::conflict);
        QCOMPARE(_fake->registered, std::string());
        // Stands for the other application letting go. This alone triggers nothing; the next write
        // to the store does.
        _fake->taken.clear();
        // Read afresh: the earlier copy still holds Ctrl+Alt+Space, and writing it back would undo
        // the change to Meta+F9.
        other = LocalPreferencesStore::instance().get();
        // The stored value has been false since the first half, so this is a real change. It has
        // nothing to do with the shortcut, yet it makes the failed grab be tried again.
        other.history_enabled = true;
        LocalPreferencesStore::instance().set(other);
        QCOMPARE(binding.state(), DictationShortcut::State::active);
        QCOMPARE(_fake->registered, std::string("Meta+F9"));

        _shortcut.reset();
        QCOMPARE(_fake->registered, std::string());
    }

    // The "This Computer" page: what it shows from the store, and what Save writes back.
    void page_edits_and_saves() {
        LocalPreferences start;
        start.shortcut = "Meta+F9";
        start.shortcut_mode = ShortcutMode::PushToTalk;
        start.history_enabled = false;
        // Nothing below touches the microphone, so this value must come through Save unchanged.
        start.microphone = "USB Mic";
        LocalPreferencesStore::instance().set(start);
        gui::LocalSettingsPage page(nullptr, LocalPreferencesStore::instance(), *_fake);
        QCOMPARE(page.shortcut_edit()->keySequence().toString(QKeySequence::PortableText),
                 QStringLiteral("Meta+F9"));
        QVERIFY(page.hold_mode_radio()->isChecked());
        QVERIFY(!page.history_check_box()->isChecked());
        QVERIFY(page.shortcut_edit()->isEnabled());

        page.shortcut_edit()->setKeySequence(QKeySequence(QStringLiteral("Ctrl+Shift+D")));
        page.toggle_mode_radio()->setChecked(true);
        page.history_check_box()->setChecked(true);
        QCOMPARE(LocalPreferencesStore::instance().get(), start);  // nothing before Save
        // Created after the store was filled, so the count of 1 below covers Save alone: three
        // edits, one write.
        QSignalSpy changed(&LocalPreferencesStore::instance(), &LocalPreferencesStore::changed);
        page.save();
        QCOMPARE(changed.count(), 1);
        LocalPreferences expected = start;
        expected.shortcut = "Ctrl+Shift+D";
        expected.shortcut_mode = ShortcutMode::Toggle;
        expected.history_enabled = true;
        QCOMPARE(LocalPreferencesStore::instance().get(), expected);
        // In the file too, as the next start reads it.
        LocalPreferencesStore::instance().reload();
        QCOMPARE(LocalPreferencesStore::instance().get(), expected);

        // Clear switches the shortcut off.
        page.clear_shortcut_button()->click();
        QVERIFY(page.shortcut_edit()->keySequence().isEmpty());
        page.save();
        QCOMPARE(LocalPreferencesStore::instance().get().shortcut, std::string());
    }

    // What the page says next to the field about the combination chosen.
    void page_checks_the_chosen_combination_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("kept");
        QTest::addColumn<QString>("status");
        QTest::newRow("free") << "Ctrl+Alt+K"
                              << "Ctrl+Alt+K"
                              << "";
        QTest::newRow("held by another application")
            << "Ctrl+Alt+T"
            << "Ctrl+Alt+T"
            << "Ctrl+Alt+T is used by another application; choose another shortcut.";
        QTest::newRow("the one registered now") << "Ctrl+Alt+Space"
                                                << "Ctrl+Alt+Space"
                                                << "";
        // A QKeySequence can hold up to four combinations typed in a row. "Ctrl+Alt+T, K" holds
        // two; the page cuts it to the first and checks that one.
        QTest::newRow("several combinations keep the first") << "Ctrl+Alt+T, K"
                                                             << "Ctrl+Alt+T"
                                                             << "Ctrl+Alt+T is used by another "
                                                                "application; choose another "
                                                                "shortcut.";
    }
    void page_checks_the_chosen_combination() {
        QFETCH(QString, typed);
        QFETCH(QString, kept);
        QFETCH(QString, status);
        // Ctrl+Alt+Space is this program's own grab, which is no conflict.
        _fake->register_shortcut("Ctrl+Alt+Space", {});
        _fake->taken = {"Ctrl+Alt+T"};
        gui::LocalSettingsPage page(nullptr, LocalPreferencesStore::instance(), *_fake);
        QCOMPARE(page.shortcut_status_label()->text(), QString());
        // Setting the sequence in code does not emit editingFinished, the signal the field sends
        // when a person stops typing, so it is sent by hand below.
        page.shortcut_edit()->setKeySequence(QKeySequence::fromString(typed));
        emit page.shortcut_edit()->editingFinished();
        QCOMPARE(page.shortcut_edit()->keySequence().toString(QKeySequence::PortableText), kept);
        QCOMPARE(page.shortcut_status_label()->text(), status);
        QCOMPARE(QString::fromStdString(_fake->probes.back()), kept);
    }

    // A session without global shortcuts: the page says so and the shortcut's controls are off;
    // the history choice still works.
    void page_without_global_shortcuts() {
        // Set before the page is built, since the controls are checked right after construction
        // without any further event.
        _fake->session_has_shortcuts = false;
        gui::LocalSettingsPage page(nullptr, LocalPreferencesStore::instance(), *_fake);
        QVERIFY(!page.shortcut_edit()->isEnabled());
        QVERIFY(!page.clear_shortcut_button()->isEnabled());
        QVERIFY(!page.toggle_mode_radio()->isEnabled());
        QVERIFY(!page.hold_mode_radio()->isEnabled());
        QVERIFY(page.history_check_box()->isEnabled());
        QVERIFY(page.shortcut_status_label()->text().contains(QStringLiteral("unavailable")));
        page.history_check_box()->setChecked(false);
        page.save();
        QCOMPARE(LocalPreferencesStore::instance().get().history_enabled, false);
        // Saving with the shortcut's controls off keeps the stored combination, here the default
        // from init(), so it is still there for a session that has global shortcuts.
        QCOMPARE(LocalPreferencesStore::instance().get().shortcut, std::string("Ctrl+Alt+Space"));
    }

    // The settings window's fourth entry leads to the page; a picture of it for a person.
    void settings_window_shows_the_page() {
        // SettingsWindow is given no shortcut argument, so the fake is installed for the whole
        // process while the window is built. It is taken out straight afterwards, before the first
        // check that could leave the test early and keep a pointer to a fake that init() later
        // replaces.
        platform::set_global_shortcut(_fake.get());
        _fake->taken.insert("Ctrl+Alt+Space");
        gui::SettingsWindow window;
        platform::set_global_shortcut(nullptr);
        window.resize(760, 520);
        QListWidget* sidebar = window.sidebar_list();
        QCOMPARE(sidebar->count(), 4);
        QCOMPARE(sidebar->item(3)->text(), QStringLiteral("This Computer"));
        sidebar->setCurrentRow(3);
        QCOMPARE(window.content_stack()->currentWidget(), window.this_computer_page());
        QVERIFY(window.this_computer_page()->isAncestorOf(window.local_settings()));
        QCOMPARE(window.local_settings()->shortcut_status_label()->text(),
                 QStringLiteral("Ctrl+Alt+Space is used by another application; choose another "
                                "shortcut."));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        gui_test::save_screenshot(window.grab().toImage(),
                                  QStringLiteral("settings_this_computer"));
    }
};

QTEST_MAIN(DictationShortcutTest)
#include "test_dictation_shortcut.moc"
