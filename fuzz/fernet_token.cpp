// The stored refresh token's file is read back through Fernet decryption, and anything may sit in
// that file. The input is taken as a token under the published test key: decryption must refuse
// or decrypt, never crash, with and without the time checks. A token that decrypts must come out
// of a fresh encryption of its plaintext unchanged, and the input also goes through the key
// parser, since the key file is just as exposed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backend/fernet.h"

namespace {

namespace fernet = velmora::backend::fernet;

constexpr std::string_view KEY = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
// 1985-10-26T01:20:01-07:00, the verification time of the published vectors.
constexpr std::int64_t VECTOR_NOW = 499162801;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const fernet::Fernet cipher(KEY);

    const auto plain = cipher.decrypt(text);
    const auto timed = cipher.decrypt(text, 60, VECTOR_NOW);
    // The time checks can only take away; they never make a rejected token valid.
    if (timed && !plain) std::abort();
    if (plain) {
        if (timed && *timed != *plain) std::abort();
        fernet::Iv iv{};
        const auto again = cipher.encrypt(*plain, iv, VECTOR_NOW);
        const auto back = cipher.decrypt(again);
        if (!back || *back != *plain) std::abort();
    }
    const auto extreme = cipher.decrypt(text, INT64_MAX, INT64_MIN);
    (void)extreme;

    try {
        const fernet::Fernet other(text);
        (void)other.decrypt(text);
    } catch (const fernet::InvalidKeyError&) {
        // The expected refusal of a malformed key.
    }
    return 0;
}
