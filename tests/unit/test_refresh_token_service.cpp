// The refresh-token vault on real files in the test's private data directory: what each
// starting state of the two files gives, the log lines, file modes, atomic replacement, and
// that neither the token nor the key is ever logged.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "backend/fernet.h"
#include "backend/refresh_token_service.h"
#include "base/text_codec.h"
#include "logging/log_file.h"
#include "platform/paths.h"
#include "support/child_process.h"
#include "support/log_capture.h"

using velmora::backend::RefreshTokenService;
using velmora::base::base64_decode_strict;
using velmora::base::base64_encode;
using velmora::base::Base64Alphabet;
namespace fernet = velmora::backend::fernet;
namespace fs = std::filesystem;

Q_DECLARE_METATYPE(std::string)

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

fs::path data_dir() {
    return velmora::platform::user_data_dir();
}
fs::path key_file() {
    return data_dir() / "velmora_token.key";
}
fs::path token_file() {
    return data_dir() / "velmora_refresh.token";
}

// A refresh token as the backend hands them out; distinctive enough to search the log for.
const std::string TOKEN = "AMf-vBx7Qk3Jd9_refresh_7f3a9c1e5b2d4068a1c3e5f7091b2d4f";

// "20250314-093012" for `when` in local time, as the vault stamps the files it sets aside.
QString local_time_stamp(std::time_t when = std::time(nullptr)) {
    std::tm local{};
    ::localtime_r(&when, &local);
    char text[32];
    const auto length = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return QString::fromLatin1(text, static_cast<qsizetype>(length));
}

std::string random_bytes(std::size_t n) {
    std::mt19937 gen(12345);
    std::string s(n, '\0');
    for (auto& c : s) c = char(gen() & 0xff);
    return s;
}

// The log upload requested after an error: the uploader answers every request with one line.
std::size_t upload_requests(const LogCapture& log) {
    return log.count("Cannot upload.") + log.count("Initiated non-blocking upload");
}

// Replaces {key} and {token} by the files' paths in an expected log message.
std::string with_paths(const QString& message) {
    QString m = message;
    m.replace("{key}", QString::fromStdString(key_file().string()));
    m.replace("{token}", QString::fromStdString(token_file().string()));
    return m.toStdString();
}

// Prepares the two files: key "none" | "own" | "empty"; token "none" | "matching"
// (made with the key on disk, or with a key that is not on disk when there is none) |
// "other key" | "text" | "random bytes" | "not utf8". Returns the key written, if any.
std::string prepare(const QString& key_state, const QString& token_state) {
    fs::create_directories(data_dir());
    std::string key = fernet::generate_key();
    if (key_state == "own") write_file(key_file(), key);
    if (key_state == "empty") write_file(key_file(), "");
    if (token_state == "matching") write_file(token_file(), fernet::encrypt(key, TOKEN));
    if (token_state == "other key") {
        write_file(token_file(), fernet::encrypt(fernet::generate_key(), TOKEN));
    }
    if (token_state == "text") write_file(token_file(), "this is not a Fernet token");
    if (token_state == "random bytes") write_file(token_file(), random_bytes(300));
    if (token_state == "not utf8") write_file(token_file(), fernet::encrypt(key, "tok\xff\xfe"));
    return key_state == "own" ? key : std::string();
}

// Makes `path` an entry of the given kind: "fifo", "socket", "link to /dev/zero", "dangling link",
// "link to a copy" (a link to a regular file holding `content`), "oversized" (a regular file of
// 10 MiB starting with `content`).
void make_odd_entry(const fs::path& path, const QString& kind, const std::string& content) {
    fs::remove(path);
    if (kind == "fifo") {
        QVERIFY(::mkfifo(path.c_str(), 0600) == 0);
    } else if (kind == "socket") {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QVERIFY(path.string().size() < sizeof address.sun_path);
        std::strcpy(address.sun_path, path.c_str());
        QVERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        ::close(fd);  // the socket file stays behind, with nobody listening
    } else if (kind == "link to /dev/zero") {
        fs::create_symlink("/dev/zero", path);
    } else if (kind == "dangling link") {
        fs::create_symlink(path.parent_path() / "nowhere", path);
    } else if (kind == "link to a copy") {
        const auto copy = path.parent_path() / "elsewhere";
        write_file(copy, content);
        fs::create_symlink(copy, path);
    } else if (kind == "oversized") {
        write_file(path, content + std::string(10 * 1024 * 1024, 'A'));
    } else {
        QFAIL(qPrintable("unknown kind " + kind));
    }
}

std::optional<fs::file_type> entry_type(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || status.type() == fs::file_type::not_found) return std::nullopt;
    return status.type();
}

// Sets a file's modification time `seconds` into the past (links themselves, not their target).
void age_entry(const fs::path& path, int seconds) {
    const auto then = std::chrono::system_clock::now() - std::chrono::seconds(seconds);
    const auto since_epoch = then.time_since_epoch();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec =
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    times[0].tv_nsec = times[1].tv_nsec = 0;
    QVERIFY(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0);
}

}  // namespace

class RefreshTokenServiceTest : public QObject {
    Q_OBJECT

    // The test wipes the data directory between cases, so it points the per-user directories
    // at a private root of its own: run by hand, it must never reach the user's real files.
    QTemporaryDir _home;
    std::unique_ptr<LogCapture> _log;

  private slots:
    void initTestCase() {
        QVERIFY(_home.isValid());
        qputenv("XDG_DATA_HOME", (_home.path() + "/data").toUtf8());
        qputenv("XDG_STATE_HOME", (_home.path() + "/state").toUtf8());
        const auto root = fs::path(_home.path().toStdString());
        QVERIFY(data_dir().string().rfind(root.string() + "/", 0) == 0);
    }

