#pragma once

// Keeps the user's refresh token across runs, encrypted as a Fernet token in the per-user data
// directory, with the Fernet key in a second file beside it. Several instances may work on the
// same two files; whichever write comes last decides the content.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/fernet.h"
#include "logging/log.h"
#include "platform/private_files.h"

namespace velmora::backend {

inline constexpr const char* KEY_FILE_NAME = "velmora_token.key";
inline constexpr const char* TOKEN_FILE_NAME = "velmora_refresh.token";

// A key file that holds no usable key is kept as "<key file>.damaged-YYYYMMDD-HHMMSS" (local
// time) and the token it encrypted as "<token file>.unreadable-YYYYMMDD-HHMMSS"; a name already
// taken gets "-2", "-3", ... appended. Kept, never deleted: the user or support may still want
// to look at them, and they cost a few bytes.
inline constexpr const char* DAMAGED_KEY_LABEL = "damaged";
inline constexpr const char* UNREADABLE_TOKEN_LABEL = "unreadable";

// What the user is told once a damaged key was replaced: the sign-in they just made, or the one
// they will have to make, is why.
inline constexpr const char* KEY_REPLACED_NOTICE =
    "The stored sign-in key was damaged; it was set aside and a new one made.";

// The most a read of either file takes in. A key is 44 characters; the limit leaves room for
// the line ends and blanks an editor may add and nothing more. A refresh token is a few hundred
// bytes, and Fernet makes roughly 4/3 of that plus 100; 64 KiB holds any real token many times
// over while a read of it on the GUI thread stays instant. A save refuses a token whose file
// would be larger, so that whatever is saved can be loaded again.
inline constexpr std::size_t MAX_KEY_FILE_BYTES = 1024;
inline constexpr std::size_t MAX_TOKEN_FILE_BYTES = std::size_t{64} * 1024;

// A save writes a temporary file beside its target and renames it; a process killed in between
// leaves it behind. One older than this is no save in progress (a save of a few kilobytes takes
// milliseconds), and a new instance removes it.
inline constexpr std::chrono::seconds STALE_TEMPORARY_FILE_AGE{300};

// A token (or a decrypted plaintext) that is not valid UTF-8.
class TokenEncodingError : public base::Error {
  public:
    using base::Error::Error;
};

// A token whose encrypted form would be larger than a load accepts.
class TokenTooLargeError : public base::Error {
  public:
    using base::Error::Error;
};

// Something other than a regular file at the key or token file's name (a link, FIFO, device,
// socket or directory), or a file larger than any the program writes there.
using UnusableFileError = platform::UnusableFileError;

class RefreshTokenService {
  public:
    // Computes the paths, creates the data directory and removes stale temporary files of
    // interrupted saves; reads no file.
    RefreshTokenService();
    ~RefreshTokenService();
    RefreshTokenService(const RefreshTokenService&) = delete;
    RefreshTokenService& operator=(const RefreshTokenService&) = delete;

    // True when the token was encrypted and written. A key file that holds no usable key is
    // set aside with the token it encrypted, and a new key is made (see take_user_notice).
    bool save_token(std::string_view token);
    // The refresh token, or absent. A token that cannot be decrypted with a usable key is
    // deleted; one encrypted with a damaged key is set aside with that key.
    std::optional<std::string> load_token();
    // True when no token file remains (deleted, or there was none). The key file always stays.
    bool delete_token();

    // KEY_REPLACED_NOTICE once after this instance replaced a damaged key, then absent until it
    // happens again. The vault cannot reach the window; whoever can shows it.
    std::optional<std::string> take_user_notice();

    const std::filesystem::path& data_dir() const { return _data_dir; }
    const std::filesystem::path& key_path() const { return _key_path; }
    const std::filesystem::path& token_path() const { return _token_path; }

  private:
    // The cipher set-up: true once the cipher exists; retried at every call until it succeeds.
    bool ensure_fernet();
    // The key from the key file, or a new one when there is none or it is damaged. Throws on a
    // file error and for an entry at the key's name that is no regular file.
    std::string usable_key();
    std::string generate_and_store_key();
    void set_aside_damaged_key(const std::string& why);
    bool delete_token_locked();
    void remove_stale_temporary_files();

    std::filesystem::path _data_dir;
    std::filesystem::path _key_path;
    std::filesystem::path _token_path;
    std::optional<std::string> _key;
    std::optional<fernet::Fernet> _fernet;
    bool _fernet_initialized = false;
    std::optional<std::string> _user_notice;
    logging::Logger _logger;
    // One instance may be reached from more than one thread; its own calls never overlap.
    std::mutex _mutex;
};

}  // namespace velmora::backend
