/*
 * Creates and opens Fernet tokens: authenticated, time-stamped ciphertexts written as URL-safe
 * Base64. A key is split into a signing half and an encryption half; encrypt builds header,
 * AES-128-CBC ciphertext and HMAC-SHA256 in that order, and decrypt checks form, signature and
 * time before it deciphers. A token that fails a check gives an absent result, while an unusable
 * key or a failing crypto library throws. The free functions at the end build a short-lived Fernet
 * for a single operation.
 */
#include "backend/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>

#include "base/text_codec.h"

namespace velmora::backend::fernet {
namespace {

constexpr unsigned char VERSION = 0x80;
// Version byte, 8-byte time stamp, then the IV. With the 16-byte IV of AES-CBC that makes 25
// bytes, and the shortest token has 25 + 16 + 32 = 73, since padding gives even an empty plaintext
// one full block.
constexpr std::size_t HEADER_BYTES = 1 + 8 + IV_BYTES;
constexpr std::size_t HMAC_BYTES = 32;
constexpr std::size_t BLOCK_BYTES = 16;
constexpr std::size_t MIN_TOKEN_BYTES = HEADER_BYTES + BLOCK_BYTES + HMAC_BYTES;

// Token and key texts: canonical URL-safe Base64 only, so one token has one spelling.
std::string base64url_encode(std::string_view bytes) {
    return base::base64_encode(bytes, base::Base64Alphabet::url_safe);
}
std::optional<std::string> base64url_decode(std::string_view text) {
    return base::base64_decode_strict(text, base::Base64Alphabet::url_safe);
}

// Intermediate buffers hold plaintext or key bytes; they are wiped before their memory is freed.
struct Wiped {
    std::string bytes;
    Wiped() = default;
    explicit Wiped(std::string b) : bytes(std::move(b)) {}
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() {
        // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
        // optimised away.
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// Frees the context on every way out, the throwing ones included.
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// The pointer borrows the view's storage and is valid only as long as that storage is.
const unsigned char* bytes_of(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::array<unsigned char, HMAC_BYTES> hmac_sha256(const std::array<unsigned char, 16>& key,
                                                  std::string_view data) {
    std::array<unsigned char, HMAC_BYTES> out{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(data), data.size(),
             out.data(), &length) == nullptr ||
        length != out.size()) {
        throw FernetError("HMAC-SHA256 computation failed");
    }
    return out;
}

std::int64_t current_time() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Decides the time checks without overflow for any 64-bit stamp, TTL and clock value.
bool time_acceptable(std::uint64_t stamp, std::optional<std::int64_t> ttl_seconds,
                     std::int64_t now) {
    // Tested before the cast, which would turn such a stamp into a negative number, seemingly far
    // in the past.
    if (stamp > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return false;  // beyond any representable clock: certainly in the future
    }
    const auto timestamp = static_cast<std::int64_t>(stamp);
    std::int64_t latest_allowed = 0;
    // If now plus the allowed skew overflows, no representable stamp can lie beyond the limit, so
    // the future check is skipped.
    if (!__builtin_add_overflow(now, MAX_CLOCK_SKEW_SECONDS, &latest_allowed) &&
        timestamp > latest_allowed) {
        return false;
    }
    if (ttl_seconds) {
        std::int64_t expires = 0;
        // With a non-negative TTL an overflow means the expiry lies beyond any clock value, so the
        // token is still good. Otherwise the last second counts as valid: stamp 1000 with TTL 60
        // passes at 1060 and fails at 1061.
        if (__builtin_add_overflow(timestamp, *ttl_seconds, &expires)) {
            if (*ttl_seconds < 0) return false;  // expired before any representable time
        } else if (expires < now) {
            return false;
        }
    }
    return true;
}

}  // namespace

Fernet::Fernet(std::string_view key) {
    auto decoded = base64url_decode(key);
    // Moving the text out does not empty the optional itself, so the test of decoded below still
    // tells whether decoding worked.
    Wiped raw(decoded ? std::move(*decoded) : std::string());
    if (!decoded || raw.bytes.size() != KEY_BYTES) {
        throw InvalidKeyError("Fernet key must be 32 url-safe base64-encoded bytes.");
    }
    // The first 16 bytes sign and the last 16 encrypt. Swapping the halves would make existing
    // tokens unreadable.
    std::copy_n(raw.bytes.begin(), 16, _signing_key.begin());
    std::copy_n(raw.bytes.begin() + 16, 16, _encryption_key.begin());
}

Fernet::~Fernet() {
    OPENSSL_cleanse(_signing_key.data(), _signing_key.size());
    OPENSSL_cleanse(_encryption_key.data(), _encryption_key.size());
}

std::string Fernet::encrypt(std::string_view plaintext) const {
    Iv iv{};
    // Each token needs a fresh, unpredictable IV; with a repeated one, equal plaintexts would give
    // equal ciphertexts under the same key. RAND_bytes reports success only as 1.
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
        throw FernetError("the random number generator failed to produce an IV");
    }
    return encrypt(plaintext, iv, current_time());
}

// The result depends on nothing but key, plaintext, IV and timestamp, so the same inputs give the
// same token.
std::string Fernet::encrypt(std::string_view plaintext, const Iv& iv,
                            std::int64_t timestamp) const {
    // OpenSSL takes lengths as int; the margin of 64 leaves room for the padding block.
    if (plaintext.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - 64)) {
        throw FernetError("plaintext too large to encrypt");
    }
    std::string data;
    data.reserve(HEADER_BYTES + plaintext.size() + BLOCK_BYTES + HMAC_BYTES);
    data += char(VERSION);
    const auto stamp = static_cast<std::uint64_t>(timestamp);
    // Writes the stamp with its highest byte first, the order decrypt reads it in. A stamp of 258
    // ends in the bytes 1 and 2.
    for (int shift = 56; shift >= 0; shift -= 8) data += char((stamp >> shift) & 0xff);
    data.append(reinterpret_cast<const char*>(iv.data()), iv.size());

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, _encryption_key.data(),
                                   iv.data()) != 1) {
        throw FernetError("AES-128-CBC encryption could not be set up");
    }
    // Padding adds 1 to 16 bytes, so one extra block is enough: 20 bytes become 32, and 16 also
    // become 32. The resize below cuts off what was not written.
    std::string ciphertext(plaintext.size() + BLOCK_BYTES, '\0');
    auto* out = reinterpret_cast<unsigned char*>(ciphertext.data());
    int written = 0;
    int final_written = 0;
    if (EVP_EncryptUpdate(ctx.get(), out, &written, bytes_of(plaintext),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + written, &final_written) != 1) {
        throw FernetError("AES-128-CBC encryption failed");
    }
    ciphertext.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(final_written));
    data += ciphertext;

    // The signature covers version, stamp, IV and ciphertext, so it has to be computed after all
    // of them are in place.
    const auto mac = hmac_sha256(_signing_key, data);
    data.append(reinterpret_cast<const char*>(mac.data()), mac.size());
    return base64url_encode(data);
}

