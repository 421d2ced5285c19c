#include "diagnostics/geolocation.h"

#include <string>

#include "base/json_limits.h"
#include "config/deployment.h"
#include "logging/log.h"
#include "net/http.h"

namespace velmora::diagnostics {
namespace {

constexpr long GEOLOCATION_TIMEOUT_SECONDS = 5;

// The lookup is optional: its failure is a warning, and asks for no log upload.
void report_failure(const std::string& error) {
    VLOG_WARNING(logging::get_logger("Geolocation"), "Error fetching geolocation: {}", error);
}

}  // namespace

std::optional<nlohmann::json> get_loc() {
    try {
        std::string base = config::geolocation_url();
        while (!base.empty() && base.back() == '/') base.pop_back();
        net::HttpRequest request;
        request.url = base + "/json";
        request.timeout_seconds = GEOLOCATION_TIMEOUT_SECONDS;
        const net::HttpResponse response = http_request(request);
        raise_for_status(response);
        // The answer is passed on and copied by the sign-in; one nested deeper than any
        // description of an address needs is refused like text that is not JSON.
        auto location = base::parse_json_limited(response.body);
        if (!location) {
            report_failure("the answer is not JSON, or nests deeper than " +
                           std::to_string(base::MAX_JSON_DEPTH) + " levels");
            return std::nullopt;
        }
        return location;
    } catch (const std::exception& e) {
        report_failure(e.what());
    } catch (...) {
        report_failure("unknown error");
    }
    return std::nullopt;
}

}  // namespace velmora::diagnostics
