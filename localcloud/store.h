#pragma once

// The local cloud's state: accounts, refresh tokens (only their hashes), per-user settings, the
// update feed and the log uploads, in one SQLite database.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

struct sqlite3;

namespace velmora::localcloud {

// A database operation failed or an argument was refused. The text names the operation and
// SQLite's reason, never a stored value or a token.
class StoreError : public base::Error {
  public:
    using Error::Error;
};

struct Account {
    std::string user_id;
    std::string name;
    bool admitted = true;
    std::int64_t created_at = 0;  // seconds since the epoch
};

struct Upload {
    std::string bucket;
    std::string object_name;
    std::int64_t size = 0;
    std::string stored_path;
    std::int64_t uploaded_at = 0;  // seconds since the epoch; 0 when recording: the current time
};

// All methods may be called from many threads at once.
class Store {
  public:
    static constexpr std::size_t MAX_NAME_CHARS = 64;
    static constexpr std::size_t MAX_REFRESH_TOKEN_CHARS = 512;
    static constexpr std::size_t MAX_SETTINGS_BYTES = std::size_t{64} * 1024;

    // Opens the database, or creates it (and its folder) as a file readable by the user alone,
    // and brings its schema to the newest version. Throws StoreError, also for a database made
    // by a newer version of the program.
    explicit Store(const std::filesystem::path& database_file);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The newest schema this program knows, which every opened database has.
    static int latest_schema_version();
    int schema_version() const;

    // A new admitted account. The name is trimmed and must then be 1 to MAX_NAME_CHARS
    // characters of UTF-8 without control characters, and differ from every other account's name
    // in more than letter case. The user id is 32 random hexadecimal digits.
    Account create_account(const std::string& name);
    std::vector<Account> accounts() const;  // by name
    std::optional<Account> account(const std::string& user_id) const;
    std::optional<Account> account_by_name(const std::string& name) const;  // any letter case
    void set_admitted(const std::string& user_id, bool admitted);  // throws for an unknown id

    // A new refresh token for an existing account: 32 random bytes, base64url without padding.
    // Only its SHA-256 is stored.
    std::string issue_refresh_token(const std::string& user_id);
    // The token's user id; nullopt for an unknown or revoked token, or one longer than
    // MAX_REFRESH_TOKEN_CHARS.
    std::optional<std::string> user_for_refresh_token(const std::string& token) const;
    void revoke_refresh_token(const std::string& token);  // an unknown token is no error

    // The user's settings as the JSON object text last saved, nullopt when there are none.
    std::optional<std::string> settings_json(const std::string& user_id) const;
    // Throws for an unknown user, or a text that is not a JSON object of at most
    // MAX_SETTINGS_BYTES.
    void save_settings_json(const std::string& user_id, const std::string& json_text);

    // Replaces the whole update feed in one transaction: JSON text by system identifier, "*" for
    // every other system. Throws for a text that is not JSON (the feed stays as it was).
    void replace_update_info(const std::map<std::string, std::string>& json_by_system_identifier);
    // The exact identifier's entry, else the "*" entry, else nullopt.
    std::optional<std::string> update_info_json(const std::string& system_identifier) const;

    void record_upload(const Upload& upload);
    std::vector<Upload> uploads() const;  // in the order recorded

  private:
    struct Connection;
    // One connection behind one mutex: SQLite lets one writer in at a time anyway, and one
    // person's requests never queue long enough to need concurrent readers.
    mutable std::mutex _mutex;
    std::unique_ptr<Connection> _db;
};

}  // namespace velmora::localcloud
