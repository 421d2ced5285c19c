#include "localcloud/id_tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json_limits.h"
#include "base/text_codec.h"
#include "localcloud/private_files.h"

namespace velmora::localcloud {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PREFIX = "v1.";
constexpr std::size_t MAC_BYTES = 32;

// Base64url without padding, as tokens are written.
std::string encode(std::string_view bytes) {
    auto text = base::base64_encode(bytes, base::Base64Alphabet::url_safe);
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// Only the exact text encode() writes decodes: no padding, no stray characters, unused bits zero.
std::optional<std::string> decode(std::string_view text) {
    if (text.find('=') != std::string_view::npos || text.size() % 4 == 1) return std::nullopt;
    std::string padded(text);
    padded.append((4 - text.size() % 4) % 4, '=');
    return base::base64_decode_strict(padded, base::Base64Alphabet::url_safe);
}

using Mac = std::array<unsigned char, MAC_BYTES>;

bool hmac_sha256(const std::array<unsigned char, IdTokens::KEY_BYTES>& key, std::string_view data,
                 Mac& out) {
    unsigned int length = 0;
    return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
                &length) != nullptr &&
           length == out.size();
}

std::int64_t epoch_seconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

IdTokens::IdTokens(const fs::path& key_file) {
    const auto describe = [&](const fs::filesystem_error& e) {
        return key_file.string() + ": " + e.code().message();
    };
    try {
        PrivateFile file;
        read_private_file(key_file, KEY_BYTES, file);
        if (!file.found) {
            if (RAND_bytes(_key.data(), static_cast<int>(_key.size())) != 1) {
                throw IdTokenError("cannot draw a new ID token key");
            }
            if (key_file.has_parent_path()) fs::create_directories(key_file.parent_path());
            const std::string_view bytes(reinterpret_cast<const char*>(_key.data()), _key.size());
            if (write_file_atomically(key_file, bytes,
                                      fs::perms::owner_read | fs::perms::owner_write,
                                      /*replace=*/false)) {
                return;
            }
            // Another process made the key meanwhile: its key is the one both must use.
            read_private_file(key_file, KEY_BYTES, file);
        }
        if (!file.found || file.oversized || file.content.size() != KEY_BYTES) {
            throw IdTokenError("the ID token key file " + key_file.string() + " does not hold " +
                               std::to_string(KEY_BYTES) + " bytes");
        }
        std::copy(file.content.begin(), file.content.end(), _key.begin());
    } catch (const fs::filesystem_error& e) {
        OPENSSL_cleanse(_key.data(), _key.size());
        throw IdTokenError("cannot read or create the ID token key " + describe(e));
    } catch (...) {
        OPENSSL_cleanse(_key.data(), _key.size());
        throw;
    }
}

IdTokens::~IdTokens() {
    OPENSSL_cleanse(_key.data(), _key.size());
}

std::string IdTokens::issue(const std::string& user_id, std::chrono::seconds lifetime,
                            std::chrono::system_clock::time_point now) const {
    if (user_id.empty() || user_id.size() > MAX_USER_ID_CHARS || !base::is_valid_utf8(user_id)) {
        throw IdTokenError("an ID token needs a user id of 1 to " +
                           std::to_string(MAX_USER_ID_CHARS) + " bytes of UTF-8");
    }
    const std::int64_t issued_at = epoch_seconds(now);
    if (lifetime.count() <= 0 ||
        lifetime.count() > std::numeric_limits<std::int64_t>::max() - issued_at) {
        throw IdTokenError("an ID token's lifetime must be positive and end in representable time");
    }
    nlohmann::ordered_json payload;
    payload["sub"] = user_id;
    payload["iat"] = issued_at;
    payload["exp"] = issued_at + lifetime.count();
    std::string token = std::string(PREFIX) + encode(payload.dump());
    Mac mac{};
    if (!hmac_sha256(_key, token, mac)) throw IdTokenError("cannot sign an ID token");
    token += '.';
    token += encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
    return token;
}

std::optional<std::string> IdTokens::verify(std::string_view token,
                                            std::chrono::system_clock::time_point now) const {
    try {
        if (token.size() > MAX_TOKEN_CHARS || token.substr(0, PREFIX.size()) != PREFIX) {
            return std::nullopt;
        }
        const auto last_dot = token.rfind('.');
        if (last_dot < PREFIX.size()) return std::nullopt;
        const auto payload_text = token.substr(PREFIX.size(), last_dot - PREFIX.size());
        if (payload_text.find('.') != std::string_view::npos) return std::nullopt;

        const auto mac = decode(token.substr(last_dot + 1));
        Mac expected{};
        if (!mac || mac->size() != MAC_BYTES ||
            !hmac_sha256(_key, token.substr(0, last_dot), expected) ||
            CRYPTO_memcmp(expected.data(), mac->data(), MAC_BYTES) != 0) {
            return std::nullopt;
        }

        // Signed by us, so well-formed unless the format changes: checked all the same.
        const auto payload_bytes = decode(payload_text);
        if (!payload_bytes) return std::nullopt;
        const auto payload = base::parse_json_limited(*payload_bytes, 1);
        if (!payload || !payload->is_object()) return std::nullopt;
        const auto sub = payload->find("sub");
        const auto exp = payload->find("exp");
        const auto iat = payload->find("iat");
        if (sub == payload->end() || !sub->is_string() || exp == payload->end() ||
            !exp->is_number_integer() || iat == payload->end() || !iat->is_number_integer()) {
            return std::nullopt;
        }
        auto user_id = sub->get<std::string>();
        if (user_id.empty() || epoch_seconds(now) >= exp->get<std::int64_t>()) return std::nullopt;
        return user_id;
    } catch (...) {
        // Only an allocation can fail above; a token that cannot be checked is not valid.
        return std::nullopt;
    }
}

}  // namespace velmora::localcloud