    void init() {
        fs::remove_all(data_dir());
        // Uploads answer with "Log file not found" only while no app.log exists.
        QVERIFY(!fs::exists(velmora::logging::log_file_path()));
        _log = std::make_unique<LogCapture>();
    }
    void cleanup() {
        _log.reset();
        std::error_code ec;
        if (fs::exists(data_dir(), ec)) fs::permissions(data_dir(), fs::perms::owner_all, ec);
    }

    void first_save_on_a_fresh_machine() {
        fs::remove_all(data_dir().parent_path());
        RefreshTokenService service;
        QCOMPARE(service.data_dir(), data_dir());
        QCOMPARE(service.key_path(), key_file());
        QCOMPARE(service.token_path(), token_file());
        QVERIFY(fs::is_directory(data_dir()));
        QVERIFY(names_in(data_dir()).empty());  // the constructor reads and writes no file

        QVERIFY(service.save_token(TOKEN));
        const auto key = read_file(key_file());
        QCOMPARE(key.size(), std::size_t(44));
        QCOMPARE(base64_decode_strict(key, Base64Alphabet::url_safe).value_or("").size(),
                 std::size_t(32));
        QCOMPARE(names_in(data_dir()),
                 (std::set<std::string>{"velmora_token.key", "velmora_refresh.token"}));
        QVERIFY(_log->has_message(with_paths("Generated and saved new encryption key to {key}")));
        QVERIFY(_log->has_message("Fernet encryption service initialized on demand."));
        QVERIFY(_log->has_message(with_paths("Refresh token encrypted and saved to {token}")));

        RefreshTokenService next_run;
        QCOMPARE(next_run.load_token(), std::optional<std::string>(TOKEN));
        QVERIFY(_log->has_message(with_paths("Loaded encryption key from {key}")));
        QVERIFY(_log->has_message(with_paths("Refresh token loaded and decrypted from {token}")));
        QCOMPARE(read_file(key_file()), key);
        QCOMPARE(upload_requests(*_log), std::size_t(0));
        // A first key is no news for the user.
        QCOMPARE(service.take_user_notice(), std::nullopt);
        QCOMPARE(next_run.take_user_notice(), std::nullopt);
    }

    void load_by_starting_state_data() {
        QTest::addColumn<QString>("key_state");
        QTest::addColumn<QString>("token_state");
        QTest::addColumn<bool>("gives_token");
        QTest::addColumn<bool>("token_file_stays");
        QTest::addColumn<QString>("key_after");  // "same" | "new"
        QTest::addColumn<bool>("upload");
        QTest::addColumn<QStringList>("messages");

        const QString rejected =
            "Could not decrypt the refresh token in {token}: the encryption key might have "
            "changed or the file is damaged.";
        const QString deleted = "Refresh token file {token} deleted.";
        const QString not_found = "Token file {token} not found.";
        QTest::newRow("neither file")
            << "none"
            << "none" << false << false << "new" << false
            << QStringList{"Generated and saved new encryption key to {key}", not_found};
        QTest::newRow("key file only") << "own"
                                       << "none" << false << false << "same" << false
                                       << QStringList{"Loaded encryption key from {key}",
                                                      "Fernet encryption service initialized "
                                                      "on demand.",
                                                      not_found};
        QTest::newRow("both, matching")
            << "own"
            << "matching" << true << true << "same" << false
            << QStringList{"Refresh token loaded and decrypted from {token}"};
        QTest::newRow("token made with another key")
            << "own"
            << "other key" << false << false << "same" << true << QStringList{rejected, deleted};
        QTest::newRow("token file holds plain text")
            << "own"
            << "text" << false << false << "same" << true << QStringList{rejected, deleted};
        QTest::newRow("token file of random bytes")
            << "own"
            << "random bytes" << false << false << "same" << true << QStringList{rejected, deleted};
        QTest::newRow("token file without key file")
            << "none"
            << "matching" << false << false << "new" << true
            << QStringList{"Generated and saved new encryption key to {key}", rejected, deleted};
        QTest::newRow("plaintext is not UTF-8")
            << "own"
            << "not utf8" << false << true << "same" << true
            << QStringList{"Error loading the refresh token from {token}"};
        // Kept under another name with its token (see damaged_key_is_set_aside_and_replaced).
        QTest::newRow("empty key file")
            << "empty"
            << "other key" << false << false << "new" << true
            << QStringList{"Generated and saved new encryption key to {key}", not_found};
    }
    void load_by_starting_state() {
        QFETCH(QString, key_state);
        QFETCH(QString, token_state);
        QFETCH(bool, gives_token);
        QFETCH(bool, token_file_stays);
        QFETCH(QString, key_after);
        QFETCH(bool, upload);
        QFETCH(QStringList, messages);

        const auto key_before = prepare(key_state, token_state);
        const auto token_before = read_file(token_file());

        RefreshTokenService service;
        const auto loaded = service.load_token();
        QCOMPARE(loaded, gives_token ? std::optional<std::string>(TOKEN) : std::nullopt);
        QCOMPARE(fs::exists(token_file()), token_file_stays);
        if (token_file_stays) QCOMPARE(read_file(token_file()), token_before);
        const auto key_now = read_file(key_file());
        if (key_after == "same") QCOMPARE(key_now, key_before);
        if (key_after == "new") {
            QCOMPARE(key_now.size(), std::size_t(44));
            QCOMPARE(base64_decode_strict(key_now, Base64Alphabet::url_safe).value_or("").size(),
                     std::size_t(32));
        }
        for (const auto& m : messages) {
            QVERIFY2(_log->has_message(with_paths(m)), qPrintable(m));
        }
        QCOMPARE(upload_requests(*_log) > 0, upload);
    }

