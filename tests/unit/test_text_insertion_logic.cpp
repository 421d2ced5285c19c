// The logic of text insertion above the platform seam: the error branches with their exact log
// lines and returned texts, what is restored when, and that the waits keep the loop running.

#include <QTimer>
#include <QtTest>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/async.h"
#include "diagnostics/log_upload.h"
#include "pipeline/text_insertion.h"
#include "platform/fake/fake_text_input.h"
#include "support/log_capture.h"

using namespace velmora;
using namespace std::chrono_literals;
using platform::ClipboardError;
using platform::FakeTextInput;
using platform::KeyboardError;

namespace {

// How a scripted clipboard or keyboard fails.
enum class Fault {
    // Rows with this value leave the matching call number at 0, so raise() is not reached. If it
    // were, the default branch would still throw.
    none,
    clipboard,  // the clipboard facility's own error
    other,      // any other standard error
    foreign,    // something that is not even a std::exception
};

// The message given here comes back in the expected log lines and error texts of the tables, so
// changing a wording at a call means changing those rows too.
[[noreturn]] void raise(Fault fault, const std::string& what) {
    switch (fault) {
        case Fault::clipboard:
            throw ClipboardError(what);
        case Fault::foreign:
            // An int has no what(), so the code under test has no text to quote; the rows with
            // this fault expect "unknown error".
            throw 42;
        // Taking everything else here means that no value falls off the end, which would be
        // undefined behaviour in a noreturn function.
        default:
            throw std::runtime_error(what);
    }
}

// The fake focused application, with faults on chosen calls: the n-th clipboard read or write
// (counting from 1) fails as told.
class ScriptedInput : public FakeTextInput {
  public:
    // 0 means no failure, because the counter is raised before it is compared and so starts at 1.
    // With 2, the first read works, the second throws and a third would work again.
    int failing_read = 0;
    Fault read_fault = Fault::none;
    int failing_write = 0;
    Fault write_fault = Fault::none;
    // Called with the letter after the fake has handled the chord, and skipped when that handling
    // throws.
    std::function<void(char)> on_chord;
    // The n-th stamp (counting from 1) fails with the clipboard's error.
    int failing_stamp = 0;
    // Runs after the n-th read of the text (counting from 1), with n.
    std::function<void(int)> after_read;

    std::string read_clipboard_text() override {
        // The failing call is counted as well, and it throws before the fake or the after_read
        // hook is involved.
        if (++_reads == failing_read) raise(read_fault, "selection owner vanished");
        // The text is taken before the hook runs, so a hook that changes the clipboard cannot
        // alter what this read returns.
        auto text = FakeTextInput::read_clipboard_text();
        if (after_read) after_read(_reads);
        return text;
    }
    platform::ClipboardStamp clipboard_stamp() override {
        // Stamps have their own counter, so a row can fail the second stamp without knowing how
        // many reads or writes came before it.
        if (++_stamps == failing_stamp) throw ClipboardError("window system gone");
        return FakeTextInput::clipboard_stamp();
    }
    void write_clipboard_text(const std::string& text) override {
        // Throwing before the fake is called keeps a failed write out of `writes` and leaves the
        // clipboard as it was. The tables therefore list successful writes alone.
        if (++_writes == failing_write) raise(write_fault, "clipboard is locked");
        FakeTextInput::write_clipboard_text(text);
    }
    void send_shortcut(char letter) override {
        // The fake acts first, so a paste is already recorded when the hook runs. The cancellation
        // test depends on this order.
        FakeTextInput::send_shortcut(letter);
        if (on_chord) on_chord(letter);
    }

