#pragma once

// The user's settings: one process-wide table of key -> value, filled from the backend after
// sign-in and written back when the user saves; readers pass their own default for a key the
// table does not hold. The backend holds the settings. Only values the user saved that it has
// not taken yet stay on this computer (for their own account), win over the backend's older copy
// at the next load, and are sent again, with growing pauses, until it takes them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "async/async.h"
#include "async/scope.h"
#include "backend/api_request_handler.h"
#include "logging/log.h"

namespace velmora::backend {

inline constexpr const char* LANGUAGE_KEY = "transcription/language";
inline constexpr const char* ACTIVATION_MODE_KEY = "transcription/activation_mode";
inline constexpr const char* TOLERANCE_KEY = "ai_assistant/tolerance";
inline constexpr const char* DISMISSED_VERSIONS_KEY =
    "update_settings/dismissed_non_mandatory_versions";

// The pauses before each new attempt to send settings the backend has not taken yet: the first,
// doubled after every failed attempt up to the longest.
inline constexpr std::chrono::milliseconds PENDING_RETRY_FIRST_DELAY{5'000};
inline constexpr std::chrono::milliseconds PENDING_RETRY_LONGEST_DELAY{300'000};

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

    // True when the table was replaced from the backend (a 404 empties it). Values of this
    // account that the backend has not taken yet are laid over its answer and sent again.
    async::Task<bool> load_settings();
    // True when there was nothing to send or the backend accepted the flat settings. When it
    // does not, the values set since the last accepted save wait (has_pending_settings).
    async::Task<bool> save_settings();

    Json get_setting(const std::string& key, Json default_value = nullptr) const;
    void update_setting(const std::string& key, Json value);
    Json get_all_settings() const;

    // Empties the table when the account changes (logout, a new sign-in), so that nothing of one
    // account reaches another's readers or saves. Pending values are put aside with it: their
    // file stays for their account's next load.
    void forget_account_settings();

    // Whether values the user saved still wait for the backend to take them.
    bool has_pending_settings() const;
    // Called on the loop thread with the new value whenever has_pending_settings() changes. One
    // handler at a time; an empty function removes it.
    void set_pending_changed_handler(std::function<void(bool)> handler);

    async::Task<std::pair<bool, std::optional<Json>>> _load_settings_from_server();
    async::Task<bool> _save_settings_to_server(Json settings_data);

    // Tests start from a store without client, with an empty table and nothing pending in
    // memory (files on disk stay: they stand for what a restart finds).
    void reset_for_testing();
    // Tests wait milliseconds where the program waits seconds.
    void set_retry_delays_for_testing(std::chrono::milliseconds first,
                                      std::chrono::milliseconds longest);

  private:
    enum class SendOutcome { Saved, Failed, OtherAccount };

    SettingsHandler();
    ApiRequestHandler* api_handler() const;

    // Sends `settings_data`, only to `account` when one is given.
    async::Task<SendOutcome> _send_settings(Json settings_data, std::optional<std::string> account);
    // After a load: the account the API client named. Another account's pending values are put
    // aside; the first account named takes what was set before; this account's file is read.
    void _take_account(const std::optional<std::string>& account);
    // The pending values to disk for `account`; a failure is reported, and the values stay
    // pending in memory all the same.
    void _persist_pending(const std::optional<std::string>& account, const Json& values);
    // Puts the pending values aside (memory only) and stops sending them.
    void _drop_pending_locked();
    // Sends the pending values again until the backend takes them: after a pause, or `now`
    // (which also wakes a sender that waits).
    void _keep_sending(bool now);
    async::Task<void> _send_pending_until_taken();
    // Tells the handler when has_pending_settings() changed since it was last told.
    void _report_pending();

    logging::Logger _log;
    mutable std::mutex _lock;
    Json _settings_cache = Json::object();
    ApiRequestHandler* _api_handler = nullptr;

    // Guarded by _lock as well:
    // Values set since the backend last took the table, with the value set.
    Json _local_changes = Json::object();
    // Values a save could not deliver (or found on disk at a load), for `_account`.
    Json _pending = Json::object();
    // The backend user whose table the store holds, as the API client named it.
    std::optional<std::string> _account;
    // The account for which a load succeeded: only then may a retry send the whole table,
    // since the backend replaces what it holds with what it receives.
    std::optional<std::string> _loaded_account;
    // Counts the account changes, so that a call that ended after one leaves the new account's
    // values alone.
    std::uint64_t _generation = 0;

    // Loop thread only:
    std::function<void(bool)> _pending_handler;
    bool _reported_pending = false;
    bool _sending_pending = false;
    async::Event _wake_sender;
    std::chrono::milliseconds _first_retry_delay = PENDING_RETRY_FIRST_DELAY;
    std::chrono::milliseconds _longest_retry_delay = PENDING_RETRY_LONGEST_DELAY;
    // Last: the tasks go first when the store does, while all they use still lives. Replaced
    // whole when tests reset the store (a closed scope stays closed).
    std::unique_ptr<async::TaskScope> _tasks = std::make_unique<async::TaskScope>();
};

}  // namespace velmora::backend
