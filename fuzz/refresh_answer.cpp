// The answer of the token-refresh endpoint, read by ApiRequestHandler when it exchanges the
// refresh token for an ID token. The input is served as the answer's body by a loopback backend
// (status 200, or 403 when the first byte is odd, which takes the beta-restriction path), and the
// real client asks for an ID token: it must get one, get none, or raise ConnectionError for the
// 403, and an ID token it hands out is never empty.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backend/api_request_handler.h"
#include "backend/backend_contract.h"
#include "backend_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velmora::backend::ApiRequestHandler;
    auto& server = velmora::fuzz::backend();
    const int status = size > 0 && (data[0] & 1) != 0 ? 403 : 200;
    const std::string body(reinterpret_cast<const char*>(data), size);
    server.on("POST", velmora::backend::REFRESH_ID_TOKEN_PATH, status, body);
    server.clear_requests();

    // A fresh start for every input: no ID token yet, so the first call refreshes.
    auto& api = ApiRequestHandler::get_instance(server.url(), velmora::fuzz::FIRST_REFRESH_TOKEN);
    api.reset();
    ApiRequestHandler::get_instance(server.url(), velmora::fuzz::FIRST_REFRESH_TOKEN);
    try {
        const auto token = api.get_id_token();
        if (status == 403) std::abort();  // the restriction must not pass as a token
        if (token && token->empty()) std::abort();
    } catch (const velmora::backend::ConnectionError&) {
        if (status != 403) std::abort();
    }
    return 0;
}