  private:
    // The counts run from construction and are not reset; init() builds a new object for each row.
    // The tests look at the fake's fields directly, because a read through the interface would
    // shift the numbering.
    int _reads = 0;
    int _writes = 0;
    int _stamps = 0;
};

// Log uploads requested: the uploader answers every request with one of these lines.
std::size_t upload_requests(const LogCapture& log) {
    // Adding both counts gives the same number whether an upload was started or turned down, so
    // the tests do not depend on which of the two happens.
    return log.count("Initiated non-blocking upload") + log.count("Cannot upload.");
}

// An outcome as the tables write it: the quoted text, "null" for nothing new, or "error: " and
// the error (with the text, should a failure ever carry one).
QString shown(const pipeline::HighlightedText& found) {
    // The quotes keep a found text that reads null apart from no text at all, and make an empty
    // text visible as a pair of quotes.
    const QString text =
        found.text ? '"' + QString::fromStdString(*found.text) + '"' : QString("null");
    if (!found.failed()) return text;
    // A text next to an error is appended, so that such a result cannot match a row expecting the
    // error alone.
    return "error: " + QString::fromStdString(found.error) + (found.text ? " and " + text : "");
}

// Turns a table column into the type the fake records, as UTF-8, so that "før" compares byte for
// byte.
std::vector<std::string> strings(const QStringList& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.toStdString());
    return out;
}

}  // namespace

using Formats = std::vector<std::pair<std::string, std::string>>;

// Test data travels in QVariants, which need these types registered, at global scope. The alias
// Formats is needed because the macro would split the spelled-out type at the comma inside
// std::pair.
Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(Formats)

class TextInsertionLogicTest : public QObject {
    Q_OBJECT

    // A failure is logged with `message` and uploaded once; no message: nothing is uploaded.
    void expect_reported(const QString& message) {
        // A failing check returns from this helper and not from the test that called it, so the
        // tests call it as their last step.
        if (message.isEmpty()) {
            QCOMPARE(upload_requests(*_log), std::size_t(0));
        } else {
            // The captured log is printed on failure, which shows the line that was written
            // instead.
            QVERIFY2(_log->has_message(message.toStdString()), _log->text().c_str());
            QCOMPARE(upload_requests(*_log), std::size_t(1));
        }
    }

  private slots:
    // Qt Test runs this before each data row, so counters, hooks and captured lines start fresh
    // and rows cannot influence one another.
    void init() {
        _input.emplace();
        // The pointer leads into the object held by _input, so it has to be withdrawn before that
        // object is destroyed or replaced.
        platform::set_text_input(&*_input);
        _log.emplace();
    }
    void cleanup() {
        // The order matters: the fake is detached before it is destroyed.
        platform::set_text_input(nullptr);
        // Uploads get up to ten seconds to finish while this row's capture still exists, so that a
        // late line is not counted in the next row.
        diagnostics::wait_for_log_uploads_idle(10s);
        _log.reset();
        _input.reset();
    }

    void hotkeys_send_their_chord_and_swallow_failures_data() {
        QTest::addColumn<char>("letter");
        QTest::addColumn<bool>("fail");
        QTest::addColumn<QString>("message");
        QTest::newRow("copy") << 'c' << false << QString();
        QTest::newRow("paste") << 'v' << false << QString();
        QTest::newRow("copy without keyboard")
            << 'c' << true << "Error pressing copy hotkey: no keyboard";
        QTest::newRow("paste without keyboard")
            << 'v' << true << "Error simulating paste hotkey: no keyboard";
    }
    void hotkeys_send_their_chord_and_swallow_failures() {
        QFETCH(char, letter);
        QFETCH(bool, fail);
        QFETCH(QString, message);
        _input->fail_chords = fail;

        // The copy hotkey's result is not looked at; its failure shows in the missing chord and in
        // the log.
        if (letter == 'c') {
            async::run_until_complete(pipeline::press_copy_hotkey());
        } else {
            // A chord that did not go out is never taken for typed text.
            QCOMPARE(async::run_until_complete(pipeline::simulate_paste_hotkey()), !fail);
        }

        // A failed chord leaves no trace in the fake: 'c' gives {'c'} when it works and an empty
        // list when it does not.
        QCOMPARE(_input->chords, fail ? std::vector<char>{} : std::vector<char>{letter});
        QVERIFY(_input->writes.empty());
        if (fail) {
            QVERIFY2(_log->has_message(message.toStdString()), _log->text().c_str());
            // The log line carries the error's trace.
            QVERIFY(_log->count("KeyboardError: no keyboard") == 1);
        }
        QCOMPARE(upload_requests(*_log), std::size_t(fail ? 1 : 0));
    }

