#include "localcloud/store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QList>
#include <QString>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "base/json_limits.h"
#include "base/text_codec.h"

namespace velmora::localcloud {
namespace {

namespace fs = std::filesystem;

// How long a statement waits for another process's write lock before it fails.
constexpr int BUSY_TIMEOUT_MS = 5000;

// Each entry brings the schema from its index to the next version, in one transaction. Entries
// are only ever appended: a database on disk may be at any earlier version.
constexpr std::array<const char*, 2> MIGRATIONS = {
    // 1: accounts, the hashes of their refresh tokens, their settings. name_key is the name
    // normalised and case-folded, so uniqueness and look-ups ignore letter case in any script.
    R"sql(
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
)sql",
    // 2: the update feed and the log bucket's uploads; tokens found by user for revocation.
    R"sql(
CREATE INDEX refresh_tokens_by_user ON refresh_tokens(user_id);
CREATE TABLE update_info (
    system_identifier TEXT PRIMARY KEY NOT NULL,
    json TEXT NOT NULL
);
CREATE TABLE uploads (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    bucket TEXT NOT NULL,
    object_name TEXT NOT NULL,
    size INTEGER NOT NULL,
    stored_path TEXT NOT NULL,
    uploaded_at INTEGER NOT NULL
);
)sql",
};

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

[[noreturn]] void throw_sqlite_error(sqlite3* db, const std::string& operation) {
    throw StoreError(operation + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

// Secret bytes (a refresh token's) wiped before their memory is freed.
struct Wiped {
    std::string bytes;
    Wiped() = default;
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string random_bytes(std::size_t count, const char* purpose) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw StoreError(std::string("cannot draw random bytes for ") + purpose);
    }
    return bytes;
}

std::string hex(std::string_view bytes) {
    constexpr std::string_view DIGITS = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 0x0f];
    }
    return text;
}

std::string sha256_hex(std::string_view text) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw StoreError("cannot hash a refresh token");
    }
    return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// An account name as stored, and the key that makes names unique regardless of letter case.
struct Name {
    std::string text;
    std::string key;
};

// The name trimmed and in composed form, or the reason it is refused.
std::optional<Name> checked_name(const std::string& raw, std::string& reason) {
    if (!base::is_valid_utf8(raw)) {
        reason = "an account name must be UTF-8 text";
        return std::nullopt;
    }
    const QString name =
        QString::fromStdString(raw).trimmed().normalized(QString::NormalizationForm_C);
    const auto characters = name.toUcs4();
    if (characters.isEmpty() ||
        static_cast<std::size_t>(characters.size()) > Store::MAX_NAME_CHARS) {
        reason = "an account name must have 1 to " + std::to_string(Store::MAX_NAME_CHARS) +
                 " characters";
        return std::nullopt;
    }
    for (const char32_t c : characters) {
        const auto category = QChar::category(c);
        if (category == QChar::Other_Control || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph) {
            reason = "an account name must not contain control characters or line breaks";
            return std::nullopt;
        }
    }
    // Upper case first: it maps in full ("ß" to "SS"), where case folding in Qt maps one
    // character to one.
    return Name{
        name.toStdString(),
        name.toUpper().toCaseFolded().normalized(QString::NormalizationForm_C).toStdString()};
}

class Statement {
  public:
    Statement(sqlite3* db, const char* sql, std::string operation)
        : _db(db), _operation(std::move(operation)) {
        if (sqlite3_prepare_v2(db, sql, -1, &_statement, nullptr) != SQLITE_OK) {
            throw_sqlite_error(db, _operation);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(_statement); }

    // Parameters are numbered from 1, as in SQL's ?1.
    Statement& bind(int index, std::string_view text) {
        check(sqlite3_bind_text64(_statement, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                  SQLITE_UTF8));
        return *this;
    }
    Statement& bind(int index, std::int64_t value) {
        check(sqlite3_bind_int64(_statement, index, value));
        return *this;
    }

    // True while there is a row to read.
    bool step() {
        const int rc = sqlite3_step(_statement);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw_sqlite_error(_db, _operation);
    }
    void run() {
        while (step()) {
        }
    }

    std::string text(int column) const {
        const auto* data = sqlite3_column_text(_statement, column);
        const auto size = sqlite3_column_bytes(_statement, column);
        return data == nullptr ? std::string()
                               : std::string(reinterpret_cast<const char*>(data),
                                             static_cast<std::size_t>(size));
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(_statement, column); }

  private:
    void check(int rc) const {
        if (rc != SQLITE_OK) throw_sqlite_error(_db, _operation);
    }

    sqlite3* _db;
    std::string _operation;
    sqlite3_stmt* _statement = nullptr;
};

// Statements without values (schema and transaction control) only.
void execute(sqlite3* db, const char* sql, const std::string& operation) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw_sqlite_error(db, operation);
    }
}

