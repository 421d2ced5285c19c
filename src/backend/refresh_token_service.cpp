#include "backend/refresh_token_service.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>

#include "base/text_codec.h"
#include "diagnostics/log_upload.h"
#include "platform/paths.h"
#include "platform/private_files.h"

namespace velmora::backend {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_file_error(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Key bytes that are wiped before their memory is freed.
struct Wiped {
    std::string bytes;
    Wiped() = default;
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// What a bounded read found at a name.
struct SmallFile {
    bool found = false;
    bool oversized = false;  // more than the limit; `content` is empty then
    Wiped content;
};

// One of the vault's small files, read without trusting what sits at its name.
void read_small_file(const fs::path& path, std::size_t max_bytes, SmallFile& out) {
    const auto read = platform::read_small_file(path, max_bytes, out.content.bytes);
    out.found = read.found;
    out.oversized = read.oversized;
}

// An editor ends a file with a line end, and the reference Fernet implementation accepts one;
// only trailing white space is forgiven, the text itself is still decoded strictly.
std::string_view without_trailing_white_space(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                             text.back() == '\r' || text.back() == '\v' || text.back() == '\f')) {
        text.remove_suffix(1);
    }
    return text;
}

// Why the content of a key file is no key the cipher accepts; empty when it is one. The reasons
// name the shape of the damage and never any of its bytes.
std::string key_damage(const SmallFile& file) {
    if (file.oversized) {
        return "it holds more than " + std::to_string(MAX_KEY_FILE_BYTES) + " bytes";
    }
    const auto text = without_trailing_white_space(file.content.bytes);
    if (text.empty()) return "it is empty";
    try {
        const fernet::Fernet probe(text);
    } catch (const fernet::InvalidKeyError&) {
        return "it is not " + std::to_string(fernet::KEY_BYTES) + " bytes of URL-safe Base64";
    }
    return {};
}

// ".velmora_refresh.token.tmp-Ab3xZ9": the name mkostemp gives to a save's temporary file.
bool is_temporary_file_name_of(std::string_view name, std::string_view target) {
    constexpr std::string_view SUFFIX = ".tmp-";
    constexpr std::size_t RANDOM_CHARS = 6;
    if (name.size() != 1 + target.size() + SUFFIX.size() + RANDOM_CHARS) return false;
    if (name.front() != '.' || name.substr(1, target.size()) != target ||
        name.substr(1 + target.size(), SUFFIX.size()) != SUFFIX) {
        return false;
    }
    return std::all_of(name.end() - RANDOM_CHARS, name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// "20250314-093012": the local time, as the user reads the clock and the log's own stamps.
std::string time_stamp_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::array<char, 32> text{};
    const auto length = std::strftime(text.data(), text.size(), "%Y%m%d-%H%M%S", &local);
    return std::string(text.data(), length);
}

// Instances of one process share the two files. Replacing a damaged key is done by one of them
// at a time, so that a second one, which read the same damage, does not set aside the new key
// the first one has just made.
std::mutex& key_repair_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

RefreshTokenService::RefreshTokenService()
    : _data_dir(platform::user_data_dir()),
      _key_path(_data_dir / KEY_FILE_NAME),
      _token_path(_data_dir / TOKEN_FILE_NAME),
      _logger(logging::get_logger("RefreshTokenService")) {
    // A failure here is not fatal: every later operation reports its own file error.
    try {
        std::filesystem::create_directories(_data_dir);
    } catch (...) {
        VREPORT_ERROR(_logger, "Could not create the data directory {}", _data_dir.string());
        return;
    }
    remove_stale_temporary_files();
}

void RefreshTokenService::remove_stale_temporary_files() {
    // A leftover is harmless, so a failure here is logged and nothing more.
    std::error_code ec;
    const auto now = std::chrono::system_clock::now();
    for (std::filesystem::directory_iterator it(_data_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto path = it->path();
        const auto name = path.filename().string();
        if (!is_temporary_file_name_of(name, KEY_FILE_NAME) &&
            !is_temporary_file_name_of(name, TOKEN_FILE_NAME)) {
            continue;
        }
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) +
                std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (now - modified < STALE_TEMPORARY_FILE_AGE) continue;  // maybe a save going on now
        if (::unlink(path.c_str()) == 0) {
            VLOG_INFO(_logger, "Removed {}, left behind by an interrupted save.", path.string());
            continue;
        }
        const int error = errno;
        if (error != ENOENT) {  // another instance was quicker
            VLOG_WARNING(_logger, "Could not remove {}, left behind by an interrupted save: {}",
                         path.string(), std::generic_category().message(error));
        }
    }
}

RefreshTokenService::~RefreshTokenService() {
    if (_key) OPENSSL_cleanse(_key->data(), _key->size());
}

bool RefreshTokenService::ensure_fernet() {
    if (_fernet_initialized) return true;
    std::optional<std::string> key;
    try {
        key = usable_key();
    } catch (...) {
        VREPORT_ERROR(_logger, "Error loading or generating the encryption key in {}",
                      _key_path.string());
        key.reset();
    }
    if (key) {
        if (_key) OPENSSL_cleanse(_key->data(), _key->size());
        _key = std::move(key);
        _fernet.emplace(*_key);  // usable_key gives only keys the cipher accepts
        _fernet_initialized = true;
        VLOG_INFO(_logger, "Fernet encryption service initialized on demand.");
        return true;
    }
    VLOG_ERROR(_logger, "Failed to load or generate key. Fernet not initialized.");
    return false;
}

std::string RefreshTokenService::usable_key() {
    SmallFile file;
    read_small_file(_key_path, MAX_KEY_FILE_BYTES, file);
    if (!file.found) return generate_and_store_key();
    if (key_damage(file).empty()) {
        VLOG_INFO(_logger, "Loaded encryption key from {}", _key_path.string());
        return std::string(without_trailing_white_space(file.content.bytes));
    }
    // A key that cannot be used would fail every save and load for good; the program's own
    // writes never leave one behind (they replace the file whole), so it was damaged from
    // outside. It is kept under another name, and a new key makes the next sign-in stick.
    const std::lock_guard repair(key_repair_mutex());
    SmallFile again;
    read_small_file(_key_path, MAX_KEY_FILE_BYTES, again);
    if (!again.found) return generate_and_store_key();
    const auto why = key_damage(again);
    if (why.empty()) {  // another instance replaced it meanwhile
        VLOG_INFO(_logger, "Loaded encryption key from {}", _key_path.string());
        return std::string(without_trailing_white_space(again.content.bytes));
    }
    set_aside_damaged_key(why);
    return generate_and_store_key();
}

void RefreshTokenService::set_aside_damaged_key(const std::string& why) {
    const auto stamp = time_stamp_now();
    // The token first: should the key's move fail, the token still lies beside the key it was
    // encrypted with. The other way round, the next start would find no key, make one and
    // delete the token as unreadable.
    std::optional<fs::path> token_aside;
    const auto token_type = fs::symlink_status(_token_path).type();
    if (token_type == fs::file_type::regular) {
        token_aside = platform::move_aside(_token_path,
                                           "." + std::string(UNREADABLE_TOKEN_LABEL) + "-" + stamp);
    }
    const auto key_aside =
        platform::move_aside(_key_path, "." + std::string(DAMAGED_KEY_LABEL) + "-" + stamp);
    if (!key_aside) {
        throw_file_error("cannot set the damaged key aside", _key_path, ENOENT);
    }
    VREPORT_ERROR(_logger,
                  "The encryption key in {} cannot be used ({}); it was moved to {} and a new key "
                  "is made.",
                  _key_path.string(), why, key_aside->string());
    if (token_aside) {
        VLOG_WARNING(_logger,
                     "The refresh token encrypted with that key was moved from {} to {}; the "
                     "user has to sign in again.",
                     _token_path.string(), token_aside->string());
    }
    _user_notice = KEY_REPLACED_NOTICE;
}

std::string RefreshTokenService::generate_and_store_key() {
    auto generated = fernet::generate_key();
    if (platform::write_file_atomically(_key_path, generated, /*replace=*/false)) {
        VLOG_INFO(_logger, "Generated and saved new encryption key to {}", _key_path.string());
        return generated;
    }
    // Another instance created the key meanwhile; replacing it would make the token that
    // instance writes unreadable, so its key is the one kept for good.
    OPENSSL_cleanse(generated.data(), generated.size());
    SmallFile theirs;
    read_small_file(_key_path, MAX_KEY_FILE_BYTES, theirs);
    if (!theirs.found) throw_file_error("cannot open file for reading", _key_path, ENOENT);
    if (const auto why = key_damage(theirs); !why.empty()) {
        // Not set aside in turn: a fight over the name between two writers must not go on.
        throw UnusableFileError(_key_path.string() + " was just written by another writer, and " +
                                why);
    }
    VLOG_INFO(_logger, "Loaded encryption key from {}", _key_path.string());
    return std::string(without_trailing_white_space(theirs.content.bytes));
}

std::optional<std::string> RefreshTokenService::take_user_notice() {
    std::lock_guard lock(_mutex);
    return std::exchange(_user_notice, std::nullopt);
}

bool RefreshTokenService::save_token(std::string_view token) {
    std::lock_guard lock(_mutex);
    if (!ensure_fernet() || !_fernet) {
        VLOG_ERROR(_logger,
                   "Encryption service (Fernet) could not be initialized. Cannot save token.");
        return false;
    }
    try {
        // A token that is not UTF-8 would be written but could never be loaded again.
        if (!base::is_valid_utf8(token)) {
            throw TokenEncodingError("the refresh token is not valid UTF-8 text");
        }
        const auto encrypted = _fernet->encrypt(token);
        if (encrypted.size() > MAX_TOKEN_FILE_BYTES) {
            throw TokenTooLargeError("a refresh token of " + std::to_string(token.size()) +
                                     " bytes is too long to store");
        }
        platform::write_file_atomically(_token_path, encrypted, /*replace=*/true);
        VLOG_INFO(_logger, "Refresh token encrypted and saved to {}", _token_path.string());
        return true;
    } catch (...) {
        VREPORT_ERROR(_logger, "Error saving the refresh token to {}", _token_path.string());
        return false;
    }
}

std::optional<std::string> RefreshTokenService::load_token() {
    std::lock_guard lock(_mutex);
    if (!ensure_fernet() || !_fernet) {
        VLOG_ERROR(_logger,
                   "Encryption service (Fernet) could not be initialized. Cannot load token.");
        return std::nullopt;
    }
    try {
        SmallFile file;
        read_small_file(_token_path, MAX_TOKEN_FILE_BYTES, file);
        if (!file.found) {
            VLOG_INFO(_logger, "Token file {} not found.", _token_path.string());
            return std::nullopt;
        }
        std::optional<std::string> token;
        try {
            if (file.oversized) {
                throw fernet::InvalidTokenError("the token file holds more than " +
                                                std::to_string(MAX_TOKEN_FILE_BYTES) +
                                                " bytes, more than any token that is stored");
            }
            token = _fernet->decrypt(without_trailing_white_space(file.content.bytes));
            if (!token) {
                throw fernet::InvalidTokenError(
                    "the token's format or signature does not match the key");
            }
        } catch (const fernet::InvalidTokenError&) {
            VREPORT_ERROR(_logger,
                          "Could not decrypt the refresh token in {}: the encryption key might "
                          "have changed or the file is damaged.",
                          _token_path.string());
            // The file is lost for good; keeping it would fail the same way at every start.
            delete_token_locked();
            return std::nullopt;
        }
        if (!base::is_valid_utf8(*token)) {
            OPENSSL_cleanse(token->data(), token->size());
            throw TokenEncodingError("the decrypted refresh token is not valid UTF-8 text");
        }
        VLOG_INFO(_logger, "Refresh token loaded and decrypted from {}", _token_path.string());
        return token;
    } catch (...) {
        VREPORT_ERROR(_logger, "Error loading the refresh token from {}", _token_path.string());
        return std::nullopt;
    }
}

bool RefreshTokenService::delete_token() {
    std::lock_guard lock(_mutex);
    return delete_token_locked();
}

bool RefreshTokenService::delete_token_locked() {
    try {
        // symlink_status: a dangling link is a token file that remains, too.
        if (std::filesystem::exists(std::filesystem::symlink_status(_token_path))) {
            std::filesystem::remove(_token_path);
            VLOG_INFO(_logger, "Refresh token file {} deleted.", _token_path.string());
            return true;
        }
        VLOG_INFO(_logger, "Refresh token file {} not found, nothing to delete.",
                  _token_path.string());
        return true;
    } catch (...) {
        VREPORT_ERROR(_logger, "Error deleting the refresh token file {}", _token_path.string());
        return false;
    }
}

}  // namespace velmora::backend