    void check_clipboard_overwrite_outcomes_data() {
        QTest::addColumn<std::optional<std::string>>("selection");
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<bool>("chord_fails");
        // The first read saves the user's clipboard and the second fetches the copied selection,
        // so this fault strikes after the copy.
        QTest::addColumn<Fault>("second_read");
        QTest::addColumn<Fault>("restore");
        // Written in the notation of shown().
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("writes");
        QTest::addColumn<QString>("clipboard_after");
        QTest::addColumn<QString>("message");

        const std::optional<std::string> picked("picked");
        const auto none = Fault::none;
        // The chord replaces "old" by "picked", the second read finds a text that differs from the
        // saved one, and a single write puts "old" back.
        QTest::newRow("new selection") << picked << "old" << false << none << none << "\"picked\""
                                       << QStringList{"old"} << "old"
                                       << "";
        // Without a selection the copy leaves "old" in place, so there is nothing new to report
        // and nothing to restore.
        QTest::newRow("nothing selected") << std::optional<std::string>() << "old" << false << none
                                          << none << "null" << QStringList{} << "old"
                                          << "";
        // A selection with the same text as the clipboard counts as nothing new, and no write is
        // made.
        QTest::newRow("selection equals clipboard")
            << std::optional<std::string>("old") << "old" << false << none << none << "null"
            << QStringList{} << "old"
            << "";
        QTest::newRow("non-ASCII selection")
            << std::optional<std::string>("Bokmål 🎤") << "før" << false << none << none
            << "\"Bokmål 🎤\"" << QStringList{"før"} << "før"
            << "";
        // The hotkey has already logged and uploaded the failure, so the check answers with
        // nothing new instead of an error and sends no second report.
        QTest::newRow("copy chord fails")
            << picked << "old" << true << none << none << "null" << QStringList{} << "old"
            << "Error pressing copy hotkey: no keyboard";
        // A selection that cannot be read is a failure, never highlighted text.
        QTest::newRow("clipboard error reading the selection")
            << picked << "old" << false << Fault::clipboard << none
            << "error: Error: selection owner vanished" << QStringList{} << "picked"
            << "Error pasting from clipboard during check: selection owner vanished";
        // Here the saved text is written back, whereas after a ClipboardError no write is expected
        // and "picked" stays.
        QTest::newRow("other error reading the selection")
            << picked << "old" << false << Fault::other << none
            << "error: Error pasting: selection owner vanished" << QStringList{"old"} << "old"
            << "An unexpected error occurred during paste in check: selection owner vanished";
        QTest::newRow("non-standard error reading the selection")
            << picked << "old" << false << Fault::foreign << none
            << "error: Error pasting: unknown error" << QStringList{"old"} << "old"
            << "An unexpected error occurred during paste in check: unknown error";
        // The selection was read before the restore failed, so it is still returned. The clipboard
        // keeps "picked".
        QTest::newRow("restore fails")
            << picked << "old" << false << none << Fault::clipboard << "\"picked\"" << QStringList{}
            << "picked"
            << "Failed to restore clipboard content after check: clipboard is locked";
    }
    void check_clipboard_overwrite_outcomes() {
        QFETCH(std::optional<std::string>, selection);
        QFETCH(QString, clipboard);
        QFETCH(bool, chord_fails);
        QFETCH(Fault, second_read);
        QFETCH(Fault, restore);
        QFETCH(QString, expected);
        QFETCH(QStringList, writes);
        QFETCH(QString, clipboard_after);
        QFETCH(QString, message);
        _input->selection = selection;
        _input->clipboard = clipboard.toStdString();
        _input->fail_chords = chord_fails;
        // Read 2 is the one after the copy; read 1 must succeed, since a failure there is thrown
        // to the caller.
        _input->failing_read = second_read == Fault::none ? 0 : 2;
        _input->read_fault = second_read;
        // The restore is the first write of a check, hence number 1, while in a paste it is the
        // second.
        _input->failing_write = restore == Fault::none ? 0 : 1;
        _input->write_fault = restore;

        const auto result = async::run_until_complete(pipeline::check_clipboard_overwrite());

        QCOMPARE(shown(result), expected);
        // Tested like an optional text, it holds a text only when one was read.
        QCOMPARE(bool(result), expected.startsWith('"'));
        QCOMPARE(_input->writes, strings(writes));
        QCOMPARE(QString::fromStdString(_input->clipboard), clipboard_after);
        expect_reported(message);
    }

