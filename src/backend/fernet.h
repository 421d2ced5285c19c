#pragma once

// Fernet tokens: authenticated symmetric encryption of short secrets at rest.
//
// A token is URL-safe Base64 (with padding) of
//   0x80 | 64-bit big-endian seconds since the epoch | 16-byte IV | AES-128-CBC ciphertext (PKCS7)
//   | HMAC-SHA256 over everything before it
// and a key is URL-safe Base64 of 32 bytes: the signing key, then the encryption key.
//
// Decoding is strict on purpose: a token either is exactly what an encoder produced or it is
// rejected, so there is a single byte string that authenticates for a given token text
// (base::base64_decode_strict with the URL-safe alphabet).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "logging/log.h"

namespace velmora::backend::fernet {

inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t KEY_TEXT_LENGTH = 44;
inline constexpr std::size_t IV_BYTES = 16;
// How far a token's time stamp may lie in the future when a verification time is given.
inline constexpr std::int64_t MAX_CLOCK_SKEW_SECONDS = 60;

using Iv = std::array<std::uint8_t, IV_BYTES>;

// Failures of the cipher itself. Messages never carry key or token material.
class FernetError : public base::Error {
  public:
    using base::Error::Error;
};

// The key text is not URL-safe Base64 of exactly 32 bytes.
class InvalidKeyError : public FernetError {
  public:
    using FernetError::FernetError;
};

// A token was rejected (format, signature, padding or time). decrypt() reports this as absent;
// callers that want a trace for their log throw it themselves.
class InvalidTokenError : public FernetError {
  public:
    using FernetError::FernetError;
};

// A cipher made from one key. Key material is wiped when the object goes away.
class Fernet {
  public:
    // Throws InvalidKeyError for a malformed key.
    explicit Fernet(std::string_view key);
    ~Fernet();
    Fernet(const Fernet&) = delete;
    Fernet& operator=(const Fernet&) = delete;

    // A token for `plaintext` stamped with the current time and a random IV.
    std::string encrypt(std::string_view plaintext) const;
    // The same with a given IV and time stamp (reproducible tokens for the published vectors).
    std::string encrypt(std::string_view plaintext, const Iv& iv, std::int64_t timestamp) const;

    // The plaintext, or absent when the token is rejected. Time checks apply only when
    // `ttl_seconds` or `now` is given (`now` defaults to the current time): a token older than
    // `ttl_seconds`, or stamped more than MAX_CLOCK_SKEW_SECONDS after `now`, is rejected.
    std::optional<std::string> decrypt(std::string_view token,
                                       std::optional<std::int64_t> ttl_seconds = std::nullopt,
                                       std::optional<std::int64_t> now = std::nullopt) const;

  private:
    std::array<unsigned char, 16> _signing_key{};
    std::array<unsigned char, 16> _encryption_key{};
};

// A new key: 32 bytes from the CSPRNG, 44 characters of URL-safe Base64.
std::string generate_key();

std::string encrypt(std::string_view key, std::string_view plaintext);
std::string encrypt(std::string_view key, std::string_view plaintext, const Iv& iv,
                    std::int64_t timestamp);
std::optional<std::string> decrypt(std::string_view key, std::string_view token,
                                   std::optional<std::int64_t> ttl_seconds = std::nullopt,
                                   std::optional<std::int64_t> now = std::nullopt);

}  // namespace velmora::backend::fernet
