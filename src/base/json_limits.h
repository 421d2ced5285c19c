#pragma once

// Limits for JSON that comes from outside the program. nlohmann parses any depth, but copying,
// dumping and destroying a value recurse once per level, so a few tens of kilobytes of brackets
// from a peer would overflow the stack long after the parse succeeded. Every parse of outside
// input goes through these functions and treats a too deep text like any other malformed text.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::base {

// Far deeper than any answer a service of ours sends, far shallower than what hurts the stack.
constexpr int MAX_JSON_DEPTH = 64;

// The parsed value, or nothing for text that is not JSON or nests arrays/objects deeper than
// max_depth (a bare scalar has depth 0, "[]" and "{}" depth 1). Never throws.
std::optional<nlohmann::json> parse_json_limited(std::string_view text,
                                                 int max_depth = MAX_JSON_DEPTH);
std::optional<nlohmann::ordered_json> parse_ordered_json_limited(std::string_view text,
                                                                 int max_depth = MAX_JSON_DEPTH);

// A one-line rendering of any value for a log line: a string as its own text, anything else as
// compact JSON. Control characters are escaped so the line stays one line; a rendering longer than
// max_chars is cut (on a character boundary) and ends in "...". Walks the value without recursion,
// so any value the program holds is safe. Never throws.
std::string json_log_text(const nlohmann::json& value, std::size_t max_chars = 200);
std::string json_log_text(const nlohmann::ordered_json& value, std::size_t max_chars = 200);

}  // namespace velmora::base
