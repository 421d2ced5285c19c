/*
 * Turns a JSON tree into one ASCII string. The walk in to_reference_json keeps its open arrays and
 * objects on an explicit stack and hands each leaf to append_scalar, which picks the literal,
 * number or string writer; object keys go straight to append_string. The helpers append to the
 * same string and keep no state between calls, so the order of calls is the order of the text.
 * That string is local to the walk, so a throw for an unprintable leaf leaves the caller no
 * partial text.
 */
#include "backend/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/text_codec.h"

namespace velmora::backend {
namespace {

void append_u_escape(std::string& out, std::uint32_t unit) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(HEX[(unit >> shift) & 0xF]);
}

void append_code_point(std::string& out, char32_t cp) {
    switch (cp) {
        case U'"':
            out += "\\\"";
            return;
        case U'\\':
            out += "\\\\";
            return;
        case U'\n':
            out += "\\n";
            return;
        case U'\r':
            out += "\\r";
            return;
        case U'\t':
            out += "\\t";
            return;
        case U'\b':
            out += "\\b";
            return;
        case U'\f':
            out += "\\f";
            return;
        default:
            break;
    }
    // DEL (0x7F) lies outside this range, so it is escaped like the control characters that have
    // no short form.
    if (cp >= 0x20 && cp <= 0x7E) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x10000) {
        append_u_escape(out, cp);
    } else {
        // The offset has at most 20 bits, ten for each surrogate. U+1F600 gives offset 0xF600,
        // hence 0xD83D and 0xDE00.
        const std::uint32_t offset = cp - 0x10000;
        append_u_escape(out, 0xD800 + (offset >> 10));
        append_u_escape(out, 0xDC00 + (offset & 0x3FF));
    }
}

void append_string(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < text.size()) {
        // An ill-formed step is U+FFFD in place of its maximal subpart.
        const auto step = base::decode_utf8(text, pos);
        append_code_point(out, step.code_point);
        // The loop ends only if each step consumes at least one byte, ill-formed input included.
        pos += step.size;
    }
    out.push_back('"');
}

// Shortest round-trip digits, laid out like the reference side's float text: positional between
// 1e-4 and 1e16 (always with a fractional part), otherwise d[.ddd]e±XX with at least two exponent
// digits.
void append_float(std::string& out, double value) {
    // Non-finite values must leave first: to_chars gives them no exponent, and the parsing below
    // needs the 'e'.
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-Infinity" : "Infinity";
        return;
    }
    char buffer[64];
    // Without a precision, to_chars gives the shortest digits that round-trip. A double needs far
    // less than 64 characters, so the error code is not checked.
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));

    // The sign is taken from the text, not by comparing the value, so negative zero keeps it and
    // prints as -0.0.
    if (scientific.front() == '-') {
        out.push_back('-');
        scientific.remove_prefix(1);
    }
    const auto e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    std::string_view exponent_text = scientific.substr(e + 1);
    const bool negative_exponent = exponent_text.front() == '-';
    exponent_text.remove_prefix(1);  // to_chars always writes the sign
    int exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    if (negative_exponent) exponent = -exponent;

    // Digits before the decimal point when written positionally.
    const int point = exponent + 1;
    const auto digit_count = static_cast<int>(digits.size());
    // 1e-4 has point -3 and stays positional, 1e-5 has -4 and does not; at the top, 1e15 has 16
    // and 1e16 has 17.
    if (point > -4 && point <= 16) {
        // 0.00015 has digits "15" and point -3, so three zeros go before them.
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (point >= digit_count) {
            // 1500 has digits "15" and point 4, so two zeros are added before ".0".
            out += digits;
            out.append(static_cast<std::size_t>(point - digit_count), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(point));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(point));
        }
        return;
    }
    out.push_back(digits[0]);
    if (digit_count > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out.push_back('0');
    out += std::to_string(magnitude);
}

// Signed and unsigned integers are read through their own types, so values above the int64 maximum
// print correctly.
void append_scalar(std::string& out, const nlohmann::ordered_json& value) {
    using Type = nlohmann::ordered_json::value_t;
    switch (value.type()) {
        case Type::null:
            out += "null";
            return;
        case Type::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Type::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        case Type::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case Type::number_float:
            append_float(out, value.get<double>());
            return;
        case Type::string:
            append_string(out, value.get_ref<const std::string&>());
            return;
        case Type::array:
        case Type::object:
        case Type::binary:
        case Type::discarded:
            break;
    }
    throw std::invalid_argument(std::string("a JSON ") + value.type_name() +
                                " value has no JSON text");
}

}  // namespace

// Walks the value with a stack of its own rather than by recursion: the program writes values it
// built itself, and their depth is not bounded by any parse limit.
std::string to_reference_json(const nlohmann::ordered_json& value) {
    // Points into the caller's tree without copying; `next` is the child to write next.
    struct Frame {
        const nlohmann::ordered_json* container;
        nlohmann::ordered_json::const_iterator next;
    };
    std::string out;
    std::vector<Frame> open_containers;
    // Only the opening bracket is written here; the loop writes the closing one, for empty
    // containers too.
    const auto begin_value = [&](const nlohmann::ordered_json& v) {
        if (v.is_array() || v.is_object()) {
            out.push_back(v.is_array() ? '[' : '{');
            open_containers.push_back({&v, v.cbegin()});
        } else {
            append_scalar(out, v);
        }
    };
    begin_value(value);
    while (!open_containers.empty()) {
        Frame& frame = open_containers.back();
        if (frame.next == frame.container->cend()) {
            out.push_back(frame.container->is_array() ? ']' : '}');
            open_containers.pop_back();
            continue;
        }
        if (frame.next != frame.container->cbegin()) out += ", ";
        // Advanced before the child is opened, so the parent resumes at the following member once
        // the child's frame is popped.
        const auto member = frame.next++;
        if (frame.container->is_object()) {
            append_string(out, member.key());
            out += ": ";
        }
        begin_value(*member);  // may grow the stack, so `frame` is not used after it
    }
    return out;
}

}  // namespace velmora::backend
