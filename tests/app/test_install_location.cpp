// The install-location check on a temporary folder through the scripted install location: every
// outcome (start-up goes on, or the exit status) with the dialogs shown in order, the trees
// copied and deleted on disk, the folder shown, the log line that says what happened and the
// log uploads that failures cause (counted where they arrive); and each dialog's exact words.

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/install_location.h"
#include "diagnostics/log_upload.h"
#include "logging/log_file.h"
#include "platform/fake/fake_install_location.h"
#include "support/fake_storage.h"
#include "support/log_capture.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

// Answers questions from a script and records every dialog in order as "kind|title"; a
// question's kind names its default button.
class RecordingDialogs : public app::InstallLocationDialogs {
  public:
    // Taken from the front, one per question. A script longer than the dialogs asked for leaves
    // entries behind, which outcome() treats as a failure.
    std::deque<bool> answers;
    QStringList shown;  // "kind|title"
    // Runs parallel to `shown`: index i in both lists is the same dialog, which dialog_texts()
    // relies on when it checks title and text by one index.
    QStringList texts;

    bool question(const QString& title, const QString& text, bool default_yes) override {
        // The default button goes into the kind, so a question whose default flips from No to Yes
        // fails the comparison of `shown` even when its title is unchanged.
        record(default_yes ? QStringLiteral("question(Yes)") : QStringLiteral("question(No)"),
               title, text);
        // The check has to come first, because front() on an empty deque is undefined. No is
        // returned and nothing is popped.
        if (answers.empty()) return false;  // an unscripted question shows up in `shown`
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void information(const QString& title, const QString& text) override {
        record(QStringLiteral("information"), title, text);
    }
    void critical(const QString& title, const QString& text) override {
        record(QStringLiteral("critical"), title, text);
    }

  private:
    // The one place that appends to `shown` and `texts`, which keeps their indexes in step.
    void record(const QString& kind, const QString& title, const QString& text) {
        shown << kind + QStringLiteral("|") + title;
        texts << text;
    }
};

// Creates the missing parent folders first, since an ofstream creates a file but not its folder. A
// file already at `path` is overwritten.
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A file that is missing or cannot be opened reads as an empty text, so comparing the result with
// non-empty content also proves that the file exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The name handed to the check, which the expected titles and texts repeat in lower case. The
// bundle on disk is spelt Velmora.app, so the two must not be mixed up in the rows.
constexpr QLatin1StringView APP{"velmora"};
// Stands for an empty result of the check. It has to differ from the exit statuses in the rows, 0
// and 1, because value_or() folds both cases into one int.
constexpr int GOES_ON = -1;

}  // namespace