    void execute_paste_outcomes_data() {
        QTest::addColumn<bool>("chord_fails");
        // Write 1 puts "answer" on the clipboard and write 2 gives "mine" back, so the number
        // picks the step that fails.
        QTest::addColumn<int>("failing_write");
        QTest::addColumn<Fault>("write_fault");
        QTest::addColumn<QStringList>("pasted");
        QTest::addColumn<QStringList>("writes");
        QTest::addColumn<QString>("clipboard_after");
        QTest::addColumn<QString>("message");

        QTest::newRow("pasted and restored") << false << 0 << Fault::none << QStringList{"answer"}
                                             << QStringList{"answer", "mine"} << "mine"
                                             << "";
        // The restore does not depend on the chord: both writes happen although the target
        // received nothing.
        QTest::newRow("paste chord fails")
            << true << 0 << Fault::none << QStringList{} << QStringList{"answer", "mine"} << "mine"
            << "Error simulating paste hotkey: no keyboard";
        // With write 1 failing, no chord follows, but "mine" is still written as write 2 and is
        // the one write recorded.
        QTest::newRow("clipboard error writing the text")
            << false << 1 << Fault::clipboard << QStringList{} << QStringList{"mine"} << "mine"
            << "Clipboard error during pasting: clipboard is locked";
        QTest::newRow("other error writing the text")
            << false << 1 << Fault::other << QStringList{} << QStringList{"mine"} << "mine"
            << "Error during pasting: clipboard is locked";
        // The paste itself has succeeded by now, so "answer" was received and also remains on the
        // clipboard.
        QTest::newRow("clipboard error restoring")
            << false << 2 << Fault::clipboard << QStringList{"answer"} << QStringList{"answer"}
            << "answer"
            << "Failed to restore original clipboard content: clipboard is locked";
        // The wording of the log line depends on the type of the error: anything but a
        // ClipboardError is called unexpected.
        QTest::newRow("other error restoring")
            << false << 2 << Fault::other << QStringList{"answer"} << QStringList{"answer"}
            << "answer"
            << "Unexpected error restoring original clipboard content: clipboard is locked";
        QTest::newRow("non-standard error restoring")
            << false << 2 << Fault::foreign << QStringList{"answer"} << QStringList{"answer"}
            << "answer"
            << "Unexpected error restoring original clipboard content: unknown error";
    }
    void execute_paste_outcomes() {
        QFETCH(bool, chord_fails);
        QFETCH(int, failing_write);
        QFETCH(Fault, write_fault);
        QFETCH(QStringList, pasted);
        QFETCH(QStringList, writes);
        QFETCH(QString, clipboard_after);
        QFETCH(QString, message);
        _input->clipboard = "mine";
        _input->fail_chords = chord_fails;
        _input->failing_write = failing_write;
        _input->write_fault = write_fault;

        // No failure reaches the caller once the clipboard could be read.
        async::run_until_complete(pipeline::execute_paste("answer"));

        QCOMPARE(_input->pasted, strings(pasted));
        QCOMPARE(_input->writes, strings(writes));
        QCOMPARE(QString::fromStdString(_input->clipboard), clipboard_after);
        expect_reported(message);
    }

