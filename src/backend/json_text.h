#pragma once

// JSON text in the byte format the backend and the transcription service were built against:
// ", " between items, ": " after keys, members in their stored order, and pure ASCII output —
// every character outside printable ASCII is a lower-case \uXXXX escape (a surrogate pair beyond
// U+FFFF), with the short escapes \" \\ \n \r \t \b \f. "/" stays as is. Numbers print as the
// reference side prints them: integers in decimal, floats as the shortest text that reads back to
// the same double ("0.1", "1.0", "1e-07", "1e+16"), and NaN / Infinity / -Infinity for the
// non-finite values.
//
// Strings are taken as UTF-8. An ill-formed sequence never reaches the wire: each maximal
// ill-formed subpart becomes one U+FFFD ("\ufffd"), the usual replacement policy, so the text stays
// valid JSON and the neighbouring characters survive.

#include <nlohmann/json.hpp>
#include <string>

namespace velmora::backend {

// Throws std::invalid_argument for a binary or discarded value, which has no JSON text.
std::string to_reference_json(const nlohmann::ordered_json& value);

}  // namespace velmora::backend
