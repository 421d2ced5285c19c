// The update information. The input is served by a loopback backend as the body of the update
// endpoint, and the real checker fetches and judges it: an update, no update, or UpdateInfoError
// for JSON that is not an object. The download link it names goes through the file-name rule the
// download uses, which must never yield a name that leaves the download folder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backend/api_request_handler.h"
#include "backend/backend_contract.h"
#include "backend_answer.h"
#include "updates/update_checker.h"

namespace {

using velmora::updates::UpdateChecker;

constexpr const char* UPDATE_PATH = "/update_info";

UpdateChecker& checker() {
    static UpdateChecker* instance = [] {
        auto& server = velmora::fuzz::backend();
        ::setenv("VELMORA_UPDATE_URL", (server.url() + UPDATE_PATH).c_str(), 1);
        server.on("POST", velmora::backend::REFRESH_ID_TOKEN_PATH, 200,
                  velmora::fuzz::GOOD_REFRESH_ANSWER);
        auto& api = velmora::backend::ApiRequestHandler::get_instance(
            server.url(), velmora::fuzz::FIRST_REFRESH_TOKEN);
        return new UpdateChecker(&api, "0.1.0");
    }();
    return *instance;
}

void check_file_name(const std::string& url) {
    try {
        const auto name = velmora::updates::download_file_name(url);
        if (name.empty() || name == "." || name == ".." ||
            name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
            std::abort();
        }
    } catch (const velmora::base::Error&) {
        // Not a URL: the download is refused.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& update_checker = checker();
    auto& server = velmora::fuzz::backend();
    const std::string body(reinterpret_cast<const char*>(data), size);
    server.on("GET", UPDATE_PATH, 200, body);
    server.clear_requests();
    try {
        const auto [newer, info] = update_checker.check_for_updates();
        if (newer && !info) std::abort();
        if (info) {
            const auto link = info->find("download_url");
            if (link != info->end() && link->is_string()) check_file_name(link->get<std::string>());
        }
    } catch (const velmora::updates::UpdateInfoError&) {
        // JSON that is not an object: reported to the caller.
    }
    check_file_name(body);
    return 0;
}