    // The user's clipboard comes back whole after a paste, unless it is no longer ours to give
    // back: someone copied during the wait, or the clipboard cannot tell.
    void paste_restores_only_our_own_text_data() {
        QTest::addColumn<QString>("before");
        QTest::addColumn<Formats>("other_formats");
        QTest::addColumn<bool>("copy_during_wait");
        QTest::addColumn<int>("failing_stamp");
        QTest::addColumn<QStringList>("writes");
        QTest::addColumn<QString>("after");
        QTest::addColumn<Formats>("other_formats_after");
        QTest::addColumn<QString>("message");
        // Just a marker: any non-empty value means that one upload is expected. The text itself is
        // not compared.
        QTest::addColumn<QString>("error");
        // The length 6 is given because building the string from the literal alone would stop at
        // the zero byte and lose the rest.
        const Formats rich{{"text/html", "<b>mine</b>"},
                           {"image/png", std::string("\x89PNG\0\1", 6)}};
        QTest::newRow("rich content comes back")
            << "mine" << rich << false << 0 << QStringList{"answer", "mine"} << "mine" << rich << ""
            << "";
        // With no text to save, the restore still writes an empty one and brings the picture back
        // with it.
        QTest::newRow("picture alone comes back")
            << "" << Formats{rich[1]} << false << 0 << QStringList{"answer", ""} << ""
            << Formats{rich[1]} << ""
            << "";
        // An empty clipboard is restored by an empty write; skipping it would leave "answer"
        // behind.
        QTest::newRow("empty stays empty")
            << "" << Formats{} << false << 0 << QStringList{"answer", ""} << "" << Formats{} << ""
            << "";
        // The notice is logged without an upload, since a copy by the user is no error.
        QTest::newRow("copy during the wait stays")
            << "mine" << rich << true << 0 << QStringList{"answer"} << "copied meanwhile"
            << Formats{} << "The clipboard changed during the paste; it is left as it is."
            << "";
        // The paste is abandoned when the clipboard cannot be watched over it.
        QTest::newRow("no stamp after writing: restored regardless")
            << "mine" << rich << false << 1 << QStringList{"answer", "mine"} << "mine" << rich
            << "Clipboard error during pasting: window system gone"
            << "x";
        // Stamp 2 is taken just before the restore. Without it nothing shows that the clipboard
        // still holds our text, so "answer" stays.
        QTest::newRow("no stamp before restoring: left as it is")
            << "mine" << rich << false << 2 << QStringList{"answer"} << "answer" << Formats{}
            << "Failed to restore original clipboard content: window system gone"
            << "x";
    }
    void paste_restores_only_our_own_text() {
        QFETCH(QString, before);
        QFETCH(Formats, other_formats);
        QFETCH(bool, copy_during_wait);
        QFETCH(int, failing_stamp);
        QFETCH(QStringList, writes);
        QFETCH(QString, after);
        QFETCH(Formats, other_formats_after);
        QFETCH(QString, message);
        QFETCH(QString, error);
        _input->clipboard = before.toStdString();
        _input->other_formats = other_formats;
        _input->failing_stamp = failing_stamp;
        if (copy_during_wait) {
            _input->on_chord = [this](char) {
                // The copy has to land between the chord and the restore. 50 ms is short enough,
                // as the late paste row further down needs the wait to last beyond 90 ms.
                QTimer::singleShot(50, [this] { _input->copy_elsewhere("copied meanwhile"); });
            };
        }

        async::run_until_complete(pipeline::execute_paste("answer"));

        // The target got our text, marked as passing through; nothing else.
        const bool sent = failing_stamp != 1;
        QCOMPARE(_input->pasted,
                 sent ? std::vector<std::string>{"answer"} : std::vector<std::string>{});
        QCOMPARE(_input->pasted_transient, sent ? std::vector<bool>{true} : std::vector<bool>{});
        QCOMPARE(_input->writes, strings(writes));
        QCOMPARE(QString::fromStdString(_input->clipboard), after);
        QCOMPARE(_input->other_formats, other_formats_after);
        // The transient mark may remain only where "answer" itself was left behind; restored or
        // newly copied content must not carry it.
        QVERIFY(!_input->transient || after == "answer");
        if (!message.isEmpty()) {
            QVERIFY2(_log->has_message(message.toStdString()), _log->text().c_str());
        }
        QCOMPARE(upload_requests(*_log), std::size_t(error.isEmpty() ? 0 : 1));
    }

