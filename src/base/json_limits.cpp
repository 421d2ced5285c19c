#include "base/json_limits.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/text_codec.h"

namespace velmora::base {
namespace {

template <class Json>
std::optional<Json> parse_limited(std::string_view text, int max_depth) {
    bool too_deep = false;
    // The callback sees the depth of the container being opened (0 for the outermost). Refusing
    // it drops the whole subtree unbuilt, so the value in memory never gets deeper than the limit
    // even while the rest of the text is still read.
    const typename Json::parser_callback_t refuse_depth =
        [&too_deep, max_depth](int depth, typename Json::parse_event_t event, Json&) {
            if ((event == Json::parse_event_t::object_start ||
                 event == Json::parse_event_t::array_start) &&
                depth >= max_depth) {
                too_deep = true;
                return false;
            }
            return true;
        };
    try {
        Json value = Json::parse(text.begin(), text.end(), refuse_depth,
                                 /*allow_exceptions=*/false);
        if (too_deep || value.is_discarded()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;  // allocation failure; malformed text never throws here
    }
}

void append_plain(std::string& out, std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out.push_back(c);
        }
    }
}

template <class Json>
std::string scalar_text(const Json& value) {
    // Compact JSON of a scalar; dump() escapes control characters and, with `replace`, does not
    // throw on a string that is not UTF-8.
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

template <class Json>
std::string log_text(const Json& value, std::size_t max_chars) {
    std::string out;
    bool cut_short = false;
    try {
        if (value.is_string()) {
            append_plain(out, value.template get_ref<const std::string&>());
        } else {
            struct Frame {
                const Json* container;
                typename Json::const_iterator next;
            };
            std::vector<Frame> stack;
            // Emits one value; a container is opened and its members are visited by the loop.
            const auto open = [&](const Json& v) {
                if (v.is_object()) {
                    out.push_back('{');
                    stack.push_back({&v, v.cbegin()});
                } else if (v.is_array()) {
                    out.push_back('[');
                    stack.push_back({&v, v.cbegin()});
                } else if (v.is_binary() || v.is_discarded()) {
                    out += "null";
                } else {
                    out += scalar_text(v);
                }
            };
            open(value);
            while (!stack.empty() && out.size() <= max_chars) {
                Frame& frame = stack.back();
                if (frame.next == frame.container->cend()) {
                    out.push_back(frame.container->is_object() ? '}' : ']');
                    stack.pop_back();
                    continue;
                }
                if (frame.next != frame.container->cbegin()) out.push_back(',');
                const auto member = frame.next++;
                if (frame.container->is_object()) {
                    out += scalar_text(Json(member.key()));
                    out.push_back(':');
                }
                open(*member);  // may grow `stack`; `frame` is not used after this
            }
        }
    } catch (const std::exception&) {
        cut_short = true;  // allocation failure: keep what was written
    }
    if (out.size() > max_chars || cut_short) {
        // Never split a UTF-8 sequence.
        out.resize(utf8_prefix_length(out, max_chars));
        out += "...";
    }
    return out;
}

}  // namespace

std::optional<nlohmann::json> parse_json_limited(std::string_view text, int max_depth) {
    return parse_limited<nlohmann::json>(text, max_depth);
}

std::optional<nlohmann::ordered_json> parse_ordered_json_limited(std::string_view text,
                                                                 int max_depth) {
    return parse_limited<nlohmann::ordered_json>(text, max_depth);
}

std::string json_log_text(const nlohmann::json& value, std::size_t max_chars) {
    return log_text(value, max_chars);
}

std::string json_log_text(const nlohmann::ordered_json& value, std::size_t max_chars) {
    return log_text(value, max_chars);
}

}  // namespace velmora::base