// BEGIN IMMEDIATE takes the write lock at once, so two writers never deadlock half-way; the
// transaction rolls back unless committed.
class Transaction {
  public:
    Transaction(sqlite3* db, std::string operation) : _db(db), _operation(std::move(operation)) {
        execute(_db, "BEGIN IMMEDIATE", _operation);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        if (!_committed) sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        execute(_db, "COMMIT", _operation);
        _committed = true;
    }

  private:
    sqlite3* _db;
    std::string _operation;
    bool _committed = false;
};

// Creates the file readable by the user alone before SQLite opens it (SQLite would create it
// with the umask's mode; its -wal and -shm files take the database's mode).
void prepare_database_file(const fs::path& path) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw StoreError("cannot open the database file " + path.string() + ": " +
                         std::strerror(errno));
    }
    const int rc = ::fchmod(fd, S_IRUSR | S_IWUSR);
    const int error = errno;
    ::close(fd);
    if (rc != 0) {
        throw StoreError("cannot make the database file " + path.string() +
                         " private: " + std::strerror(error));
    }
}

std::optional<Account> read_account(Statement& statement) {
    if (!statement.step()) return std::nullopt;
    return Account{statement.text(0), statement.text(1), statement.integer(2) != 0,
                   statement.integer(3)};
}

bool account_exists(sqlite3* db, const std::string& user_id, const std::string& operation) {
    Statement statement(db, "SELECT 1 FROM accounts WHERE user_id = ?1", operation);
    statement.bind(1, user_id);
    return statement.step();
}

int read_schema_version(sqlite3* db) {
    Statement statement(db, "SELECT version FROM schema_version WHERE id = 1",
                        "read the schema version");
    return statement.step() ? static_cast<int>(statement.integer(0)) : 0;
}

void migrate(sqlite3* db) {
    execute(db,
            "CREATE TABLE IF NOT EXISTS schema_version ("
            "id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT NULL)",
            "create the schema version table");
    for (;;) {
        // Read and step under the write lock: another process may be migrating the same file.
        Transaction transaction(db, "migrate the schema");
        const int version = read_schema_version(db);
        const int latest = Store::latest_schema_version();
        if (version > latest || version < 0) {
            throw StoreError("the database has schema version " + std::to_string(version) +
                             ", which this program (version " + std::to_string(latest) +
                             ") does not know");
        }
        if (version == latest) {
            transaction.commit();
            return;
        }
        const std::string step = "migrate the schema to version " + std::to_string(version + 1);
        execute(db, MIGRATIONS.at(static_cast<std::size_t>(version)), step);
        Statement update(db,
                         "INSERT INTO schema_version (id, version) VALUES (1, ?1) "
                         "ON CONFLICT (id) DO UPDATE SET version = excluded.version",
                         step);
        update.bind(1, std::int64_t{version} + 1).run();
        transaction.commit();
    }
}

}  // namespace

struct Store::Connection {
    sqlite3* db = nullptr;
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { sqlite3_close_v2(db); }
};

Store::Store(const fs::path& database_file) : _db(std::make_unique<Connection>()) {
    prepare_database_file(database_file);
    const std::string opening = "open the database " + database_file.string();
    // Our own mutex serialises every use of the connection, so SQLite's is not needed.
    if (sqlite3_open_v2(database_file.c_str(), &_db->db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        throw_sqlite_error(_db->db, opening);
    }
    sqlite3* db = _db->db;
    sqlite3_extended_result_codes(db, 1);
    if (sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS) != SQLITE_OK) throw_sqlite_error(db, opening);
    {
        Statement wal(db, "PRAGMA journal_mode = WAL", "switch the database to WAL");
        if (!wal.step() || wal.text(0) != "wal") {
            throw StoreError("switch the database to WAL: the journal mode stayed " + wal.text(0));
        }
    }
    // WAL keeps the database consistent at NORMAL; only the last commits may be lost on power loss.
    execute(db, "PRAGMA synchronous = NORMAL", "set the database's synchronous mode");
    execute(db, "PRAGMA foreign_keys = ON", "enable foreign keys");
    migrate(db);
}