    // After a copy of the highlighted text, the earlier clipboard comes back whole, unless the
    // clipboard changed again after the copy.
    void check_restores_only_over_the_copy_data() {
        QTest::addColumn<bool>("later_copy");
        QTest::addColumn<QString>("after");
        QTest::addColumn<Formats>("other_formats_after");
        QTest::addColumn<QStringList>("writes");
        const Formats rich{{"text/html", "<i>old</i>"}, {"text/uri-list", "file:///tmp/x\r\n"}};
        QTest::newRow("rich content comes back") << false << "old" << rich << QStringList{"old"};
        QTest::newRow("a later copy stays") << true << "user's copy" << Formats{} << QStringList{};
    }
    void check_restores_only_over_the_copy() {
        QFETCH(bool, later_copy);
        QFETCH(QString, after);
        QFETCH(Formats, other_formats_after);
        QFETCH(QStringList, writes);
        _input->clipboard = "old";
        // These entries must match `rich` in the data function, which the first row expects to get
        // back.
        _input->other_formats = {{"text/html", "<i>old</i>"},
                                 {"text/uri-list", "file:///tmp/x\r\n"}};
        _input->selection = "picked";
        if (later_copy) {
            // The user copies something else right after we read the selection.
            _input->after_read = [this](int read) {
                // The hook runs after read 2 has taken "picked", so the result is still "picked"
                // while the clipboard already holds the user's text.
                if (read == 2) _input->copy_elsewhere("user's copy");
            };
        }

        const auto result = async::run_until_complete(pipeline::check_clipboard_overwrite());

        QCOMPARE(shown(result), QString("\"picked\""));
        QCOMPARE(QString::fromStdString(_input->clipboard), after);
        QCOMPARE(_input->other_formats, other_formats_after);
        QCOMPARE(_input->writes, strings(writes));
        // Checks both directions: the line must appear after a later copy and must be absent
        // without one.
        QCOMPARE(_log->has_message("The clipboard changed after the copy; it is left as it is."),
                 later_copy);
        QCOMPARE(upload_requests(*_log), std::size_t(0));
    }

    void empty_text_touches_nothing() {
        // Any clipboard access would throw; none may happen.
        _input->fail_reads = true;
        _input->fail_writes = true;

        // An error from the first clipboard read would come out of this call, so returning
        // normally shows that the empty text is dealt with before it.
        async::run_until_complete(pipeline::execute_paste(""));

        QVERIFY(_input->chords.empty());
        QVERIFY(_log->has_message("No text to paste."));
        QCOMPARE(upload_requests(*_log), std::size_t(0));
    }

    void unreadable_clipboard_at_the_start_raises_data() {
        QTest::addColumn<bool>("paste");
        QTest::addColumn<Fault>("fault");
        QTest::newRow("check, clipboard error") << false << Fault::clipboard;
        QTest::newRow("check, other error") << false << Fault::other;
        QTest::newRow("paste, clipboard error") << true << Fault::clipboard;
        QTest::newRow("paste, other error") << true << Fault::other;
    }
    void unreadable_clipboard_at_the_start_raises() {
        QFETCH(bool, paste);
        QFETCH(Fault, fault);
        // The first read saves the clipboard before anything is changed, so there is nothing to
        // undo and the error goes straight to the caller.
        _input->failing_read = 1;
        _input->read_fault = fault;
        _input->selection = "picked";

        // Becomes true only if both the type and the text fit the row. A ClipboardError in a row
        // with the other fault is taken by the first handler and leaves it false.
        bool raised = false;
        try {
            if (paste) {
                async::run_until_complete(pipeline::execute_paste("answer"));
            } else {
                async::run_until_complete(pipeline::check_clipboard_overwrite());
            }
        } catch (const ClipboardError& e) {
            raised =
                fault == Fault::clipboard && std::string(e.what()) == "selection owner vanished";
        } catch (const std::runtime_error& e) {
            raised = fault == Fault::other && std::string(e.what()) == "selection owner vanished";
        }
        QVERIFY(raised);
        // Neither a chord nor a write may follow once the user's content could not be saved.
        QVERIFY(_input->chords.empty());
        QVERIFY(_input->writes.empty());
        QCOMPARE(upload_requests(*_log), std::size_t(0));  // the caller reports it
    }

