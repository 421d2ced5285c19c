// The answer of the token-refresh endpoint, read in process by the function the API client reads
// it with: the input is the body, with status 403 (the beta restriction) when its first byte is
// odd, else 200, as in refresh_answer, which sends the same inputs over HTTP. A 403 is always the
// restriction; a 200 is a token, no token, or base::Error, and nothing else escapes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backend/api_request_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace backend = velmora::backend;
    const long status = size > 0 && (data[0] & 1) != 0 ? 403 : 200;
    const std::string body(reinterpret_cast<const char*>(data), size);
    try {
        const auto answer = backend::parse_refresh_answer(status, body);
        if (status == 403) std::abort();  // the restriction must not pass as an answer
        // Ten years at most, and never a lifetime that has already run out before it starts.
        if (answer.expires_in < 0 || answer.expires_in > 10LL * 365 * 24 * 60 * 60) std::abort();
        // Only an object gets this far, and the client reads it again as make_request would.
        const auto response = backend::api_response(status, body);
        if (!response.json || !response.json->is_object()) std::abort();
        const auto member = response.json->find("id_token");
        const bool text = member != response.json->end() && member->is_string();
        if (text != answer.id_token.has_value()) std::abort();
    } catch (const backend::ConnectionError& e) {
        if (status != 403) std::abort();
        if (std::string(e.what()).rfind("BetaProgramRestricted: ", 0) != 0) std::abort();
    } catch (const velmora::base::Error&) {
        if (status == 403) std::abort();
    }
    return 0;
}