Store::~Store() = default;

int Store::latest_schema_version() {
    return static_cast<int>(MIGRATIONS.size());
}

int Store::schema_version() const {
    std::lock_guard lock(_mutex);
    return read_schema_version(_db->db);
}

Account Store::create_account(const std::string& name) {
    std::string reason;
    const auto checked = checked_name(name, reason);
    if (!checked) throw StoreError(reason);
    std::lock_guard lock(_mutex);
    sqlite3* db = _db->db;
    const std::string operation = "create an account";
    Transaction transaction(db, operation);
    {
        Statement existing(db, "SELECT 1 FROM accounts WHERE name_key = ?1", operation);
        existing.bind(1, checked->key);
        if (existing.step()) throw StoreError("an account with this name exists");
    }
    Account account{hex(random_bytes(16, "a user id")), checked->text, true, now_seconds()};
    Statement insert(db,
                     "INSERT INTO accounts (user_id, name, name_key, admitted, created_at) "
                     "VALUES (?1, ?2, ?3, 1, ?4)",
                     operation);
    insert.bind(1, account.user_id)
        .bind(2, account.name)
        .bind(3, checked->key)
        .bind(4, account.created_at)
        .run();
    transaction.commit();
    return account;
}

std::vector<Account> Store::accounts() const {
    std::lock_guard lock(_mutex);
    Statement statement(_db->db,
                        "SELECT user_id, name, admitted, created_at FROM accounts "
                        "ORDER BY name_key, name",
                        "list the accounts");
    std::vector<Account> result;
    for (;;) {
        auto account = read_account(statement);
        if (!account) break;
        result.push_back(std::move(*account));
    }
    return result;
}

std::optional<Account> Store::account(const std::string& user_id) const {
    std::lock_guard lock(_mutex);
    Statement statement(_db->db,
                        "SELECT user_id, name, admitted, created_at FROM accounts "
                        "WHERE user_id = ?1",
                        "look up an account");
    statement.bind(1, user_id);
    return read_account(statement);
}

std::optional<Account> Store::account_by_name(const std::string& name) const {
    std::string reason;
    const auto checked = checked_name(name, reason);
    if (!checked) return std::nullopt;  // no account can have a refused name
    std::lock_guard lock(_mutex);
    Statement statement(_db->db,
                        "SELECT user_id, name, admitted, created_at FROM accounts "
                        "WHERE name_key = ?1",
                        "look up an account by name");
    statement.bind(1, checked->key);
    return read_account(statement);
}

void Store::set_admitted(const std::string& user_id, bool admitted) {
    std::lock_guard lock(_mutex);
    Statement statement(_db->db, "UPDATE accounts SET admitted = ?2 WHERE user_id = ?1",
                        "change an account's admission");
    statement.bind(1, user_id).bind(2, static_cast<std::int64_t>(admitted ? 1 : 0)).run();
    if (sqlite3_changes(_db->db) == 0) throw StoreError("no account has this user id");
}

std::string Store::issue_refresh_token(const std::string& user_id) {
    Wiped bytes;
    bytes.bytes = random_bytes(32, "a refresh token");
    std::string token = base::base64_encode(bytes.bytes, base::Base64Alphabet::url_safe);
    while (!token.empty() && token.back() == '=') token.pop_back();
    const auto hash = sha256_hex(token);

    std::lock_guard lock(_mutex);
    sqlite3* db = _db->db;
    const std::string operation = "store a refresh token";
    if (!account_exists(db, user_id, operation)) {
        OPENSSL_cleanse(token.data(), token.size());
        throw StoreError("no account has this user id");
    }
    Statement insert(db,
                     "INSERT INTO refresh_tokens (token_sha256, user_id, created_at) "
                     "VALUES (?1, ?2, ?3)",
                     operation);
    insert.bind(1, hash).bind(2, user_id).bind(3, now_seconds()).run();
    return token;
}

std::optional<std::string> Store::user_for_refresh_token(const std::string& token) const {
    if (token.empty() || token.size() > MAX_REFRESH_TOKEN_CHARS) return std::nullopt;
    const auto hash = sha256_hex(token);
    std::lock_guard lock(_mutex);
    Statement statement(_db->db, "SELECT user_id FROM refresh_tokens WHERE token_sha256 = ?1",
                        "look up a refresh token");
    statement.bind(1, hash);
    if (!statement.step()) return std::nullopt;
    return statement.text(0);
}

