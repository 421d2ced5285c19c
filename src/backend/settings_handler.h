#pragma once

// The user's settings: one process-wide table of key -> value, filled from the backend after
// sign-in and written back when the user saves. Nothing is kept on disk; readers pass their own
// default for a key the table does not hold.

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "async/async.h"
#include "backend/api_request_handler.h"
#include "logging/log.h"

namespace velmora::backend {

inline constexpr const char* LANGUAGE_KEY = "transcription/language";
inline constexpr const char* ACTIVATION_MODE_KEY = "transcription/activation_mode";
inline constexpr const char* TOLERANCE_KEY = "ai_assistant/tolerance";
inline constexpr const char* DISMISSED_VERSIONS_KEY =
    "update_settings/dismissed_non_mandatory_versions";

// The table an answer of GET /settings gives, without side effects: the object of a 200, an
// empty table for a 404 (the user has none stored yet), nothing for any other status. Throws
// base::Error for a 200 whose body is not a JSON object.
std::optional<Json> settings_from_answer(const ApiResponse& response);

class SettingsHandler {
  public:
    static SettingsHandler& get_instance();

    SettingsHandler(const SettingsHandler&) = delete;
    SettingsHandler& operator=(const SettingsHandler&) = delete;

    // Gives the store its HTTP client; only the first call takes effect.
    void initialize(ApiRequestHandler* api_handler);

    // True when the table was replaced from the backend (a 404 empties it).
    async::Task<bool> load_settings();
    // True when there was nothing to send or the backend accepted the flat settings.
    async::Task<bool> save_settings();

    Json get_setting(const std::string& key, Json default_value = nullptr) const;
    void update_setting(const std::string& key, Json value);
    Json get_all_settings() const;

    async::Task<std::pair<bool, std::optional<Json>>> _load_settings_from_server();
    async::Task<bool> _save_settings_to_server(Json settings_data);

    // Tests start from a store without client and with an empty table.
    void reset_for_testing();
    // Empties the cached table: a sign-out, or a new sign-in before its own table is loaded,
    // must not leave the previous account's settings in use when the load fails.
    void forget_account_settings();

  private:
    SettingsHandler();
    ApiRequestHandler* api_handler() const;

    logging::Logger _log;
    mutable std::mutex _lock;
    Json _settings_cache = Json::object();
    ApiRequestHandler* _api_handler = nullptr;
};

}  // namespace velmora::backend
