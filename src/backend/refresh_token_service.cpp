#include "backend/refresh_token_service.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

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

std::string key_text(const SmallFile& file, const fs::path& path) {
    if (file.oversized) {
        throw UnusableFileError(path.string() + " holds more than " +
                                std::to_string(MAX_KEY_FILE_BYTES) + " bytes: it is not a key");
    }
    return std::string(without_trailing_white_space(file.content.bytes));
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
        SmallFile file;
        read_small_file(_key_path, MAX_KEY_FILE_BYTES, file);
        if (file.found) {
            key = key_text(file, _key_path);
            VLOG_INFO(_logger, "Loaded encryption key from {}", _key_path.string());
        } else {
            auto generated = fernet::generate_key();
            if (platform::write_file_atomically(_key_path, generated, /*replace=*/false)) {
                key = std::move(generated);
                VLOG_INFO(_logger, "Generated and saved new encryption key to {}",
                          _key_path.string());
            } else {
                // Another instance created the key meanwhile; replacing it would make the token
                // that instance writes unreadable, so its key is the one kept for good.
                OPENSSL_cleanse(generated.data(), generated.size());
                SmallFile theirs;
                read_small_file(_key_path, MAX_KEY_FILE_BYTES, theirs);
                if (!theirs.found)
                    throw_file_error("cannot open file for reading", _key_path, ENOENT);
                key = key_text(theirs, _key_path);
                VLOG_INFO(_logger, "Loaded encryption key from {}", _key_path.string());
            }
        }
    } catch (...) {
        VREPORT_ERROR(_logger, "Error loading or generating the encryption key in {}",
                      _key_path.string());
        key.reset();
    }
    if (key && !key->empty()) {
        if (_key) OPENSSL_cleanse(_key->data(), _key->size());
        _key = std::move(key);
        _fernet.emplace(*_key);  // an unusable key throws to our caller
        _fernet_initialized = true;
        VLOG_INFO(_logger, "Fernet encryption service initialized on demand.");
        return true;
    }
    // An empty key file stays as it is: replacing it could discard a key another instance is
    // about to write, and the user is told to remove a broken key file by hand.
    VLOG_ERROR(_logger, "Failed to load or generate key. Fernet not initialized.");
    return false;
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