// Runs the install-location check against a real folder tree under a temporary root, with the
// system calls and the dialogs replaced by scripted objects. init() builds a fresh set of these
// for each data row; a test then lays out the bundle, sets which operation is to fail, scripts the
// answers and runs the check once. What it did is read back from the dialogs, the captured log,
// the fake system, the upload server and the disk. The rows exist before init() has made the root,
// so their log lines carry the placeholder {root}.
class InstallLocationTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeStorage> _storage;
    std::unique_ptr<LogCapture> _log;
    // Deletes the whole tree when it is destroyed, so `_root`, which is only a path into it, means
    // nothing after cleanup().
    std::unique_ptr<QTemporaryDir> _dir;
    fs::path _root;
    // Carries input and results alike: the tests set the platform, the folders and the path that
    // is to fail before the call, and read `opened_folders` and `last_error` after it.
    std::unique_ptr<platform::FakeInstallLocationSystem> _system;
    std::unique_ptr<RecordingDialogs> _dialogs;

    // A bundle at `bundle` with an executable, a file of its own, and links to a file and a
    // folder outside it, whose content a move must carry.
    void make_bundle(const fs::path& bundle) {
        // The regular files come first because write_file() creates Contents and
        // Contents/Resources, the folders in which the two links are then placed.
        write_file(bundle / "Contents/MacOS/velmora", "executable");
        write_file(bundle / "Contents/Resources/notes.txt", "bundle notes");
        write_file(_root / "outside/shared.txt", "shared content");
        write_file(_root / "outside/frameworks/lib.txt", "library");
        // The link targets lie outside the bundle, so a copy that kept the links would still
        // depend on files that do not move with it.
        fs::create_symlink(_root / "outside/shared.txt", bundle / "Contents/Resources/shared.txt");
        fs::create_directory_symlink(_root / "outside/frameworks", bundle / "Contents/Frameworks");
    }

    // The bundle's content as copied: links replaced by what they point to.
    static void verify_copied_bundle(const fs::path& copy) {
        // A failed check leaves just this helper: the test is marked as failed, but its caller
        // carries on with the next statement.
        QCOMPARE(read_file(copy / "Contents/MacOS/velmora"), std::string("executable"));
        QCOMPARE(read_file(copy / "Contents/Resources/notes.txt"), std::string("bundle notes"));
        // Needed besides the content check below, because reading follows links: a copied link
        // would deliver the same "shared content". is_symlink() looks at the entry itself.
        QVERIFY(!fs::is_symlink(copy / "Contents/Resources/shared.txt"));
        QCOMPARE(read_file(copy / "Contents/Resources/shared.txt"), std::string("shared content"));
        QVERIFY(!fs::is_symlink(copy / "Contents/Frameworks"));
        QCOMPARE(read_file(copy / "Contents/Frameworks/lib.txt"), std::string("library"));
        // Matters where an older copy was replaced: a copy merged into the old folder would have
        // the right new files and still hold old.txt.
        QVERIFY(!fs::exists(copy / "old.txt"));
    }

    // Waits until no upload is pending and then counts what arrived, so that a late or surplus
    // request is counted too. The lambda is there because QVERIFY returns without a value on
    // failure, which a function returning a number does not allow; after a failed wait the count
    // is still returned.
    std::size_t uploads() {
        [&] { QVERIFY(diagnostics::wait_for_log_uploads_idle(FakeStorage::kWaitLimit)); }();
        return _storage->received().size();
    }

    // Puts the temporary folder in for {root}, which the rows could not know. It works on a copy
    // because replace() changes the string in place.
    std::string with_root(const QString& text) const {
        return QString(text)
            .replace(QStringLiteral("{root}"), QString::fromStdString(_root))
            .toStdString();
    }

  private slots:
    // Qt Test runs this before each data row, so no answers, files, log text or uploads carry over
    // from the row before.
    void init() {
        // Comes first because the upload address set next is taken from the running server, and it
        // must be set before a check can cause an upload.
        _storage = std::make_unique<FakeStorage>();
        qputenv("VELMORA_LOG_UPLOAD_URL", QByteArray::fromStdString(_storage->url()));
        fs::create_directories(logging::log_file_path().parent_path());
        // Opening truncates the file, so whatever an earlier row left in it is gone.
        std::ofstream(logging::log_file_path()) << "the log so far\n";
        _log = std::make_unique<LogCapture>();
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
        _root = fs::path(_dir->path().toStdString());
        // Just the folder itself is created, not a Velmora.app in it. Rows that need an older copy
        // add it themselves.
        fs::create_directories(_root / "Applications");
        _system = std::make_unique<platform::FakeInstallLocationSystem>();
        _system->apps_dir = _root / "Applications";
        _dialogs = std::make_unique<RecordingDialogs>();
    }
    void cleanup() {
        // Has to come before the resets: an upload still under way needs the server that
        // `_storage` owns. The objects are then released in the reverse order of their creation in
        // init().
        QVERIFY(diagnostics::wait_for_log_uploads_idle(FakeStorage::kWaitLimit));
        _dialogs.reset();
        _system.reset();
        _dir.reset();
        _log.reset();
        _storage.reset();
    }

    void outcome_data() {
        QTest::addColumn<bool>("macos");
        QTest::addColumn<QString>("bundle");   // two levels above the executable's folder
        QTest::addColumn<bool>("on_disk");     // the bundle exists
        QTest::addColumn<bool>("older_copy");  // Applications holds a Velmora.app already
        // One entry for each question in `dialogs`, in the same order; the information and
        // critical dialogs take none.
        QTest::addColumn<QList<bool>>("answers");
        QTest::addColumn<QString>("fails");  // "copy", "remove old", "remove original", ""
        QTest::addColumn<int>("status");     // GOES_ON: start-up goes on
        QTest::addColumn<QStringList>("dialogs");
        // The state on disk that outcome() verifies: "moved" leaves the copy alone, "copied"
        // leaves copy and original, "partial" leaves an empty target beside a whole original.
        QTest::addColumn<QString>("after");  // "untouched", "moved", "copied", "partial"
        QTest::addColumn<int>("upload_requests");
        // One log line that identifies the outcome, not the whole log. The rows for a successful
        // move each pick a different line, so together they cover the copy and both removals.
        QTest::addColumn<QString>("line");  // {root}: the temporary folder
        QTest::addColumn<QString>("level");

        const QString downloads = QStringLiteral("Downloads/Velmora.app");
        // The two questions differ in their default button: Yes for moving, No for replacing.
        const QString move_q = QStringLiteral("question(Yes)|Move velmora to Applications Folder?");
        const QString replace_q = QStringLiteral("question(No)|Replace Existing velmora?");
        const QString complete = QStringLiteral("information|Move Complete");

        QTest::newRow("not macOS") << false << downloads << true << false << QList<bool>{} << ""
                                   << GOES_ON << QStringList{} << "untouched" << 0
                                   << "Not macOS, skipping 'move to Applications' check."
                                   << "INFO";
        // This folder exists and has the contents of a bundle, so the missing .app ending is what
        // rules it out. The next row is the opposite case: the right name with nothing on disk.
        QTest::newRow("development tree, no bundle")
            << true << "work/velmora-build" << true << false << QList<bool>{} << "" << GOES_ON
            << QStringList{} << "untouched" << 0
            << "Identified path '{root}/work/velmora-build' is not a valid .app bundle. "
               "Skipping move check."
            << "WARNING";
        QTest::newRow(".app that is no folder")
            << true << downloads << false << false << QList<bool>{} << "" << GOES_ON
            << QStringList{} << "untouched" << 0
            << "Identified path '{root}/Downloads/Velmora.app' is not a valid .app bundle. "
               "Skipping move check."
            << "WARNING";
        // Covers a bundle directly in the folder, one in a subfolder, and one in a sibling folder
        // whose name merely begins with "Applications". All three must count as in place, without
        // a dialog.
        for (const char* place : {"Applications/Velmora.app", "Applications/Tools/Velmora.app",
                                  "Applications Old/Velmora.app"}) {
            QTest::addRow("already in place: %s", place)
                << true << place << true << false << QList<bool>{} << "" << GOES_ON << QStringList{}
                << "untouched" << 0
                << "Application is already in /Applications folder. No action needed."
                << "INFO";
        }
        // A folder called Applications deeper in the tree does not count as in place: the bundle
        // is still offered the move and ends up in {root}/Applications.
        QTest::newRow("home Applications folder is moved")
            << true << "home/user/Applications/Velmora.app" << true << false << QList<bool>{true}
            << "" << 0 << QStringList{move_q, complete} << "moved" << 0
            << "Copied the application to {root}/Applications/Velmora.app."
            << "INFO";
        // Declining ends the process with status 0 after the first question; the move question
        // must not follow.
        QTest::newRow("replace declined")
            << true << downloads << true << true << QList<bool>{false} << "" << 0
            << QStringList{replace_q, "information|velmora Not Replaced"} << "untouched" << 0
            << "User chose not to replace the existing application."
            << "INFO";
        // The one failure after which start-up goes on: the application keeps running from where
        // it is. Nothing has been copied yet, so both bundles must be unchanged.
        QTest::newRow("replace accepted, older copy not deletable")
            << true << downloads << true << true << QList<bool>{true} << "remove old" << GOES_ON
            << QStringList{replace_q, "critical|Replacement Failed"} << "untouched" << 1
            << "Failed to remove the existing application at {root}/Applications/Velmora.app."
            << "ERROR";
        // Needs two answers, one for each question, and the older copy must be gone before the new
        // one is copied in.
        QTest::newRow("replace accepted, moved")
            << true << downloads << true << true << QList<bool>{true, true} << "" << 0
            << QStringList{replace_q, move_q, complete} << "moved" << 0
            << "Removed the existing application at {root}/Applications/Velmora.app."
            << "INFO";
        QTest::newRow("move declined")
            << true << downloads << true << false << QList<bool>{false} << "" << 0
            << QStringList{move_q, "information|velmora Not Moved"} << "untouched" << 0
            << "User chose not to move the application."
            << "INFO";
        QTest::newRow("move accepted")
            << true << downloads << true << false << QList<bool>{true} << "" << 0
            << QStringList{move_q, complete} << "moved" << 0
            << "Removed the original application at {root}/Downloads/Velmora.app."
            << "INFO";
        // Ends with status 1, unlike the failed replacement above, and the original must not be
        // deleted once the copy has failed.
        QTest::newRow("copy fails")
            << true << downloads << true << false << QList<bool>{true} << "copy" << 1
            << QStringList{move_q, "critical|Move Failed"} << "partial" << 1
            << "Failed to move the application to {root}/Applications/Velmora.app."
            << "ERROR";
        // The copy is already in place here, so the user still sees "Move Complete" and the status
        // stays 0. The failure is a WARNING in the log, yet it causes an upload.
        QTest::newRow("original not deletable")
            << true << downloads << true << false << QList<bool>{true} << "remove original" << 0
            << QStringList{move_q, complete} << "copied" << 1
            << "Failed to remove the original application at {root}/Downloads/Velmora.app."
            << "WARNING";
    }
    void outcome() {
        QFETCH(bool, macos);
        QFETCH(QString, bundle);
        QFETCH(bool, on_disk);
        QFETCH(bool, older_copy);
        QFETCH(QList<bool>, answers);
        QFETCH(QString, fails);
        QFETCH(int, status);
        QFETCH(QStringList, dialogs);
        QFETCH(QString, after);
        QFETCH(int, upload_requests);
        QFETCH(QString, line);
        QFETCH(QString, level);

        // For the row "Applications/Velmora.app" this is the same path as `target`; that row sets
        // no older copy, so the two set-up steps do not collide.
        const fs::path original = _root / bundle.toStdString();
        const fs::path target = _root / "Applications/Velmora.app";
        if (on_disk) make_bundle(original);
        if (older_copy) write_file(target / "old.txt", "old version");
        _system->macos = macos;
        // Written the way a process sees its own folder: not normalised.
        _system->exe_dir = original / "Contents/./MacOS";
        // Failures are tied to a path, so "remove old" and "remove original" use the same switch
        // and differ only in the bundle they name.
        if (fails == "copy") _system->copy_fails_from = original;
        if (fails == "remove old") _system->remove_fails_for = target;
        if (fails == "remove original") _system->remove_fails_for = original;
        _dialogs->answers.assign(answers.begin(), answers.end());

        const auto result =
            app::_check_and_move_app_to_applications(QString(APP), *_system, *_dialogs);

        // An empty result becomes -1 here, so a check that lets start-up go on cannot pass for one
        // that ends with status 0.
        QCOMPARE(result.value_or(GOES_ON), status);
        QCOMPARE(_dialogs->shown, dialogs);
        // Together with the comparison of `shown` this pins the number of questions: an extra one
        // appears in the list, a skipped one leaves its answer here.
        QVERIFY(_dialogs->answers.empty());
        const std::string log = _log->text();
        QVERIFY2(level_of(log, with_root(line)) == level, log.c_str());
        if (upload_requests > 0) {
            // The error's trace follows its line.
            QVERIFY(!_system->last_error.empty());
            QVERIFY2(log.find(_system->last_error) != std::string::npos, log.c_str());
        }
        // The wait inside uploads() makes the rows that expect 0 meaningful; without it an
        // unwanted upload could arrive after the count.
        QCOMPARE(uploads(), std::size_t(upload_requests));

        // The folder is shown once the copy has succeeded, whether or not the original could be
        // deleted. It is Applications that opens, not the bundle in it.
        const bool shown_folder = after == "moved" || after == "copied";
        QCOMPARE(_system->opened_folders, shown_folder
                                              ? std::vector<fs::path>{_root / "Applications"}
                                              : std::vector<fs::path>{});
        if (after == "untouched") {
            // Compared with `on_disk` rather than required to exist: in the row without a bundle
            // the file must still be absent. The next line treats the older copy in the same way.
            QCOMPARE(fs::exists(original / "Contents/Resources/notes.txt"), on_disk);
            QCOMPARE(fs::exists(target / "old.txt"), older_copy);
        } else if (after == "moved" || after == "copied") {
            verify_copied_bundle(target);
            // The line that separates the two states: after "moved" the original must be gone,
            // after "copied" it must still be there.
            QCOMPARE(fs::exists(original), after == "copied");
        } else if (after == "partial") {
            // What the copy left stays for the next launch to replace; the original is whole.
            QVERIFY(fs::is_directory(target));
            // The simulated copy failure leaves a target folder with nothing in it, and the check
            // must not clear it away.
            QVERIFY(fs::is_empty(target));
            QVERIFY(fs::exists(original / "Contents/Resources/notes.txt"));
        } else {
            // Catches a misspelt state in a row, which would otherwise skip the checks on disk and
            // pass.
            QFAIL("unknown state after the check");
        }
    }

    // Each dialog's exact words ({error}: the text of the failure).
    void dialog_texts_data() {
        QTest::addColumn<bool>("older_copy");
        QTest::addColumn<QList<bool>>("answers");
        QTest::addColumn<QString>("fails");
        // 0 is the question that opens the run, 1 the dialog that follows from its answer. One
        // script can therefore serve two rows, as in "Replace" and "Not replaced".
        QTest::addColumn<int>("index");  // of the dialog in the order shown
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");

        QTest::newRow("Replace")
            << true << QList<bool>{false} << "" << 0 << "Replace Existing velmora?"
            << "A version of velmora already exists in your Applications folder.\n\nWould you "
               "like to replace it with this version?";
        QTest::newRow("Not replaced")
            << true << QList<bool>{false} << "" << 1 << "velmora Not Replaced"
            << "The existing version of velmora in your Applications folder was not "
               "replaced.\n\nPlease launch the application from there for the best experience. "
               "This instance will now quit.";
        QTest::newRow("Replacement failed")
            << true << QList<bool>{true} << "remove old" << 1 << "Replacement Failed"
            << "Failed to delete existing velmora in Applications folder:\n{error}\n\nPlease "
               "delete it manually and try again, or launch this app from its current location.";
        QTest::newRow("Move")
            << false << QList<bool>{false} << "" << 0 << "Move velmora to Applications Folder?"
            << "It looks like you're running velmora from outside your Applications "
               "folder.\n\nIt is mandatory to run this application from the Applications folder "
               "for proper system integration.\n\nWould you like to move it there now? If you "
               "select 'No', this application will quit.";
        QTest::newRow("Not moved")
            << false << QList<bool>{false} << "" << 1 << "velmora Not Moved"
            << "You chose not to move velmora to the Applications folder.\n\nThis application "
               "is mandatory to run from the Applications folder. This instance will now quit.";
        QTest::newRow("Move complete")
            << false << QList<bool>{true} << "" << 1 << "Move Complete"
            << "velmora has been moved to your Applications folder.\n\nPlease launch the "
               "application from there. This instance will now quit.";
        QTest::newRow("Move failed")
            << false << QList<bool>{true} << "copy" << 1 << "Move Failed"
            << "Failed to move velmora to Applications folder:\n{error}\n\nPlease move it "
               "manually or try again. This application will now quit.";
    }
    void dialog_texts() {
        QFETCH(bool, older_copy);
        QFETCH(QList<bool>, answers);
        QFETCH(QString, fails);
        QFETCH(int, index);
        QFETCH(QString, title);
        QFETCH(QString, text);

        // The platform is left at the fake's default, which has to let the check run, since each
        // row expects a dialog.
        const fs::path original = _root / "Downloads/Velmora.app";
        const fs::path target = _root / "Applications/Velmora.app";
        make_bundle(original);
        if (older_copy) write_file(target / "old.txt", "old version");
        _system->exe_dir = original / "Contents/MacOS";
        if (fails == "copy") _system->copy_fails_from = original;
        if (fails == "remove old") _system->remove_fails_for = target;
        _dialogs->answers.assign(answers.begin(), answers.end());

        // The returned status is not looked at here; outcome() covers it for the same paths.
        app::_check_and_move_app_to_applications(QString(APP), *_system, *_dialogs);

        // Guards the indexing below: a run with fewer dialogs fails here instead of reading past
        // the end of the list.
        QVERIFY(_dialogs->shown.size() > index);
        // Takes everything after the first "|", so "critical|Move Failed" gives "Move Failed". The
        // kind before it is checked in outcome().
        QCOMPARE(_dialogs->shown[index].section(QLatin1Char('|'), 1), title);
        if (!fails.isEmpty()) {
            // The reason reaches the user.
            QVERIFY(
                QString::fromStdString(_system->last_error)
                    .contains(fails == "copy" ? "No space left on device" : "Permission denied"));
            // Can be filled in only now, because the failure's text exists once the check has run.
            // QFETCH gave a local copy, so the row's own data stays as it is.
            text.replace(QStringLiteral("{error}"), QString::fromStdString(_system->last_error));
        }
        QCOMPARE(_dialogs->texts[index], text);
    }
};

// Runs without a GUI application object, which is enough because the dialogs are recorded and
// never drawn.
QTEST_GUILESS_MAIN(InstallLocationTest)
#include "test_install_location.moc"
