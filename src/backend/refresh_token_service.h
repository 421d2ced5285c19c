#pragma once

// Keeps the user's refresh token across runs, encrypted as a Fernet token in the per-user data
// directory, with the Fernet key in a second file beside it. Several instances may work on the
// same two files; whichever write comes last decides the content.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/fernet.h"
#include "diagnostics/log.h"

namespace velmora::backend {

inline constexpr const char* KEY_FILE_NAME = "velmora_token.key";
inline constexpr const char* TOKEN_FILE_NAME = "velmora_refresh.token";

// A token (or a decrypted plaintext) that is not valid UTF-8.
class TokenEncodingError : public diagnostics::Error {
  public:
    using diagnostics::Error::Error;
};

class RefreshTokenService {
  public:
    // Computes the paths and creates the data directory; reads no file.
    RefreshTokenService();
    ~RefreshTokenService();
    RefreshTokenService(const RefreshTokenService&) = delete;
    RefreshTokenService& operator=(const RefreshTokenService&) = delete;

    // True when the token was encrypted and written. Throws fernet::InvalidKeyError when the
    // key file holds something that is not a Fernet key.
    bool save_token(std::string_view token);
    // The refresh token, or absent. A token that cannot be decrypted is deleted. Throws
    // fernet::InvalidKeyError like save_token.
    std::optional<std::string> load_token();
    // True when no token file remains (deleted, or there was none). The key file always stays.
    bool delete_token();

    const std::filesystem::path& data_dir() const { return _data_dir; }
    const std::filesystem::path& key_path() const { return _key_path; }
    const std::filesystem::path& token_path() const { return _token_path; }

  private:
    // The cipher set-up: true once the cipher exists; retried at every call until it succeeds.
    bool ensure_fernet();
    bool delete_token_locked();

    std::filesystem::path _data_dir;
    std::filesystem::path _key_path;
    std::filesystem::path _token_path;
    std::optional<std::string> _key;
    std::optional<fernet::Fernet> _fernet;
    bool _fernet_initialized = false;
    diagnostics::Logger _logger;
    // One instance may be reached from more than one thread; its own calls never overlap.
    std::mutex _mutex;
};

// Strict UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace velmora::backend
