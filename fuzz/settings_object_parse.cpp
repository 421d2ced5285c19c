// The settings object the backend sends after sign-in, read in process by the function the store
// reads GET /settings with: the input is the body as the API client hands it on (parsed with the
// limits for outside input), as in settings_object, which sends the same inputs over HTTP. A 200
// gives the object itself or base::Error, a 404 an empty table, anything else nothing; every flat
// member renders as a save sends it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backend/api_request_handler.h"
#include "backend/settings_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace backend = velmora::backend;
    const std::string body(reinterpret_cast<const char*>(data), size);
    const auto response = backend::api_response(200, body);
    try {
        const auto settings = backend::settings_from_answer(response);
        if (!settings || !settings->is_object()) std::abort();
        if (!response.json || *settings != *response.json) std::abort();
        for (const auto& [key, value] : settings->items()) {
            if (!value.is_object() && !value.is_array()) (void)backend::Json{{key, value}}.dump();
        }
    } catch (const velmora::base::Error&) {
        // Not an object: the table stays as it was.
        if (response.json && response.json->is_object()) std::abort();
    }

    // The same body with the other statuses the store tells apart.
    const auto missing = backend::settings_from_answer(backend::api_response(404, body));
    if (!missing || !missing->is_object() || !missing->empty()) std::abort();
    if (backend::settings_from_answer(backend::api_response(500, body))) std::abort();
    return 0;
}
