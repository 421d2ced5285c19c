#include "base/text_codec.h"

#include <QByteArray>
#include <algorithm>
#include <cstdint>

namespace velmora::base {
namespace {

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

QByteArray::Base64Options qt_options(Base64Alphabet alphabet) {
    return alphabet == Base64Alphabet::url_safe ? QByteArray::Base64UrlEncoding
                                                : QByteArray::Base64Encoding;
}

QByteArray raw_bytes(std::string_view bytes) {
    return QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// Decoded bytes and their text may be key material: the callers that hold secrets wipe their own
// buffers but cannot reach Qt's. (The buffer is freed through a call the compiler cannot see
// into, so the stores stay.)
void wipe(QByteArray& buffer) {
    std::fill(buffer.begin(), buffer.end(), '\0');
    buffer.clear();
}

// Moves Qt's buffer into a std::string, wiping it.
std::string take(QByteArray& buffer) {
    std::string out(buffer.constData(), static_cast<std::size_t>(buffer.size()));
    wipe(buffer);
    return out;
}

bool in_standard_alphabet(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

}  // namespace

Utf8Step decode_utf8(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) return {lead, 1, true};

    const Utf8Step ill_formed_lead{REPLACEMENT_CHARACTER, 1, false};
    std::size_t continuation_bytes = 0;
    char32_t cp = 0;
    // Bounds of the first continuation byte; they exclude overlong forms, UTF-16 surrogates and
    // anything beyond U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation_bytes = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation_bytes = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation_bytes = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return ill_formed_lead;
    }

    std::size_t size = 1;
    for (std::size_t i = 0; i < continuation_bytes; ++i) {
        if (pos + size >= text.size()) return {REPLACEMENT_CHARACTER, size, false};
        const auto byte = static_cast<unsigned char>(text[pos + size]);
        if (byte < low || byte > high) return {REPLACEMENT_CHARACTER, size, false};
        cp = (cp << 6) | (byte & 0x3F);
        low = 0x80;
        high = 0xBF;
        ++size;
    }
    return {cp, size, true};
}

std::optional<std::size_t> find_invalid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto step = decode_utf8(text, pos);
        if (!step.valid) return pos;
        pos += step.size;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view text) {
    return !find_invalid_utf8(text).has_value();
}

std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text.size();
    std::size_t keep = max_bytes;
    while (keep > 0 && is_continuation(static_cast<unsigned char>(text[keep]))) --keep;
    return keep;
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet) {
    auto text = raw_bytes(bytes).toBase64(qt_options(alphabet));
    return take(text);
}

std::optional<std::string> base64_decode_strict(std::string_view text, Base64Alphabet alphabet) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Qt refuses characters outside the alphabet and padding before the end; what it lets
    // through besides (missing padding, unused bits set) differs from what the encoder writes.
    auto decoded = QByteArray::fromBase64Encoding(
        raw_bytes(text), qt_options(alphabet) | QByteArray::AbortOnBase64DecodingErrors);
    bool exact = false;
    if (decoded) {
        auto canonical = decoded.decoded.toBase64(qt_options(alphabet));
        exact = std::string_view(canonical.constData(),
                                 static_cast<std::size_t>(canonical.size())) == text;
        wipe(canonical);
    }
    if (!exact) {
        wipe(decoded.decoded);
        return std::nullopt;
    }
    return take(decoded.decoded);
}

std::string base64_decode_lenient(std::string_view text) {
    std::string data;
    data.reserve(text.size());
    std::size_t in_group = 0;  // data characters of the group being read
    int pads = 0;              // '=' seen since the last data character
    bool complete = false;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '=') {
            // Padding counts only after two data characters of a group; once it fills the
            // group, the text ends there.
            if (in_group >= 2 && in_group + ++pads >= 4) {
                complete = true;
                break;
            }
            continue;
        }
        if (!in_standard_alphabet(c)) continue;
        data.push_back(ch);
        in_group = (in_group + 1) % 4;
        pads = 0;
    }
    if (!complete && in_group == 1) {
        throw Base64Error("Invalid base64-encoded string: number of data characters (" +
                          std::to_string(data.size()) + ") cannot be 1 more than a multiple of 4");
    }
    if (!complete && in_group != 0) throw Base64Error("Incorrect padding");
    // Every character left is of the alphabet; a last group without its padding (ended by it
    // above) is what Qt decodes without asking for the padding.
    auto decoded = QByteArray::fromBase64(
        QByteArray::fromRawData(data.data(), static_cast<qsizetype>(data.size())));
    return take(decoded);
}

}  // namespace velmora::base