    // Every starting state ends with the token stored and readable by the next run; only a
    // damaged key is worth a report.
    void save_by_starting_state_data() {
        QTest::addColumn<QString>("key_state");
        QTest::addColumn<QString>("token_state");
        QTest::addColumn<int>("uploads");
        QTest::newRow("neither file") << "none"
                                      << "none" << 0;
        QTest::newRow("key file only") << "own"
                                       << "none" << 0;
        QTest::newRow("both, matching") << "own"
                                        << "matching" << 0;
        QTest::newRow("token made with another key") << "own"
                                                     << "other key" << 0;
        QTest::newRow("damaged token file") << "own"
                                            << "random bytes" << 0;
        QTest::newRow("token file without key file") << "none"
                                                     << "matching" << 0;
        QTest::newRow("empty key file") << "empty"
                                        << "other key" << 1;
    }
    void save_by_starting_state() {
        QFETCH(QString, key_state);
        QFETCH(QString, token_state);
        QFETCH(int, uploads);
        const auto key_before = prepare(key_state, token_state);
        const std::string new_token = "rotated-" + TOKEN;

        QVERIFY(RefreshTokenService().save_token(new_token));
        QVERIFY(_log->has_message(with_paths("Refresh token encrypted and saved to {token}")));
        if (!key_before.empty()) QCOMPARE(read_file(key_file()), key_before);
        QCOMPARE(RefreshTokenService().load_token(), std::optional<std::string>(new_token));
        QCOMPARE(upload_requests(*_log), std::size_t(uploads));
    }

    // A key file that holds no usable key (emptied, cut short, overwritten with text, of the
    // wrong length) would fail every save and load for good. It is kept under a time-stamped
    // name, private, together with the token encrypted with it, and a new key is made, so that
    // the token of this or the next sign-in is stored again.
    void damaged_key_is_set_aside_and_replaced_data() {
        QTest::addColumn<std::string>("damaged");
        QTest::addColumn<QString>("operation");  // "save" | "load"
        const std::string key = fernet::generate_key();
        const std::vector<std::pair<const char*, std::string>> shapes{
            {"empty", ""},
            {"only line ends", "\n\r\n"},
            {"short", key.substr(0, 20)},
            {"not Base64", "my-secret passphrase, not a Fernet key!"},
            {"standard alphabet", base64_encode(std::string(32, '\xfb'))},
            {"31 bytes in 44 characters",
             base64_encode(random_bytes(31), Base64Alphabet::url_safe)},
            {"48 bytes", base64_encode(random_bytes(48), Base64Alphabet::url_safe)},
            {"larger than any key file", key + std::string(4096, 'A')},
        };
        for (const auto& [shape, content] : shapes) {
            for (const char* operation : {"save", "load"}) {
                QTest::addRow("%s, %s", shape, operation) << content << QString(operation);
            }
        }
    }
    void damaged_key_is_set_aside_and_replaced() {
        QFETCH(std::string, damaged);
        QFETCH(QString, operation);
        // The token written with the key before it was damaged.
        prepare("none", "other key");
        const auto token_before = read_file(token_file());
        write_file(key_file(), damaged);
        fs::permissions(key_file(), fs::perms(0644));  // as an editor saves it

        const auto before = local_time_stamp();
        RefreshTokenService service;
        if (operation == "save") {
            QVERIFY(service.save_token(TOKEN));
        } else {
            QCOMPARE(service.load_token(), std::nullopt);
        }
        const auto after = local_time_stamp();

        const auto names = names_in(data_dir());
        static const QRegularExpression damaged_name(
            QStringLiteral(R"(^velmora_token\.key\.damaged-(\d{8}-\d{6})$)"));
        QString stamp;
        std::string key_aside;
        for (const auto& name : names) {
            const auto match = damaged_name.match(QString::fromStdString(name));
            if (match.hasMatch()) {
                stamp = match.captured(1);
                key_aside = name;
            }
        }
        QVERIFY2(!key_aside.empty(), "the damaged key was not kept");
        QVERIFY2(before <= stamp && stamp <= after, qPrintable(stamp));
        const std::string token_aside = "velmora_refresh.token.unreadable-" + stamp.toStdString();
        std::set<std::string> expected{"velmora_token.key", key_aside, token_aside};
        if (operation == "save") expected.insert("velmora_refresh.token");
        QCOMPARE(names, expected);
        QCOMPARE(read_file(data_dir() / key_aside), damaged);
        QCOMPARE(read_file(data_dir() / token_aside), token_before);
        QCOMPARE(mode_of(data_dir() / key_aside), 0600u);
        QCOMPARE(mode_of(data_dir() / token_aside), 0600u);

        // A new key in its place, with which the next run reads what this one stores.
        const auto key_now = read_file(key_file());
        QCOMPARE(key_now.size(), std::size_t(44));
        QCOMPARE(base64_decode_strict(key_now, Base64Alphabet::url_safe).value_or("").size(),
                 std::size_t(32));
        QCOMPARE(mode_of(key_file()), 0600u);
        if (operation == "load") QVERIFY(service.save_token(TOKEN));
        RefreshTokenService next_run;
        QCOMPARE(next_run.load_token(), std::optional<std::string>(TOKEN));

        // The user is told once, by whoever shows what the instance that replaced the key has
        // to say; the next run has nothing to tell.
        QCOMPARE(service.take_user_notice(),
                 std::optional<std::string>(velmora::backend::KEY_REPLACED_NOTICE));
        QCOMPARE(service.take_user_notice(), std::nullopt);
        QCOMPARE(next_run.take_user_notice(), std::nullopt);

        // Reported once, naming both files and never a byte of the damaged key.
        const auto log = _log->text();
        QVERIFY2(log.find("The encryption key in " + key_file().string() + " cannot be used (") !=
                     std::string::npos,
                 log.c_str());
        QVERIFY(log.find((data_dir() / key_aside).string()) != std::string::npos);
        QVERIFY(log.find((data_dir() / token_aside).string()) != std::string::npos);
        QCOMPARE(upload_requests(*_log), std::size_t(1));
        const auto visible = std::string(damaged.data(), std::min<std::size_t>(damaged.size(), 12));
        if (visible.size() == 12) QVERIFY(log.find(visible) == std::string::npos);
    }

