// The settings object the backend sends after sign-in. The input is served as the body of
// GET /settings by a loopback backend; the real store loads it (replacing its table only with a
// JSON object), its readers take the tolerance and the dismissed versions, and a save sends the
// flat members back, which renders every value that came in.

#include <QCoreApplication>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "async/run.h"
#include "backend/api_request_handler.h"
#include "backend/backend_contract.h"
#include "backend/settings_handler.h"
#include "backend_answer.h"

namespace {

using velmora::backend::ApiRequestHandler;
using velmora::backend::SettingsHandler;

SettingsHandler& store() {
    static SettingsHandler& handler = []() -> SettingsHandler& {
        auto& server = velmora::fuzz::backend();
        server.on("POST", velmora::backend::REFRESH_ID_TOKEN_PATH, 200,
                  velmora::fuzz::GOOD_REFRESH_ANSWER);
        server.on("POST", velmora::backend::SETTINGS_PATH, 200, "{}");
        auto& api =
            ApiRequestHandler::get_instance(server.url(), velmora::fuzz::FIRST_REFRESH_TOKEN);
        auto& settings = SettingsHandler::get_instance();
        settings.initialize(&api);
        return settings;
    }();
    return handler;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // The store's calls are tasks on the Qt event loop.
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& settings = store();
    auto& server = velmora::fuzz::backend();
    server.on("GET", velmora::backend::SETTINGS_PATH, 200,
              std::string(reinterpret_cast<const char*>(data), size));
    server.clear_requests();

    settings.update_setting("previous", true);
    const bool loaded = velmora::async::run_until_complete(settings.load_settings());
    const auto all = settings.get_all_settings();
    if (!all.is_object()) std::abort();
    // A load that failed leaves the table as it was.
    if (!loaded && !all.contains("previous")) std::abort();
    (void)settings.get_setting(velmora::backend::TOLERANCE_KEY, 5);
    (void)settings.get_setting(velmora::backend::DISMISSED_VERSIONS_KEY, nullptr);
    (void)velmora::async::run_until_complete(settings.save_settings());
    return 0;
}
