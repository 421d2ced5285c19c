// The local cloud's SQLite store: account names (trimming, limits, uniqueness in any letter case),
// refresh tokens kept only as hashes, settings, the update feed with its "*" entry, uploads, what
// survives reopening, schema migration and use from many threads at once.

#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <QTemporaryDir>
#include <QtTest>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "localcloud/store.h"

using velmora::localcloud::Account;
using velmora::localcloud::Store;
using velmora::localcloud::StoreError;
using velmora::localcloud::Upload;
namespace fs = std::filesystem;

Q_DECLARE_METATYPE(std::string)

namespace {

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything SQLite has on disk for a database: the main file and its write-ahead log.
std::string database_bytes(const fs::path& path) {
    return file_bytes(path) + file_bytes(path.string() + "-wal");
}

unsigned permissions_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("no file " + path.string());
    return st.st_mode & 07777;
}

std::string sha256_hex(const std::string& text) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

bool is_lower_hex(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Runs SQL on a database file directly, as an older program (or an attacker with the file) would.
void run_sql(const fs::path& path, const char* sql) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open(path.c_str(), &db);
    char* error = nullptr;
    const bool ok = rc == SQLITE_OK && sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK;
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (!ok) throw std::runtime_error("test SQL failed: " + message);
}

int stored_schema_version(const fs::path& path) {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    int version = -1;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT version FROM schema_version", -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        version = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return version;
}

// The first schema as the first version of the program wrote it.
constexpr const char* SCHEMA_V1 = R"sql(
CREATE TABLE schema_version (id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT NULL);
INSERT INTO schema_version (id, version) VALUES (1, 1);
CREATE TABLE accounts (
    user_id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    name_key TEXT NOT NULL UNIQUE,
    admitted INTEGER NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE refresh_tokens (
    token_sha256 TEXT PRIMARY KEY NOT NULL,
    user_id TEXT NOT NULL REFERENCES accounts(user_id) ON DELETE CASCADE,
    created_at INTEGER NOT NULL
);
CREATE TABLE settings (
    user_id TEXT PRIMARY KEY NOT NULL REFERENCES accounts(user_id) ON DELETE CASCADE,
    json TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
INSERT INTO accounts VALUES ('0123456789abcdef0123456789abcdef', 'Old Timer', 'old timer', 0, 1600000000);
INSERT INTO settings VALUES ('0123456789abcdef0123456789abcdef', '{"language":"de"}', 1600000000);
)sql";

}  // namespace

class StoreTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    fs::path database() const { return fs::path(_dir->path().toStdString()) / "db" / "cloud.db"; }

  private slots:
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
    }

    void account_names_data() {
        QTest::addColumn<std::string>("name");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<std::string>("stored");
        QTest::newRow("plain") << std::string("Alice") << true << std::string("Alice");
        QTest::newRow("trimmed") << std::string(" \t Alice Smith \n") << true
                                 << std::string("Alice Smith");
        QTest::newRow("composed form")
            << std::string("Rene\xcc\x81") << true << std::string("Ren\xc3\xa9");
        QTest::newRow("64 characters") << std::string(64, 'x') << true << std::string(64, 'x');
        std::string accented;
        for (int i = 0; i < 64; ++i) accented += "\xc3\xa9";  // 128 bytes, 64 characters
        QTest::newRow("64 two-byte characters") << accented << true << accented;
        QTest::newRow("65 characters") << std::string(65, 'x') << false << std::string();
        QTest::newRow("empty") << std::string() << false << std::string();
        QTest::newRow("only white space") << std::string(" \t\n ") << false << std::string();
        QTest::newRow("tab inside") << std::string("a\tb") << false << std::string();
        QTest::newRow("line break inside") << std::string("a\nb") << false << std::string();
        QTest::newRow("delete character") << std::string("a\x7f") << false << std::string();
        QTest::newRow("line separator") << std::string("a\xe2\x80\xa8z") << false << std::string();
        QTest::newRow("not UTF-8") << std::string("a\xff") << false << std::string();
    }
    void account_names() {
        QFETCH(std::string, name);
        QFETCH(bool, valid);
        QFETCH(std::string, stored);
        Store store(database());
        if (!valid) {
            QVERIFY_THROWS_EXCEPTION(StoreError, store.create_account(name));
            QVERIFY(store.accounts().empty());
            return;
        }
        const auto created = store.create_account(name);
        QCOMPARE(created.name, stored);
        QCOMPARE(created.user_id.size(), std::size_t{32});
        QVERIFY(is_lower_hex(created.user_id));
        QVERIFY(created.admitted);
        QVERIFY(created.created_at > 1600000000);
        const auto found = store.account(created.user_id);
        QVERIFY(found);
        QCOMPARE(found->name, stored);
        QCOMPARE(found->created_at, created.created_at);
        const auto by_name = store.account_by_name(name);
        QVERIFY(by_name);
        QCOMPARE(by_name->user_id, created.user_id);
    }

    void duplicate_names_data() {
        QTest::addColumn<std::string>("first");
        QTest::addColumn<std::string>("second");
        QTest::addColumn<bool>("duplicate");
        QTest::newRow("same") << std::string("Alice") << std::string("Alice") << true;
        QTest::newRow("other case") << std::string("Alice") << std::string("aLICE") << true;
        QTest::newRow("padded") << std::string("Alice") << std::string("  alice ") << true;
        QTest::newRow("accented capital")
            << std::string("\xc3\x89mile") << std::string("\xc3\xa9MILE") << true;
        QTest::newRow("decomposed")
            << std::string("\xc3\xa9mile") << std::string("E\xcc\x81mile") << true;
        QTest::newRow("sharp s folds to ss") << std::string(
                                                    "Stra\xc3\x9f"
                                                    "e")
                                             << std::string("STRASSE") << true;
        QTest::newRow("different") << std::string("Alice") << std::string("Alicia") << false;
        QTest::newRow("inner space counts")
            << std::string("Al ice") << std::string("Alice") << false;
    }
    void duplicate_names() {
        QFETCH(std::string, first);
        QFETCH(std::string, second);
        QFETCH(bool, duplicate);
        Store store(database());
        const auto original = store.create_account(first);
        if (duplicate) {
            try {
                store.create_account(second);
                QFAIL("a second account with the same name was created");
            } catch (const StoreError& e) {
                QCOMPARE(std::string(e.what()), std::string("an account with this name exists"));
            }
            QCOMPARE(store.accounts().size(), std::size_t{1});
            const auto found = store.account_by_name(second);
            QVERIFY(found);
            QCOMPARE(found->user_id, original.user_id);
        } else {
            const auto other = store.create_account(second);
            QVERIFY(other.user_id != original.user_id);
            QCOMPARE(store.accounts().size(), std::size_t{2});
        }
    }

    void accounts_are_listed_by_name_and_admission_changes() {
        Store store(database());
        const auto bob = store.create_account("bob");
        const auto alice = store.create_account("Alice");
        const auto carol = store.create_account("carol");
        const auto listed = store.accounts();
        QCOMPARE(listed.size(), std::size_t{3});
        QCOMPARE(listed[0].user_id, alice.user_id);
        QCOMPARE(listed[1].user_id, bob.user_id);
        QCOMPARE(listed[2].user_id, carol.user_id);

        store.set_admitted(bob.user_id, false);
        QVERIFY(!store.account(bob.user_id)->admitted);
        QVERIFY(store.account(alice.user_id)->admitted);
        store.set_admitted(bob.user_id, true);
        QVERIFY(store.account(bob.user_id)->admitted);
        QVERIFY_THROWS_EXCEPTION(StoreError, store.set_admitted("no-such-user", false));
        QVERIFY(!store.account("no-such-user"));
        QVERIFY(!store.account_by_name("dave"));
    }

    void refresh_tokens_are_stored_only_as_hashes() {
        Store store(database());
        const auto alice = store.create_account("Alice");
        const auto bob = store.create_account("Bob");
        const auto first = store.issue_refresh_token(alice.user_id);
        const auto second = store.issue_refresh_token(alice.user_id);
        const auto bobs = store.issue_refresh_token(bob.user_id);

        // 32 bytes in base64url without padding.
        QCOMPARE(first.size(), std::size_t{43});
        QVERIFY(std::all_of(first.begin(), first.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        }));
        QVERIFY(first != second);
        QCOMPARE(store.user_for_refresh_token(first), std::optional<std::string>(alice.user_id));
        QCOMPARE(store.user_for_refresh_token(second), std::optional<std::string>(alice.user_id));
        QCOMPARE(store.user_for_refresh_token(bobs), std::optional<std::string>(bob.user_id));

        const auto on_disk = database_bytes(database());
        for (const auto& token : {first, second, bobs}) {
            QVERIFY(on_disk.find(token) == std::string::npos);
            QVERIFY(on_disk.find(sha256_hex(token)) != std::string::npos);
        }

        store.revoke_refresh_token(first);
        QVERIFY(!store.user_for_refresh_token(first));
        QCOMPARE(store.user_for_refresh_token(second), std::optional<std::string>(alice.user_id));
        store.revoke_refresh_token(first);  // twice is no error
        store.revoke_refresh_token("never issued");

        QVERIFY(!store.user_for_refresh_token(""));
        QVERIFY(!store.user_for_refresh_token(first.substr(0, 42)));
        QVERIFY(!store.user_for_refresh_token(std::string(513, 'A')));
        QVERIFY_THROWS_EXCEPTION(StoreError, store.issue_refresh_token("no-such-user"));
    }

    void settings_round_trip() {
        Store store(database());
        const auto alice = store.create_account("Alice");
        const auto bob = store.create_account("Bob");
        QVERIFY(!store.settings_json(alice.user_id));

        const std::string first = R"({"language": "en", "tolerance": 2})";
        store.save_settings_json(alice.user_id, first);
        QCOMPARE(store.settings_json(alice.user_id), std::optional<std::string>(first));
        QVERIFY(!store.settings_json(bob.user_id));

        const std::string second = R"({"language":"fr"})";
        store.save_settings_json(alice.user_id, second);
        QCOMPARE(store.settings_json(alice.user_id), std::optional<std::string>(second));

        QVERIFY_THROWS_EXCEPTION(StoreError, store.save_settings_json(alice.user_id, "[1, 2]"));
        QVERIFY_THROWS_EXCEPTION(StoreError, store.save_settings_json(alice.user_id, "{\"a\":"));
        QVERIFY_THROWS_EXCEPTION(
            StoreError,
            store.save_settings_json(alice.user_id, "{\"a\":\"" + std::string(70000, 'x') + "\"}"));
        QVERIFY_THROWS_EXCEPTION(StoreError, store.save_settings_json("no-such-user", "{}"));
        QCOMPARE(store.settings_json(alice.user_id), std::optional<std::string>(second));
    }

    void update_info_falls_back_to_the_star_entry() {
        Store store(database());
        QVERIFY(!store.update_info_json("linux-x86_64"));
        store.replace_update_info({{"linux-x86_64", R"({"version":"2.0"})"},
                                   {"*", R"({"version":"1.5"})"},
                                   {"macos-arm64", R"({"version":"2.1"})"}});
        QCOMPARE(store.update_info_json("linux-x86_64"),
                 std::optional<std::string>(R"({"version":"2.0"})"));
        QCOMPARE(store.update_info_json("macos-arm64"),
                 std::optional<std::string>(R"({"version":"2.1"})"));
        QCOMPARE(store.update_info_json("windows"),
                 std::optional<std::string>(R"({"version":"1.5"})"));
        QCOMPARE(store.update_info_json("LINUX-X86_64"),
                 std::optional<std::string>(R"({"version":"1.5"})"));

        // A replacement drops every entry it does not name, the "*" entry too.
        store.replace_update_info({{"linux-x86_64", R"({"version":"3.0"})"}});
        QCOMPARE(store.update_info_json("linux-x86_64"),
                 std::optional<std::string>(R"({"version":"3.0"})"));
        QVERIFY(!store.update_info_json("macos-arm64"));

        // A feed with a broken entry changes nothing.
        QVERIFY_THROWS_EXCEPTION(
            StoreError, store.replace_update_info({{"*", "{}"}, {"linux-x86_64", "{oops"}}));
        QCOMPARE(store.update_info_json("linux-x86_64"),
                 std::optional<std::string>(R"({"version":"3.0"})"));
        QVERIFY(!store.update_info_json("other"));

        store.replace_update_info({});
        QVERIFY(!store.update_info_json("linux-x86_64"));
    }

    void uploads_are_listed_in_order() {
        Store store(database());
        QVERIFY(store.uploads().empty());
        const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        store.record_upload({"logs", "user/app.log", 1234, "/data/logs/1", 1700000000});
        store.record_upload({"logs", "user/app.log.1", 0, "/data/logs/2", 0});
        const auto uploads = store.uploads();
        QCOMPARE(uploads.size(), std::size_t{2});
        QCOMPARE(uploads[0].bucket, std::string("logs"));
        QCOMPARE(uploads[0].object_name, std::string("user/app.log"));
        QCOMPARE(uploads[0].size, std::int64_t{1234});
        QCOMPARE(uploads[0].stored_path, std::string("/data/logs/1"));
        QCOMPARE(uploads[0].uploaded_at, std::int64_t{1700000000});
        QCOMPARE(uploads[1].object_name, std::string("user/app.log.1"));
        QVERIFY(uploads[1].uploaded_at >= before);  // stamped when recorded
    }

    void reopening_keeps_everything() {
        std::string user_id;
        std::string token;
        {
            Store store(database());
            user_id = store.create_account("Alice").user_id;
            store.set_admitted(user_id, false);
            token = store.issue_refresh_token(user_id);
            store.save_settings_json(user_id, R"({"language":"en"})");
            store.replace_update_info({{"*", R"({"version":"1.0"})"}});
            store.record_upload({"logs", "a.log", 10, "/x/a.log", 1700000000});
            // The write-ahead log and its index exist while the database is open.
            for (const char* name : {"cloud.db", "cloud.db-wal", "cloud.db-shm"}) {
                QCOMPARE(permissions_of(database().parent_path() / name), 0600u);
            }
        }

        Store store(database());
        QCOMPARE(store.schema_version(), Store::latest_schema_version());
        const auto account = store.account_by_name("alice");
        QVERIFY(account);
        QCOMPARE(account->user_id, user_id);
        QVERIFY(!account->admitted);
        QCOMPARE(store.user_for_refresh_token(token), std::optional<std::string>(user_id));
        QCOMPARE(store.settings_json(user_id), std::optional<std::string>(R"({"language":"en"})"));
        QCOMPARE(store.update_info_json("any"), std::optional<std::string>(R"({"version":"1.0"})"));
        QCOMPARE(store.uploads().size(), std::size_t{1});
        QCOMPARE(store.uploads()[0].stored_path, std::string("/x/a.log"));
    }

    void an_existing_file_is_made_private() {
        fs::create_directories(database().parent_path());
        { std::ofstream(database()) << ""; }
        fs::permissions(database(), fs::perms::all);
        Store store(database());
        QCOMPARE(permissions_of(database()), 0600u);
        QCOMPARE(store.schema_version(), Store::latest_schema_version());
    }

    void a_new_database_has_the_latest_schema() {
        Store store(database());
        QVERIFY(Store::latest_schema_version() >= 1);
        QCOMPARE(store.schema_version(), Store::latest_schema_version());
    }

    void an_older_schema_is_migrated_keeping_its_data() {
        fs::create_directories(database().parent_path());
        run_sql(database(), SCHEMA_V1);
        const std::string token = "an-old-refresh-token";
        const std::string insert_token = "INSERT INTO refresh_tokens VALUES ('" +
                                         sha256_hex(token) +
                                         "', '0123456789abcdef0123456789abcdef', 1600000000);";
        run_sql(database(), insert_token.c_str());

        Store store(database());
        QCOMPARE(store.schema_version(), Store::latest_schema_version());
        const auto account = store.account_by_name("OLD TIMER");
        QVERIFY(account);
        QCOMPARE(account->name, std::string("Old Timer"));
        QVERIFY(!account->admitted);
        QCOMPARE(account->created_at, std::int64_t{1600000000});
        QCOMPARE(store.user_for_refresh_token(token),
                 std::optional<std::string>("0123456789abcdef0123456789abcdef"));
        QCOMPARE(store.settings_json(account->user_id),
                 std::optional<std::string>(R"({"language":"de"})"));
        // What the later steps added works.
        store.replace_update_info({{"*", "{}"}});
        QCOMPARE(store.update_info_json("x"), std::optional<std::string>("{}"));
        store.record_upload({"logs", "a.log", 1, "/a", 1});
        QCOMPARE(store.uploads().size(), std::size_t{1});
    }

    void a_newer_schema_is_refused_untouched() {
        { Store store(database()); }
        run_sql(database(), "UPDATE schema_version SET version = 999");
        QVERIFY_THROWS_EXCEPTION(StoreError, Store{database()});
        QCOMPARE(stored_schema_version(database()), 999);
    }

    void an_unusable_path_throws() {
        fs::create_directories(database());  // a folder where the file should be
        QVERIFY_THROWS_EXCEPTION(StoreError, Store{database()});
        const auto not_a_database = database().parent_path() / "text.db";
        { std::ofstream(not_a_database) << "this is not an SQLite database, just some text\n"; }
        QVERIFY_THROWS_EXCEPTION(StoreError, Store{not_a_database});
    }

    void concurrent_use_from_many_threads() {
        Store store(database());
        store.replace_update_info({{"*", R"({"version":"1.0"})"}});
        constexpr int THREADS = 6;
        constexpr int ROUNDS = 40;
        std::mutex failures_mutex;
        std::vector<std::string> failures;
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                try {
                    for (int i = 0; i < ROUNDS; ++i) {
                        const auto name = "user " + std::to_string(t) + "-" + std::to_string(i);
                        const auto account = store.create_account(name);
                        const auto token = store.issue_refresh_token(account.user_id);
                        if (store.user_for_refresh_token(token) != account.user_id) {
                            throw std::runtime_error("token of " + name + " not found");
                        }
                        store.save_settings_json(account.user_id,
                                                 "{\"n\":" + std::to_string(i) + "}");
                        if (!store.update_info_json("linux")) {
                            throw std::runtime_error("update information missing");
                        }
                        store.record_upload({"logs", name, i, "/x", 1});
                        if (i % 2 == 0) store.revoke_refresh_token(token);
                        store.accounts();
                    }
                } catch (const std::exception& e) {
                    std::lock_guard lock(failures_mutex);
                    failures.emplace_back(e.what());
                }
            });
        }
        for (auto& thread : threads) thread.join();
        for (const auto& failure : failures) qWarning("%s", failure.c_str());
        QVERIFY(failures.empty());
        const auto accounts = store.accounts();
        QCOMPARE(accounts.size(), std::size_t{THREADS * ROUNDS});
        std::set<std::string> ids;
        for (const auto& account : accounts) ids.insert(account.user_id);
        QCOMPARE(ids.size(), accounts.size());
        QCOMPARE(store.uploads().size(), std::size_t{THREADS * ROUNDS});
    }
};

QTEST_GUILESS_MAIN(StoreTest)
#include "test_localcloud_store.moc"