    // What was set aside is never replaced: a key damaged again within the same second goes to
    // a name of its own, and files of that name left from earlier stay as they are.
    void set_aside_files_are_never_replaced() {
        fs::create_directories(data_dir());
        const auto now = std::time(nullptr);
        std::map<fs::path, std::string> earlier;
        for (int second = -2; second < 30; ++second) {
            const auto path = data_dir() / ("velmora_token.key.damaged-" +
                                            local_time_stamp(now + second).toStdString());
            earlier[path] = "earlier " + std::to_string(second);
            write_file(path, earlier[path]);
        }
        for (const char* damage : {"first damage", "second damage"}) {
            write_file(key_file(), damage);
            write_file(token_file(), damage);
            QVERIFY(RefreshTokenService().save_token(TOKEN));
        }
        for (const auto& [path, content] : earlier) QCOMPARE(read_file(path), content);
        std::multiset<std::string> kept;
        for (const auto& name : names_in(data_dir())) {
            if (!earlier.contains(data_dir() / name) && name != "velmora_token.key" &&
                name != "velmora_refresh.token") {
                kept.insert(read_file(data_dir() / name));
            }
        }
        QCOMPARE(kept, (std::multiset<std::string>{"first damage", "first damage", "second damage",
                                                   "second damage"}));
        QCOMPARE(RefreshTokenService().load_token(), std::optional<std::string>(TOKEN));
    }

    void tokens_survive_a_round_trip_unchanged_data() {
        QTest::addColumn<std::string>("token");
        QTest::newRow("non-ASCII") << std::string("tøkén-Ωμέγα-東京-🎤");
        QTest::newRow("empty") << std::string();
        QTest::newRow("long") << std::string(4096, 'J') + "tail";
        QTest::newRow("exactly one cipher block") << std::string(16, 'z');
    }
    void tokens_survive_a_round_trip_unchanged() {
        QFETCH(std::string, token);
        QVERIFY(RefreshTokenService().save_token(token));
        QCOMPARE(RefreshTokenService().load_token(), std::optional<std::string>(token));
    }

    // Such a token could be written but never loaded again; it is refused at the door.
    void token_that_is_not_utf8_is_not_saved() {
        RefreshTokenService service;
        QVERIFY(service.save_token(TOKEN));
        QVERIFY(!service.save_token("abc\xc3\x28"));
        QVERIFY(!service.save_token("\xed\xa0\x80"));  // an encoded surrogate
        QVERIFY(_log->has_message(with_paths("Error saving the refresh token to {token}")));
        QCOMPARE(upload_requests(*_log), std::size_t(2));
        QCOMPARE(service.load_token(), std::optional<std::string>(TOKEN));
    }

    void delete_token_data() {
        QTest::addColumn<QString>("present");  // "file" | "nothing" | "non-empty directory"
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("message");
        QTest::newRow("token file present")
            << "file" << true << "Refresh token file {token} deleted.";
        QTest::newRow("no token file")
            << "nothing" << true << "Refresh token file {token} not found, nothing to delete.";
        QTest::newRow("cannot be removed")
            << "non-empty directory" << false << "Error deleting the refresh token file {token}";
    }
    void delete_token() {
        QFETCH(QString, present);
        QFETCH(bool, result);
        QFETCH(QString, message);
        RefreshTokenService service;
        if (present == "file") QVERIFY(service.save_token(TOKEN));
        if (present == "non-empty directory") {
            fs::create_directories(token_file() / "inside");
        }
        const auto key_before = read_file(key_file());
        QCOMPARE(service.delete_token(), result);
        QCOMPARE(fs::exists(token_file()), !result);
        QCOMPARE(read_file(key_file()), key_before);  // logout never touches the key
        QVERIFY2(_log->has_message(with_paths(message)), qPrintable(message));
        QCOMPARE(upload_requests(*_log) > 0, !result);
    }

    // File errors are logged with the file's name and an upload; nothing is thrown.
    void file_errors_are_reported_not_thrown_data() {
        QTest::addColumn<QString>("directory_in_place_of");  // "key" | "token"
        QTest::addColumn<QString>("operation");              // "save" | "load"
        QTest::addColumn<QStringList>("messages");
        QTest::newRow("unreadable key file, save")
            << "key"
            << "save"
            << QStringList{"Error loading or generating the encryption key in {key}",
                           "Failed to load or generate key. Fernet not initialized.",
                           "Encryption service (Fernet) could not be initialized. Cannot save "
                           "token."};
        QTest::newRow("unreadable key file, load")
            << "key"
            << "load"
            << QStringList{"Error loading or generating the encryption key in {key}",
                           "Encryption service (Fernet) could not be initialized. Cannot load "
                           "token."};
        QTest::newRow("unreadable token file, load")
            << "token"
            << "load" << QStringList{"Error loading the refresh token from {token}"};
        QTest::newRow("unwritable token file, save")
            << "token"
            << "save" << QStringList{"Error saving the refresh token to {token}"};
    }
    void file_errors_are_reported_not_thrown() {
        QFETCH(QString, directory_in_place_of);
        QFETCH(QString, operation);
        QFETCH(QStringList, messages);
        const auto blocked = directory_in_place_of == "key" ? key_file() : token_file();
        fs::create_directories(blocked / "inside");
        RefreshTokenService service;
        if (operation == "save") QVERIFY(!service.save_token(TOKEN));
        if (operation == "load") QCOMPARE(service.load_token(), std::nullopt);
        for (const auto& m : messages) {
            QVERIFY2(_log->has_message(with_paths(m)), qPrintable(m));
        }
        QVERIFY(upload_requests(*_log) > 0);
        QVERIFY(fs::is_directory(blocked / "inside"));  // never deleted as "damaged"
        QCOMPARE(names_in(data_dir()).size(), fs::exists(key_file()) && fs::exists(token_file())
                                                  ? std::size_t(2)
                                                  : std::size_t(1));  // no temporary leftovers
    }

