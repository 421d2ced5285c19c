#pragma once

// Public IP-geolocation lookup, recorded when a user signs in.

#include <nlohmann/json.hpp>
#include <optional>

namespace velmora::diagnostics {

// Blocking GET of the geolocation service's "/json" endpoint (5 s limit). Returns the parsed
// answer, or nothing on any failure, which is logged as a warning without a log upload (the
// lookup is optional). Never throws.
std::optional<nlohmann::json> get_loc();

}  // namespace velmora::diagnostics
