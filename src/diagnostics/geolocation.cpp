#include "diagnostics/geolocation.h"

#include <iostream>
#include <string>

#include "diagnostics/deployment.h"
#include "diagnostics/http.h"

namespace velmora::diagnostics {
namespace {

constexpr long GEOLOCATION_TIMEOUT_SECONDS = 5;

void report_failure(const std::string& error) {
    std::cout << "Error fetching geolocation: " << error << std::endl;
}

}  // namespace

std::optional<nlohmann::json> get_loc() {
    try {
        std::string base = geolocation_url();
        while (!base.empty() && base.back() == '/') base.pop_back();
        HttpRequest request;
        request.url = base + "/json";
        request.timeout_seconds = GEOLOCATION_TIMEOUT_SECONDS;
        const HttpResponse response = http_request(request);
        raise_for_status(response);
        return nlohmann::json::parse(response.body);
    } catch (const std::exception& e) {
        report_failure(e.what());
    } catch (...) {
        report_failure("unknown error");
    }
    return std::nullopt;
}

}  // namespace velmora::diagnostics