    // Whatever sits at the key or token file's name, a load returns at once and never reads
    // more than a small file's worth. A link is not followed and anything but a regular file is
    // refused: at the key's name that makes the key unusable (every save and load fails and the
    // entry, which someone put there on purpose, is neither replaced nor moved); at the token's
    // name it is a file error (the entry stays, and the next sign-in's save puts a real file in
    // its place). A regular token file larger than any token this program writes cannot hold a
    // token: it is treated as damaged and deleted. (A regular key file of that size is a damaged
    // key: see damaged_key_is_set_aside_and_replaced.)
    void odd_entries_at_the_files_names_data() {
        QTest::addColumn<QString>("which");  // "key" | "token"
        QTest::addColumn<QString>("kind");   // see make_odd_entry
        QTest::addColumn<bool>("entry_stays");
        QTest::addColumn<bool>("save_works");
        QTest::addColumn<QStringList>("messages");

        const QStringList key_unusable{
            "Error loading or generating the encryption key in {key}",
            "Failed to load or generate key. Fernet not initialized.",
            "Encryption service (Fernet) could not be initialized. Cannot load token.",
            "Encryption service (Fernet) could not be initialized. Cannot save token."};
        const QStringList token_error{"Error loading the refresh token from {token}"};
        for (const QString kind :
             {"fifo", "link to /dev/zero", "dangling link", "link to a copy", "socket"}) {
            QTest::addRow("key file: %s", qPrintable(kind))
                << "key" << kind << true << false << key_unusable;
        }
        for (const QString kind :
             {"fifo", "link to /dev/zero", "dangling link", "link to a copy", "socket"}) {
            QTest::addRow("token file: %s", qPrintable(kind))
                << "token" << kind << true << true << token_error;
        }
        QTest::addRow("token file: oversized")
            << "token"
            << "oversized" << false << true
            << QStringList{
                   "Could not decrypt the refresh token in {token}: the encryption key "
                   "might have changed or the file is damaged.",
                   "Refresh token file {token} deleted."};
    }
    void odd_entries_at_the_files_names() {
        QFETCH(QString, which);
        QFETCH(QString, kind);
        QFETCH(bool, entry_stays);
        QFETCH(bool, save_works);
        QFETCH(QStringList, messages);

        const auto key = prepare("own", "matching");
        const auto token_text = read_file(token_file());
        const auto odd = which == "key" ? key_file() : token_file();
        make_odd_entry(odd, kind, which == "key" ? key : token_text);
        if (QTest::currentTestFailed()) return;
        const auto odd_type = entry_type(odd);

        // The child reports: bit 0 the load gave the token, bit 1 the save worked, bit 2 a
        // load after the save gave the saved token.
        const auto child = run_in_child([] {
            RefreshTokenService service;
            int bits = 0;
            if (service.load_token() == std::optional<std::string>(TOKEN)) bits |= 1;
            if (service.save_token("after-" + TOKEN)) bits |= 2;
            if (RefreshTokenService().load_token() == "after-" + TOKEN) bits |= 4;
            return bits;
        });
        QVERIFY2(child.code >= 0, "the vault blocked or read without end");
        // A small file's worth, not the megabytes a read without bound takes in.
        QVERIFY2(child.grown_kib < 64 * 1024,
                 qPrintable(QString("grew by %1 KiB").arg(child.grown_kib)));
        QCOMPARE(child.code, save_works ? 6 : 0);
        for (const auto& m : messages) {
            QVERIFY2(_log->has_message(with_paths(m)), qPrintable(m));
        }
        QVERIFY(upload_requests(*_log) > 0);
        if (which == "key") {
            QCOMPARE(entry_type(odd), odd_type);  // an unusable key is never replaced
            QCOMPARE(read_file(token_file()), token_text);
        } else {
            QCOMPARE(read_file(key_file()), key);
            if (!save_works || !entry_stays) QVERIFY(fs::is_regular_file(token_file()));
        }
        if (entry_stays && !save_works) QCOMPARE(entry_type(odd), odd_type);
    }

