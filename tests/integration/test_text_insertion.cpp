// Text insertion against a real focused application: a line edit in another process on the X
// display, fed through the real clipboard and XTest chords.

#include <QClipboard>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "async/async.h"
#include "diagnostics/log_upload.h"
#include "pipeline/text_insertion.h"
#include "platform/global_shortcut.h"
#include "platform/text_input.h"
#include "support/held_keys.h"
#include "support/log_capture.h"
#include "support/paste_target_process.h"
#include "support/watched_text_input.h"

// Xlib last: its macros would break the Qt headers.
#include <X11/Xlib.h>

using namespace velmora;
using namespace std::chrono_literals;

namespace {

// Lets the event loop run for a while, for checks that something did NOT happen.
void settle(std::chrono::milliseconds time = 300ms) {
    QTest::qWait(static_cast<int>(time.count()));
}

// The paste target in its own process, holding the keyboard focus.
class Target : public PasteTargetProcess {
  public:
    explicit Target(const QString& text = {}, bool selected = false)
        : PasteTargetProcess(VELMORA_PASTE_TARGET, text, selected) {}
};

// A result as the failure messages show it.
QString shown(const std::optional<std::string>& text) {
    return text ? '"' + QString::fromStdString(*text) + '"' : QString("null");
}

QString clipboard_text() {
    return QString::fromStdString(platform::text_input().read_clipboard_text());
}

}  // namespace

class TextInsertionTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        QVERIFY2(QGuiApplication::platformName() == "xcb", "these tests need an X display");
        _display = XOpenDisplay(nullptr);
        QVERIFY(_display != nullptr);
    }
    void cleanupTestCase() {
        if (_display != nullptr) XCloseDisplay(_display);
    }
    void init() {
        platform::set_text_input(nullptr);
        _input.emplace(platform::text_input());
        platform::set_text_input(&*_input);
        _log.emplace();
    }
    void cleanup() {
        platform::set_text_input(nullptr);
        _input.reset();
        diagnostics::wait_for_log_uploads_idle(10s);
        _log.reset();
    }

    void paste_puts_text_into_the_focused_field_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("previous");
        QTest::newRow("plain") << "Hello from the assistant"
                               << "the user's own clipboard";
        QTest::newRow("non-ASCII") << "Bokmål 🎤"
                                   << "før";
        QTest::newRow("blanks are kept") << "  two  blanks "
                                         << "x";
        QTest::newRow("empty clipboard before") << "pasted"
                                                << "";
    }
    void paste_puts_text_into_the_focused_field() {
        QFETCH(QString, text);
        QFETCH(QString, previous);
        QGuiApplication::clipboard()->setText(previous);
        Target target;
        QVERIFY(target.wait_for_focus(_display));

        async::run_until_complete(pipeline::execute_paste(text.toStdString()));

        QTRY_COMPARE_WITH_TIMEOUT(target.text(), text, 5000);
        QCOMPARE(clipboard_text(), previous);
        QCOMPARE(_input->chords, std::vector<char>{'v'});
        QCOMPARE(_input->writes,
                 (std::vector<std::string>{text.toStdString(), previous.toStdString()}));

        // The earlier text is what the rest of the display gets now: another paste in the
        // target inserts it after the pasted text.
        _input->send_shortcut('v');
        QTRY_COMPARE_WITH_TIMEOUT(target.text(), text + previous, 5000);
    }

    // The user may still hold the dictation shortcut's modifiers (or any others) when an answer
    // comes: it must be pasted all the same, and the keys must still be down afterwards.
    void paste_arrives_while_modifiers_are_held_data() {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<KeySource>("source");
        QTest::newRow("nothing held") << QStringList() << KeySource::Keyboard;
        QTest::newRow("Shift") << QStringList{"Shift_L"} << KeySource::Keyboard;
        QTest::newRow("Control+Shift")
            << QStringList{"Control_L", "Shift_L"} << KeySource::Keyboard;
        QTest::newRow("Control, the chord's own key")
            << QStringList{"Control_L"} << KeySource::Keyboard;
        QTest::newRow("right Control+Alt")
            << QStringList{"Control_R", "Alt_L"} << KeySource::Keyboard;
        QTest::newRow("Alt") << QStringList{"Alt_L"} << KeySource::Keyboard;
        QTest::newRow("Super") << QStringList{"Super_L"} << KeySource::Keyboard;
        QTest::newRow("Shift, held by synthetic input")
            << QStringList{"Shift_L"} << KeySource::Synthetic;
    }
    void paste_arrives_while_modifiers_are_held() {
        QFETCH(QStringList, keys);
        QFETCH(KeySource, source);
        HeldKeys held(_display, source);
        QVERIFY2(held.usable(), "the X server has no keyboard device apart from XTest");
        for (const QString& key : keys) {
            if (!held.is_modifier(key)) QSKIP(qPrintable(key + " is no modifier on this display"));
        }
        QGuiApplication::clipboard()->setText("the user's own clipboard");
        Target target;
        QVERIFY(target.wait_for_focus(_display));
        for (const QString& key : keys) QVERIFY2(held.press(key), qPrintable(key));
        QCOMPARE(held.up(), QStringList());

        async::run_until_complete(pipeline::execute_paste("typed while held"));

        QTRY_COMPARE_WITH_TIMEOUT(target.text(), QString("typed while held"), 5000);
        QCOMPARE(held.up(), QStringList());
        QCOMPARE(clipboard_text(), QString("the user's own clipboard"));

        // Once the user has let go, the next answer is pasted like any other: the keys pressed
        // back for the user must not cost the next chord its Control.
        held.release_all();
        async::run_until_complete(pipeline::execute_paste(", then released"));
        QTRY_COMPARE_WITH_TIMEOUT(target.text(), QString("typed while held, then released"), 5000);
    }

    // Hold to talk: the dictation shortcut's own key is still down when an answer comes, and the
    // shortcut's grab holds the whole keyboard meanwhile. The answer must reach the focused field
    // all the same, and the shortcut must see one press, then one release when the user lets go.
    void paste_arrives_while_the_shortcut_is_held_data() {
        QTest::addColumn<QString>("sequence");
        QTest::addColumn<QStringList>("keys");
        QTest::newRow("Ctrl+Shift+Space")
            << "Ctrl+Shift+Space" << QStringList{"Control_L", "Shift_L", "space"};
        QTest::newRow("Meta+F9") << "Meta+F9" << QStringList{"Super_L", "F9"};
        QTest::newRow("Alt+K") << "Alt+K" << QStringList{"Alt_L", "k"};
    }
    void paste_arrives_while_the_shortcut_is_held() {
        QFETCH(QString, sequence);
        QFETCH(QStringList, keys);
        QGuiApplication::clipboard()->setText("the user's own clipboard");
        Target target;
        QVERIFY(target.wait_for_focus(_display));
        auto shortcut = platform::make_system_global_shortcut();
        int pressed = 0;
        int released = 0;
        shortcut->register_shortcut(sequence.toStdString(),
                                    {[&pressed] { ++pressed; }, [&released] { ++released; }});
        HeldKeys held(_display, KeySource::Keyboard);  // let go before the shortcut goes
        QVERIFY2(held.usable(), "the X server has no keyboard device apart from XTest");
        for (const QString& key : keys) QVERIFY2(held.press(key), qPrintable(key));
        QTRY_COMPARE(pressed, 1);

        async::run_until_complete(pipeline::execute_paste("typed while held"));

        QTRY_COMPARE_WITH_TIMEOUT(target.text(), QString("typed while held"), 5000);
        QCOMPARE(held.up(), QStringList());
        settle();
        QCOMPARE(released, 0);

        held.release_all();
        QTRY_COMPARE(released, 1);
        // The keyboard is the focused application's again.
        async::run_until_complete(pipeline::execute_paste(", then released"));
        QTRY_COMPARE_WITH_TIMEOUT(target.text(), QString("typed while held, then released"), 5000);
        QCOMPARE(pressed, 1);
        QCOMPARE(released, 1);
    }

    void check_reports_the_selection_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<std::optional<std::string>>("expected");
        QTest::addColumn<bool>("target_copies");
        QTest::newRow("selection differs")
            << "Highlighted words" << true << "earlier clipboard"
            << std::optional<std::string>("Highlighted words") << true;
        QTest::newRow("non-ASCII selection")
            << "Bokmål 🎤" << true << "earlier" << std::optional<std::string>("Bokmål 🎤") << true;
        QTest::newRow("nothing selected") << "text, not highlighted" << false << "earlier"
                                          << std::optional<std::string>() << false;
        QTest::newRow("selection equals clipboard")
            << "already copied" << true << "already copied" << std::optional<std::string>() << true;
    }
    void check_reports_the_selection() {
        QFETCH(QString, field);
        QFETCH(bool, selected);
        QFETCH(QString, clipboard);
        QFETCH(std::optional<std::string>, expected);
        QFETCH(bool, target_copies);
        QGuiApplication::clipboard()->setText(clipboard);
        Target target(field, selected);
        QVERIFY(target.wait_for_focus(_display));
        int changes = 0;
        auto counter = connect(QGuiApplication::clipboard(), &QClipboard::dataChanged,
                               [&changes] { ++changes; });

        const auto result = async::run_until_complete(pipeline::check_clipboard_overwrite());

        QVERIFY2(!result.failed(), result.error.c_str());
        QCOMPARE(shown(result.text), shown(expected));
        QCOMPARE(_input->chords, std::vector<char>{'c'});
        // Only a new selection is followed by a restore; otherwise this process never writes.
        QCOMPARE(_input->writes, expected ? std::vector<std::string>{clipboard.toStdString()}
                                          : std::vector<std::string>{});
        QCOMPARE(clipboard_text(), clipboard);
        if (target_copies) {
            QTRY_VERIFY_WITH_TIMEOUT(changes > 0, 5000);
        } else {
            // No one, neither the target nor this process, took the clipboard.
            settle();
            QCOMPARE(changes, 0);
        }
        disconnect(counter);
        QCOMPARE(target.text(), field);  // copying never alters the field
    }

    void empty_text_sends_no_chord() {
        QGuiApplication::clipboard()->setText("kept");
        Target target;
        QVERIFY(target.wait_for_focus(_display));
        int changes = 0;
        auto counter = connect(QGuiApplication::clipboard(), &QClipboard::dataChanged,
                               [&changes] { ++changes; });

        async::run_until_complete(pipeline::execute_paste(""));

        settle();
        disconnect(counter);
        QVERIFY(_input->chords.empty());
        QVERIFY(_input->writes.empty());
        QCOMPARE(changes, 0);
        QCOMPARE(target.text(), QString());
        QCOMPARE(clipboard_text(), QString("kept"));
        QVERIFY(_log->has_message("No text to paste."));
    }

    void failed_chord_still_restores_the_clipboard() {
        QGuiApplication::clipboard()->setText("kept");
        Target target;
        QVERIFY(target.wait_for_focus(_display));
        _input->fail_chords = true;

        async::run_until_complete(pipeline::execute_paste("never arrives"));

        QCOMPARE(clipboard_text(), QString("kept"));
        QVERIFY(_log->has_message("Error simulating paste hotkey: keyboard unplugged"));
        settle();
        QCOMPARE(target.text(), QString());

        // The restored text is the clipboard for other applications too.
        _input->fail_chords = false;
        _input->send_shortcut('v');
        QTRY_COMPARE_WITH_TIMEOUT(target.text(), QString("kept"), 5000);
    }

  private:
    Display* _display = nullptr;
    std::optional<WatchedInput> _input;
    std::optional<LogCapture> _log;
};

QTEST_MAIN(TextInsertionTest)
#include "test_text_insertion.moc"