void Store::revoke_refresh_token(const std::string& token) {
    if (token.empty() || token.size() > MAX_REFRESH_TOKEN_CHARS) return;  // never issued
    const auto hash = sha256_hex(token);
    std::lock_guard lock(_mutex);
    Statement statement(_db->db, "DELETE FROM refresh_tokens WHERE token_sha256 = ?1",
                        "revoke a refresh token");
    statement.bind(1, hash).run();
}

std::optional<std::string> Store::settings_json(const std::string& user_id) const {
    std::lock_guard lock(_mutex);
    Statement statement(_db->db, "SELECT json FROM settings WHERE user_id = ?1",
                        "read a user's settings");
    statement.bind(1, user_id);
    if (!statement.step()) return std::nullopt;
    return statement.text(0);
}

void Store::save_settings_json(const std::string& user_id, const std::string& json_text) {
    if (json_text.size() > MAX_SETTINGS_BYTES) {
        throw StoreError("settings of more than " + std::to_string(MAX_SETTINGS_BYTES) +
                         " bytes are not stored");
    }
    const auto parsed = base::parse_json_limited(json_text);
    if (!parsed || !parsed->is_object()) throw StoreError("settings must be a JSON object");
    std::lock_guard lock(_mutex);
    sqlite3* db = _db->db;
    const std::string operation = "save a user's settings";
    if (!account_exists(db, user_id, operation)) throw StoreError("no account has this user id");
    Statement statement(db,
                        "INSERT INTO settings (user_id, json, updated_at) VALUES (?1, ?2, ?3) "
                        "ON CONFLICT (user_id) DO UPDATE SET json = excluded.json, "
                        "updated_at = excluded.updated_at",
                        operation);
    statement.bind(1, user_id).bind(2, json_text).bind(3, now_seconds()).run();
}

void Store::replace_update_info(
    const std::map<std::string, std::string>& json_by_system_identifier) {
    for (const auto& [system_identifier, json_text] : json_by_system_identifier) {
        if (!base::parse_json_limited(json_text)) {
            throw StoreError("the update information for a system is not JSON");
        }
    }
    std::lock_guard lock(_mutex);
    sqlite3* db = _db->db;
    const std::string operation = "replace the update information";
    Transaction transaction(db, operation);
    execute(db, "DELETE FROM update_info", operation);
    for (const auto& [system_identifier, json_text] : json_by_system_identifier) {
        Statement insert(db, "INSERT INTO update_info (system_identifier, json) VALUES (?1, ?2)",
                         operation);
        insert.bind(1, system_identifier).bind(2, json_text).run();
    }
    transaction.commit();
}

std::optional<std::string> Store::update_info_json(const std::string& system_identifier) const {
    std::lock_guard lock(_mutex);
    // The exact entry sorts before the "*" entry.
    Statement statement(_db->db,
                        "SELECT json FROM update_info WHERE system_identifier IN (?1, '*') "
                        "ORDER BY system_identifier = '*' LIMIT 1",
                        "read the update information");
    statement.bind(1, system_identifier);
    if (!statement.step()) return std::nullopt;
    return statement.text(0);
}

void Store::record_upload(const Upload& upload) {
    std::lock_guard lock(_mutex);
    Statement statement(_db->db,
                        "INSERT INTO uploads (bucket, object_name, size, stored_path, uploaded_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5)",
                        "record an upload");
    statement.bind(1, upload.bucket)
        .bind(2, upload.object_name)
        .bind(3, upload.size)
        .bind(4, upload.stored_path)
        .bind(5, upload.uploaded_at != 0 ? upload.uploaded_at : now_seconds())
        .run();
}

std::vector<Upload> Store::uploads() const {
    std::lock_guard lock(_mutex);
    Statement statement(_db->db,
                        "SELECT bucket, object_name, size, stored_path, uploaded_at FROM uploads "
                        "ORDER BY id",
                        "list the uploads");
    std::vector<Upload> result;
    while (statement.step()) {
        result.push_back(Upload{statement.text(0), statement.text(1), statement.integer(2),
                                statement.text(3), statement.integer(4)});
    }
    return result;
}

}  // namespace velmora::localcloud