    // The focused application acts on a chord only some time after it, from its own event loop;
    // the operations must keep the loop running and leave the clipboard alone meanwhile. A
    // blocking wait, or a restore before the wait is over, fails these.
    void application_acting_late_within_the_wait_data() {
        QTest::addColumn<char>("letter");
        QTest::addColumn<int>("delay_ms");
        // Even with 0 ms the effect comes from a timer, after the chord has returned, so this row
        // too needs a running event loop.
        QTest::newRow("paste, at once") << 'v' << 0;
        // The waits must outlast these delays: a paste that restored after 80 ms would give the
        // application "mine" at 90 ms instead of "answer".
        QTest::newRow("paste, late") << 'v' << 90;
        QTest::newRow("copy, at once") << 'c' << 0;
        QTest::newRow("copy, late") << 'c' << 190;
    }
    void application_acting_late_within_the_wait() {
        QFETCH(char, letter);
        QFETCH(int, delay_ms);
        // A fake application whose chords take effect later; FakeTextInput's own chord effects
        // are disabled by having no selection and by recording pastes here.
        std::vector<std::string> late_pastes;
        _input->clipboard = "mine";
        _input->on_chord = [&, this](char key) {
            // The key is captured by value because the hook has returned when the timer fires. The
            // precise timer keeps the late delays from drifting past the end of the wait.
            QTimer::singleShot(delay_ms, Qt::PreciseTimer, [&, key, this] {
                // Reads the clipboard at the moment the application acts, which shows whether our
                // text was still there.
                if (key == 'v') late_pastes.push_back(_input->clipboard);
                if (key == 'c') _input->clipboard = "picked late";
            });
        };

        if (letter == 'v') {
            async::run_until_complete(pipeline::execute_paste("answer"));
            QCOMPARE(late_pastes, std::vector<std::string>{"answer"});
            QCOMPARE(_input->clipboard, std::string("mine"));
        } else {
            const auto result = async::run_until_complete(pipeline::check_clipboard_overwrite());
            // The late text must be picked up by the read after the wait, and "mine" put back
            // afterwards.
            QCOMPARE(shown(result), QString("\"picked late\""));
            QCOMPARE(_input->clipboard, std::string("mine"));
        }
    }

    // Cancelling a paste during its wait (the program shutting down) still gives the clipboard
    // back, and the cancellation reaches the caller.
    void cancelled_paste_restores_the_clipboard() {
        _input->clipboard = "mine";
        auto task = pipeline::execute_paste("answer");
        // The hook needs the task, so it is set after the task is created; the test relies on no
        // chord going out before run_until_complete(). The cancel arrives from inside the chord
        // call, with the paste already recorded.
        _input->on_chord = [&task](char) { task.cancel(); };

        // The same task object is run and cancelled, and the error must come out of the run
        // instead of being swallowed by the restore.
        QVERIFY_THROWS_EXCEPTION(async::CancelledError, async::run_until_complete(task));
        QCOMPARE(_input->pasted, std::vector<std::string>{"answer"});
        QCOMPARE(_input->clipboard, std::string("mine"));
        QCOMPARE(upload_requests(*_log), std::size_t(0));  // a cancel is no error
    }

  private:
    // Optional, so that init() can build a new fake for each row and cleanup() can destroy it at a
    // chosen moment.
    std::optional<ScriptedInput> _input;
    std::optional<LogCapture> _log;
};

// Supplies the application object that the timers and the event loop need. The moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TextInsertionLogicTest)
#include "test_text_insertion_logic.moc"
