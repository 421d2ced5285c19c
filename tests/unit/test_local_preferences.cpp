// This computer's preferences: what a file of ours or a damaged or foreign file gives, and that a
// save is whole, private and survives a folder that cannot be written.

#include <sys/stat.h>

#include <QSignalSpy>
#include <QtTest>
#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "config/local_preferences.h"

using namespace velmora::config;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary and closes at the end of the statement, so the text is in the file
// before a caller goes on to reload it.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The save test counts on this differing from what the store holds without a file; otherwise its
// first set() would change nothing and signal nothing.
LocalPreferences custom() {
    LocalPreferences p;
    p.shortcut = "Meta+F9";
    p.shortcut_mode = ShortcutMode::PushToTalk;
    p.microphone = "USB Audio Device: #1 (hw:2,0)";
    p.history_enabled = false;
    return p;
}

}  // namespace

Q_DECLARE_METATYPE(LocalPreferences)

class LocalPreferencesTest : public QObject {
    Q_OBJECT

  private slots:
    // Runs before each test. The store is one object for the whole process, so after the file is
    // gone reload() is needed to drop what the last test set. Write permission on the folder comes
    // first, as the removal depends on it, and the error code absorbs a folder or file that does
    // not exist yet.
    void init() {
        std::error_code ec;
        fs::permissions(LocalPreferencesStore::path().parent_path(), fs::perms::owner_all,
                        fs::perm_options::replace, ec);
        fs::remove(LocalPreferencesStore::path(), ec);
        LocalPreferencesStore::instance().reload();
    }

    void parse_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<LocalPreferences>("expected");
        const LocalPreferences defaults;
        QTest::newRow("our own file")
            << QByteArray::fromStdString(preferences_text(custom())) << custom();
        QTest::newRow("empty") << QByteArray() << defaults;
        QTest::newRow("not JSON") << QByteArray("shortcut=Ctrl+Q") << defaults;
        QTest::newRow("an array") << QByteArray("[\"Meta+F9\"]") << defaults;
        // The shortcut is well formed, yet defaults are expected: nesting beyond the limit
        // discards the whole text, not just the deep member.
        QTest::newRow("too deep") << QByteArray("{\"a\":{\"b\":{\"c\":1}},\"shortcut\":\"F9\"}")
                                  << defaults;
        // An empty shortcut is a choice of its own and is kept, unlike a missing key, which leaves
        // the default.
        auto no_shortcut = defaults;
        no_shortcut.shortcut = "";
        QTest::newRow("shortcut switched off") << QByteArray("{\"shortcut\":\"\"}") << no_shortcut;
        auto only_mic = defaults;
        only_mic.microphone = "pulse";
        // Fields are judged one by one: three have a wrong type and fall back, while the valid
        // microphone beside them is still taken.
        QTest::newRow("wrong types keep their defaults, unknown keys ignored")
            << QByteArray(
                   "{\"shortcut\":7,\"shortcut_mode\":true,\"history_enabled\":\"no\","
                   "\"microphone\":\"pulse\",\"volume\":11}")
            << only_mic;
        QTest::newRow("unknown mode") << QByteArray("{\"shortcut_mode\":\"hold\"}") << defaults;
        // JSON parsing turns these escapes into a real newline and a real BEL character, and both
        // names are then refused.
        QTest::newRow("control character in a name")
            << QByteArray("{\"microphone\":\"a\\nb\",\"shortcut\":\"Ctrl+\\u0007\"}") << defaults;
        QTest::newRow("overlong name")
            << QByteArray::fromStdString("{\"microphone\":\"" + std::string(300, 'm') + "\"}")
            << defaults;
        // 70 * 1024 spaces make 71,680 bytes of valid JSON. The F9 in it must not be taken, which
        // shows that the size alone refuses the text.
        QTest::newRow("larger than any file of ours")
            << QByteArray::fromStdString("{\"shortcut\":\"F9\",\"pad\":\"" +
                                         std::string(70 * 1024, ' ') + "\"}")
            << defaults;
    }
    void parse() {
        QFETCH(QByteArray, text);
        QFETCH(LocalPreferences, expected);
        QVERIFY(parse_preferences(std::string_view(text.constData(), text.size())) == expected);
    }

    void a_save_is_private_and_read_back_by_the_next_run() {
        auto& store = LocalPreferencesStore::instance();
        QSignalSpy changed(&store, &LocalPreferencesStore::changed);
        store.set(custom());
        QCOMPARE(changed.count(), 1);
        store.set(custom());  // nothing new
        QCOMPARE(changed.count(), 1);

        struct stat st {};
        QCOMPARE(::stat(LocalPreferencesStore::path().c_str(), &st), 0);
        // The mask drops the file type bits. What remains must be read and write for the owner and
        // nothing for others.
        QCOMPARE(st.st_mode & 0777, 0600u);
        // Nothing but the file itself is left in the folder (no temporary file).
        int entries = 0;
        for ([[maybe_unused]] const auto& e :
             fs::directory_iterator(LocalPreferencesStore::path().parent_path())) {
            ++entries;
        }
        QCOMPARE(entries, 1);

        // Writing past the store stands in for a change from outside. reload() must pick it up and
        // signal it, which brings the count to 2.
        write_file(LocalPreferencesStore::path(), preferences_text(LocalPreferences{}));
        store.reload();
        QVERIFY(store.get() == LocalPreferences{});
        QCOMPARE(changed.count(), 2);
    }

    void a_folder_that_cannot_be_written_keeps_the_old_file() {
        auto& store = LocalPreferencesStore::instance();
        store.set(custom());
        const std::string before = read_file(LocalPreferencesStore::path());
        const fs::path folder = LocalPreferencesStore::path().parent_path();
        // The folder replaced by a file: no user, root included, can create a file inside it.
        const fs::path moved = folder.string() + ".moved";
        // A folder left by an interrupted run would make the rename below fail.
        fs::remove_all(moved);
        fs::rename(folder, moved);
        write_file(folder, "not a folder");

        LocalPreferences next = custom();
        next.microphone = "other";
        QVERIFY_THROWS_EXCEPTION(velmora::base::Error, store.set(next));
        // This run goes on with what the user chose.
        QVERIFY(store.get() == next);

        // The folder must be back in place before the comparison, since the preferences path leads
        // through it. The failed save must have left the old bytes as they were.
        fs::remove(folder);
        fs::rename(moved, folder);
        QCOMPARE(read_file(LocalPreferencesStore::path()), before);
    }
};

QTEST_GUILESS_MAIN(LocalPreferencesTest)
#include "test_local_preferences.moc"