    // An editor adds a line end on saving; the reference Fernet implementation accepts it, and
    // a signed-in user must not lose the token over it. Only trailing ASCII white space is
    // forgiven: anything else that is not strict URL-safe Base64 is still refused.
    void trailing_white_space_is_tolerated_data() {
        QTest::addColumn<QString>("key_suffix");
        QTest::addColumn<QString>("token_suffix");
        QTest::addColumn<QString>("outcome");  // "token" | "deleted" | "key set aside"
        QTest::newRow("key file ends with a line feed") << "\n"
                                                        << ""
                                                        << "token";
        QTest::newRow("key file ends with CR LF") << "\r\n"
                                                  << ""
                                                  << "token";
        QTest::newRow("token file ends with a line feed") << ""
                                                          << "\n"
                                                          << "token";
        QTest::newRow("token file ends with CR LF") << ""
                                                    << "\r\n"
                                                    << "token";
        QTest::newRow("both end with blanks, tabs and line ends") << " \t\n\n"
                                                                  << "\r\n \t"
                                                                  << "token";
        QTest::newRow("blank before the key") << " LEAD"
                                              << ""
                                              << "key set aside";
        QTest::newRow("line break inside the token") << ""
                                                     << "\nINSIDE"
                                                     << "deleted";
    }
    void trailing_white_space_is_tolerated() {
        QFETCH(QString, key_suffix);
        QFETCH(QString, token_suffix);
        QFETCH(QString, outcome);
        const auto key = prepare("own", "matching");
        const auto token = read_file(token_file());
        // A suffix starting with "LEAD" or "INSIDE" moves its white space in front or into the
        // middle of the text instead.
        const auto placed = [](const std::string& text, const QString& suffix) {
            if (suffix.endsWith("LEAD")) return suffix.chopped(4).toStdString() + text;
            if (suffix.endsWith("INSIDE")) {
                return text.substr(0, 40) + suffix.chopped(6).toStdString() + text.substr(40);
            }
            return text + suffix.toStdString();
        };
        write_file(key_file(), placed(key, key_suffix));
        write_file(token_file(), placed(token, token_suffix));
        const auto key_on_disk = read_file(key_file());
        const auto token_on_disk = read_file(token_file());

        RefreshTokenService service;
        if (outcome == "key set aside") {
            QCOMPARE(service.load_token(), std::nullopt);
            QVERIFY(!fs::exists(token_file()));
            QVERIFY(fs::exists(key_file()) && read_file(key_file()) != key_on_disk);
            std::multiset<std::string> kept;
            for (const auto& name : names_in(data_dir())) {
                if (name.find(".damaged-") != std::string::npos ||
                    name.find(".unreadable-") != std::string::npos) {
                    kept.insert(read_file(data_dir() / name));
                }
            }
            QCOMPARE(kept, (std::multiset<std::string>{key_on_disk, token_on_disk}));
            return;
        }
        if (outcome == "deleted") {
            QCOMPARE(service.load_token(), std::nullopt);
            QVERIFY(!fs::exists(token_file()));
        } else {
            QCOMPARE(service.load_token(), std::optional<std::string>(TOKEN));
            QCOMPARE(read_file(token_file()), token_on_disk);  // loading rewrites nothing
            QCOMPARE(upload_requests(*_log), std::size_t(0));
            // The key is used as it is: a save keeps the file and encrypts with the same key.
            QVERIFY(service.save_token("next-" + TOKEN));
            QCOMPARE(fernet::decrypt(key, read_file(token_file())),
                     std::optional<std::string>("next-" + TOKEN));
        }
        QCOMPARE(read_file(key_file()), key_on_disk);
    }