std::optional<std::string> Fernet::decrypt(std::string_view token,
                                           std::optional<std::int64_t> ttl_seconds,
                                           std::optional<std::int64_t> now) const {
    const auto decoded = base64url_decode(token);
    if (!decoded) return std::nullopt;
    const std::string_view data(*decoded);
    // The length is tested first, which makes reading data[0] valid and keeps the subtraction
    // below from wrapping round. The cast matters where char is signed: the version byte would
    // otherwise compare as negative.
    if (data.size() < MIN_TOKEN_BYTES || static_cast<unsigned char>(data[0]) != VERSION) {
        return std::nullopt;
    }
    const std::size_t ciphertext_bytes = data.size() - HEADER_BYTES - HMAC_BYTES;
    if (ciphertext_bytes % BLOCK_BYTES != 0) return std::nullopt;

    // Nothing about the token is trusted before its signature has been checked.
    const std::string_view signed_part = data.substr(0, data.size() - HMAC_BYTES);
    const auto expected = hmac_sha256(_signing_key, signed_part);
    // Takes the same time wherever the first difference lies, so timing does not tell how much of
    // a forged signature matched.
    if (CRYPTO_memcmp(expected.data(), data.data() + signed_part.size(), HMAC_BYTES) != 0) {
        return std::nullopt;
    }

    // Without a TTL and without a clock value, the age of the token is not checked at all. With
    // only a clock value, just stamps too far in the future are refused.
    if (ttl_seconds || now) {
        std::uint64_t stamp = 0;
        for (std::size_t i = 1; i <= 8; ++i) stamp = (stamp << 8) | std::uint8_t(data[i]);
        if (!time_acceptable(stamp, ttl_seconds, now.value_or(current_time()))) {
            return std::nullopt;
        }
    }

    const auto* iv = bytes_of(data.substr(9, IV_BYTES));
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, _encryption_key.data(),
                                   iv) != 1) {
        throw FernetError("AES-128-CBC decryption could not be set up");
    }
    // Decryption may write up to one block more than its input while it runs, hence the extra
    // room.
    Wiped plaintext(std::string(ciphertext_bytes + BLOCK_BYTES, '\0'));
    auto* out = reinterpret_cast<unsigned char*>(plaintext.bytes.data());
    int written = 0;
    int final_written = 0;
    if (EVP_DecryptUpdate(ctx.get(), out, &written, bytes_of(data.substr(HEADER_BYTES)),
                          static_cast<int>(ciphertext_bytes)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + written, &final_written) != 1) {
        return std::nullopt;  // bad padding
    }
    // The caller receives a copy of the real plaintext without padding; the working buffer is
    // wiped on return.
    return plaintext.bytes.substr(
        0, static_cast<std::size_t>(written) + static_cast<std::size_t>(final_written));
}

std::string generate_key() {
    std::array<unsigned char, KEY_BYTES> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        throw FernetError("the random number generator failed to produce a key");
    }
    auto key =
        base64url_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    // Clears the raw key bytes once the text form exists; looking after the returned text is up to
    // the caller.
    OPENSSL_cleanse(raw.data(), raw.size());
    return key;
}

std::string encrypt(std::string_view key, std::string_view plaintext) {
    return Fernet(key).encrypt(plaintext);
}

std::string encrypt(std::string_view key, std::string_view plaintext, const Iv& iv,
                    std::int64_t timestamp) {
    return Fernet(key).encrypt(plaintext, iv, timestamp);
}

// A malformed key throws InvalidKeyError, whereas a token that does not verify gives an absent
// result, so callers can tell the two apart.
std::optional<std::string> decrypt(std::string_view key, std::string_view token,
                                   std::optional<std::int64_t> ttl_seconds,
                                   std::optional<std::int64_t> now) {
    return Fernet(key).decrypt(token, ttl_seconds, now);
}

}  // namespace velmora::backend::fernet
