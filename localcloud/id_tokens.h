#pragma once

// The ID tokens the local cloud signs, and checks on every request that carries one.
//
// A token is "v1." + base64url(payload) + "." + base64url(HMAC-SHA256(key, everything before the
// last dot)), both parts base64url without padding, and the payload the JSON object
// {"sub": user id, "iat": seconds since the epoch, "exp": seconds since the epoch}.

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::localcloud {

// The key file cannot be used or written, or a token cannot be made. The text names the file,
// never key material.
class IdTokenError : public base::Error {
  public:
    using Error::Error;
};

class IdTokens {
  public:
    static constexpr std::size_t KEY_BYTES = 32;
    // Longer texts are refused before any work is done on them.
    static constexpr std::size_t MAX_TOKEN_CHARS = 4096;
    // Longer user ids are refused when issuing (a token must stay well under MAX_TOKEN_CHARS).
    static constexpr std::size_t MAX_USER_ID_CHARS = 256;

    // Loads the 32-byte HMAC key from key_file, or creates it (RAND_bytes; written atomically,
    // mode 0600). Throws IdTokenError when the file is unreadable or has the wrong size.
    explicit IdTokens(const std::filesystem::path& key_file);
    ~IdTokens();  // wipes the key
    IdTokens(const IdTokens&) = delete;
    IdTokens& operator=(const IdTokens&) = delete;

    // A token for `user_id` (non-empty, at most MAX_USER_ID_CHARS) that expires `lifetime`
    // (positive) after `now`. Throws IdTokenError for an argument out of range.
    std::string issue(
        const std::string& user_id, std::chrono::seconds lifetime,
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

    // The user id of a well-formed, correctly signed token that has not expired at `now`;
    // nullopt for anything else. Never throws.
    std::optional<std::string> verify(
        std::string_view token,
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  private:
    // Written only by the constructor, so concurrent issue/verify calls need no lock.
    std::array<unsigned char, KEY_BYTES> _key{};
};

}  // namespace velmora::localcloud