    // A process killed during a save leaves its temporary file behind; the next start removes
    // such leftovers of our own, and only those: a young one may belong to a save going on
    // right now in another instance or process.
    void stale_temporary_files_are_removed_at_start_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");  // "file" | "directory" | "link"
        QTest::addColumn<int>("age_seconds");
        QTest::addColumn<bool>("removed");
        QTest::newRow("token save, an hour old") << ".velmora_refresh.token.tmp-Ab3xZ9"
                                                 << "file" << 3600 << true;
        QTest::newRow("key save, a day old") << ".velmora_token.key.tmp-000aaa"
                                             << "file" << 86400 << true;
        QTest::newRow("token save, just now") << ".velmora_refresh.token.tmp-Ab3xZ9"
                                              << "file" << 0 << false;
        QTest::newRow("token save, 30 seconds old") << ".velmora_refresh.token.tmp-Ab3xZ9"
                                                    << "file" << 30 << false;
        QTest::newRow("five-letter suffix is not ours") << ".velmora_refresh.token.tmp-Ab3xZ"
                                                        << "file" << 3600 << false;
        QTest::newRow("suffix with a dot is not ours") << ".velmora_refresh.token.tmp-Ab.xZ9"
                                                       << "file" << 3600 << false;
        QTest::newRow("without the leading dot") << "velmora_refresh.token.tmp-Ab3xZ9"
                                                 << "file" << 3600 << false;
        QTest::newRow("another file's temporary") << ".settings.json.tmp-Ab3xZ9"
                                                  << "file" << 3600 << false;
        QTest::newRow("a directory of that name") << ".velmora_refresh.token.tmp-Ab3xZ9"
                                                  << "directory" << 3600 << false;
        QTest::newRow("a link of that name") << ".velmora_refresh.token.tmp-Ab3xZ9"
                                             << "link" << 3600 << false;
    }
    void stale_temporary_files_are_removed_at_start() {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(int, age_seconds);
        QFETCH(bool, removed);
        prepare("own", "matching");
        const auto path = data_dir() / name.toStdString();
        const auto target = data_dir() / "target-of-the-link";
        if (kind == "file") write_file(path, "half a tok");
        if (kind == "directory") fs::create_directory(path);
        if (kind == "link") {
            write_file(target, "kept");
            fs::create_symlink(target, path);
            age_entry(target, age_seconds);
        }
        age_entry(path, age_seconds);

        RefreshTokenService service;
        QCOMPARE(!entry_type(path).has_value(), removed);
        if (kind == "link") QCOMPARE(read_file(target), std::string("kept"));
        QCOMPARE(service.load_token(), std::optional<std::string>(TOKEN));
        QCOMPARE(upload_requests(*_log), std::size_t(0));
    }

    // In a folder the user made read-only: a first save cannot create the key and fails as the
    // key set-up's file error; a load still reads both files, although a stale temporary file
    // cannot be removed; nothing is lost, and once the folder is writable again all works.
    void read_only_folder_data() {
        QTest::addColumn<QString>("present");  // "nothing" | "both files and a stale temporary"
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QStringList>("messages");
        QTest::newRow("first save")
            << "nothing"
            << "save" << false
            << QStringList{"Error loading or generating the encryption key in {key}",
                           "Failed to load or generate key. Fernet not initialized.",
                           "Encryption service (Fernet) could not be initialized. Cannot save "
                           "token."};
        QTest::newRow("load beside a stale temporary file")
            << "both files and a stale temporary"
            << "load" << true << QStringList{"Refresh token loaded and decrypted from {token}"};
    }
    void read_only_folder() {
        QFETCH(QString, present);
        QFETCH(QString, operation);
        QFETCH(bool, succeeds);
        QFETCH(QStringList, messages);
        fs::create_directories(data_dir());
        const auto stale = data_dir() / ".velmora_refresh.token.tmp-Qw3rty";
        if (present != "nothing") {
            prepare("own", "matching");
            write_file(stale, "half");
            age_entry(stale, 3600);
        }
        const auto before = names_in(data_dir());
        fs::permissions(data_dir(), fs::perms::owner_read | fs::perms::owner_exec);
        // In a child that permissions bind also when the tests run as the superuser.
        const auto child = run_in_child(
            [save = operation == "save"] {
                RefreshTokenService service;
                return int(save ? service.save_token(TOKEN)
                                : service.load_token() == std::optional<std::string>(TOKEN));
            },
            {.without_permission_override = true});
        fs::permissions(data_dir(), fs::perms::owner_all);
        QCOMPARE(child.code, int(succeeds));
        for (const auto& m : messages) {
            QVERIFY2(_log->has_message(with_paths(m)), qPrintable(m));
        }
        QCOMPARE(names_in(data_dir()), before);
        RefreshTokenService writable_again;
        if (present == "nothing") QVERIFY(writable_again.save_token(TOKEN));
        QCOMPARE(writable_again.load_token(), std::optional<std::string>(TOKEN));
    }

    // What is saved can always be loaded again: a token whose encrypted form would exceed the
    // largest token file a load accepts is refused, and the previous token stays.
    void token_too_long_to_load_again_is_not_saved() {
        RefreshTokenService service;
        QVERIFY(service.save_token(TOKEN));
        QVERIFY(service.save_token(std::string(40 * 1024, 'k')));  // a generous limit
        QVERIFY(service.save_token(TOKEN));
        QVERIFY(!service.save_token(std::string(60 * 1024, 'k')));
        QVERIFY(_log->has_message(with_paths("Error saving the refresh token to {token}")));
        QCOMPARE(service.load_token(), std::optional<std::string>(TOKEN));
    }

    void files_are_private_under_any_umask_data() {
        QTest::addColumn<int>("mask");
        QTest::newRow("usual 022") << 022;
        QTest::newRow("permissive 000") << 0;
        QTest::newRow("strict 077") << 077;
        QTest::newRow("odd 0277 (no owner write)") << 0277;
    }
    void files_are_private_under_any_umask() {
        QFETCH(int, mask);
        RefreshTokenService service;  // creates the directory under the usual mask
        const mode_t previous = ::umask(mode_t(mask));
        const bool saved = service.save_token(TOKEN);
        const bool saved_again = service.save_token(TOKEN + "2");  // replacing, not creating
        ::umask(previous);
        QVERIFY(saved && saved_again);
        QCOMPARE(mode_of(key_file()), 0600u);
        QCOMPARE(mode_of(token_file()), 0600u);
    }

    // A reader that opened the token file before a save still reads the whole previous token:
    // the new content arrives as a new file under the old name, never written over the old one.
    void save_replaces_the_file_as_a_whole() {
        RefreshTokenService service;
        QVERIFY(service.save_token("first-" + TOKEN));
        std::ifstream old_reader(token_file(), std::ios::binary);
        QVERIFY(service.save_token("second-" + TOKEN));
        const std::string old_content(std::istreambuf_iterator<char>(old_reader), {});
        const auto key = read_file(key_file());
        QCOMPARE(fernet::decrypt(key, old_content), std::optional<std::string>("first-" + TOKEN));
        QCOMPARE(fernet::decrypt(key, read_file(token_file())),
                 std::optional<std::string>("second-" + TOKEN));
        QCOMPARE(names_in(data_dir()),
                 (std::set<std::string>{"velmora_token.key", "velmora_refresh.token"}));
    }

    void leftover_temporary_files_do_not_matter() {
        fs::create_directories(data_dir());
        write_file(data_dir() / ".velmora_refresh.token.tmp-AAAAAA", "half a tok");
        write_file(data_dir() / ".velmora_token.key.tmp-BBBBBB", "");
        RefreshTokenService service;
        QVERIFY(service.save_token(TOKEN));
        QCOMPARE(RefreshTokenService().load_token(), std::optional<std::string>(TOKEN));
        QCOMPARE(read_file(data_dir() / ".velmora_refresh.token.tmp-AAAAAA"), "half a tok");
    }

    // A save that fails half-way leaves the previous token readable and no temporary file.
    void failed_write_keeps_the_previous_token_data() {
        QTest::addColumn<QString>("failure");
        QTest::newRow("file size limit reached mid-write") << "size limit";
        QTest::newRow("directory not writable") << "read-only directory";
    }
    void failed_write_keeps_the_previous_token() {
        QFETCH(QString, failure);
        RefreshTokenService service;
        QVERIFY(service.save_token(TOKEN));
        const auto before = names_in(data_dir());
        bool saved = true;
        if (failure == "size limit") {
            // The token is far larger than the limit (and still short enough to be stored);
            // the log file stays well below it.
            rlimit old_limit{};
            QVERIFY(::getrlimit(RLIMIT_FSIZE, &old_limit) == 0);
            rlimit limit = old_limit;
            limit.rlim_cur = 16 * 1024;
            const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
            QVERIFY(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
            saved = service.save_token(std::string(40 * 1024, 'L'));
            ::setrlimit(RLIMIT_FSIZE, &old_limit);
            ::signal(SIGXFSZ, old_handler);
        } else {
            fs::permissions(data_dir(), fs::perms::owner_read | fs::perms::owner_exec);
            // In a child that permissions bind also when the tests run as the superuser.
            const auto child =
                run_in_child([&service] { return int(service.save_token("replacement")); },
                             {.without_permission_override = true});
            fs::permissions(data_dir(), fs::perms::owner_all);
            QVERIFY(child.code == 0 || child.code == 1);
            saved = child.code == 1;
        }
        QVERIFY(!saved);
        QVERIFY(_log->has_message(with_paths("Error saving the refresh token to {token}")));
        QCOMPARE(upload_requests(*_log), std::size_t(1));
        QCOMPARE(names_in(data_dir()), before);
        QCOMPARE(RefreshTokenService().load_token(), std::optional<std::string>(TOKEN));
    }

    // The key is generated once and then kept for good by every instance and operation.
    void key_is_kept_for_good_and_files_are_shared() {
        RefreshTokenService core;
        RefreshTokenService api_client;
        QVERIFY(core.save_token("one"));
        const auto key = read_file(key_file());
        QCOMPARE(api_client.load_token(), std::optional<std::string>("one"));
        QVERIFY(api_client.save_token("two"));  // a rotation by the other instance
        QCOMPARE(core.load_token(), std::optional<std::string>("two"));
        QVERIFY(core.delete_token());
        QCOMPARE(api_client.load_token(), std::nullopt);
        QVERIFY(RefreshTokenService().save_token("three"));
        QCOMPARE(read_file(key_file()), key);
        QCOMPARE(_log->count("Generated and saved new encryption key"), std::size_t(1));
    }

    // Instances that start on a fresh machine at the same moment end up with one key, so the
    // token that lands last can always be read.
    void simultaneous_first_use_agrees_on_one_key() {
        for (int round = 0; round < 20; ++round) {
            fs::remove_all(data_dir());
            std::vector<std::unique_ptr<RefreshTokenService>> services;
            for (int i = 0; i < 4; ++i) services.push_back(std::make_unique<RefreshTokenService>());
            std::atomic<int> ready{0};
            std::atomic<int> saved{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < 4; ++i) {
                threads.emplace_back([&, i] {
                    ++ready;
                    while (ready.load() < 4) {
                    }
                    if (services[std::size_t(i)]->save_token("token-" + std::to_string(i))) ++saved;
                });
            }
            for (auto& t : threads) t.join();
            QCOMPARE(saved.load(), 4);
            const auto loaded = RefreshTokenService().load_token();
            QVERIFY2(loaded.has_value(), qPrintable(QString("round %1").arg(round)));
            QVERIFY(loaded->rfind("token-", 0) == 0);
        }
    }

    // Through every path that logs, neither the token, the key nor the encrypted token is
    // written to the log.
    void secrets_never_reach_the_log() {
        std::set<std::string> secrets{TOKEN};
        {
            RefreshTokenService service;
            QVERIFY(service.save_token(TOKEN));
            secrets.insert(read_file(key_file()));
            secrets.insert(read_file(token_file()));
            QCOMPARE(service.load_token(), std::optional<std::string>(TOKEN));
            QVERIFY(!service.save_token(TOKEN + "\xff"));  // refused token
        }
        // A token made with another key is rejected and deleted.
        const auto foreign = fernet::encrypt(fernet::generate_key(), TOKEN);
        secrets.insert(foreign);
        write_file(token_file(), foreign);
        QCOMPARE(RefreshTokenService().load_token(), std::nullopt);
        // A plaintext that is not UTF-8 but contains the token.
        write_file(token_file(), fernet::encrypt(read_file(key_file()), TOKEN + "\xff"));
        QCOMPARE(RefreshTokenService().load_token(), std::nullopt);
        // A damaged key that still looks like one, with a token: both are set aside and
        // reported, and the token is stored with a new key.
        const std::string bad_key = "Zm9vYmFyLXNlY3JldC1rZXktbWF0ZXJpYWwtISE=";
        secrets.insert(bad_key);
        write_file(key_file(), bad_key);
        write_file(token_file(), foreign);
        {
            RefreshTokenService service;
            QVERIFY(service.save_token(TOKEN));
            secrets.insert(read_file(key_file()));
            secrets.insert(read_file(token_file()));
        }

        const auto log = _log->text();
        QVERIFY(log.find("Refresh token encrypted and saved") != std::string::npos);
        QVERIFY(log.find(" cannot be used (") != std::string::npos);
        for (const auto& secret : secrets) {
            QVERIFY(!secret.empty());
            QVERIFY2(log.find(secret) == std::string::npos, "a secret reached the log");
            // Parts of it are just as bad.
            QVERIFY2(log.find(secret.substr(0, 16)) == std::string::npos,
                     "part of a secret reached the log");
        }
    }
};

QTEST_GUILESS_MAIN(RefreshTokenServiceTest)
#include "test_refresh_token_service.moc"
