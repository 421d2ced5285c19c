/*
 * Holds the settings table behind a mutex, exchanges it with the server and keeps the user's
 * changes until a save delivers them. A change moves from _local_changes to _pending when a save
 * fails, and a single background sender then loads or saves again after a pause. After each
 * request, _generation and _account show whether the table still belongs to the account the call
 * began with. _lock is released before every co_await and disk access, while the handler, wake
 * event and delays belong to the loop thread. Without a prior initialize, load_settings and
 * save_settings return false.
 */
#include "backend/settings_handler.h"

#include <algorithm>

#include "backend/backend_contract.h"
#include "backend/pending_settings.h"
#include "diagnostics/log_upload.h"

namespace velmora::backend {
namespace {

// Null counts as flat, like strings, numbers and booleans; save_settings leaves objects and arrays
// out of what it sends.
bool is_flat(const Json& v) {
    return !v.is_object() && !v.is_array();
}

// `base` with every member of `top` laid over it.
Json overlaid(Json base, const Json& top) {
    // Merges the top level only, so a nested object in `top` replaces the one in `base` whole:
    // {a:1, b:2} under {b:3, c:4} gives {a:1, b:3, c:4}.
    for (const auto& [key, value] : top.items()) base[key] = value;
    return base;
}

// Turns the event's wait into a Task that wait_for can limit in time. The event is not copied, so
// it must outlive the wait.
async::Task<void> wait_until_set(async::Event* event) {
    co_await event->wait();
}

// Runs `fn` on the loop thread: at once when called there, else queued.
void on_loop(std::function<void()> fn) {
    if (async::on_loop_thread()) {
        fn();
    } else {
        // Queued work may run after the caller has gone on, so callers must not count on its
        // effects when on_loop returns.
        async::post_from_any_thread(std::move(fn));
    }
}

}  // namespace

std::optional<Json> settings_from_answer(const ApiResponse& response) {
    if (response.status == 200) {
        if (!response.json) throw base::Error("the settings answer is not JSON");
        // Anything but an object would replace the table with something no reader
        // understands; it is refused and the table stays as it was.
        if (!response.json->is_object()) {
            throw base::Error("the settings answer is not a JSON object");
        }
        return *response.json;
    }
    // An empty object, not an absent value: load_settings then treats the load as successful and
    // sets _loaded_account, which lets a retry send the table for a user who has none stored.
    if (response.status == 404) return Json::object();
    return std::nullopt;
}

// The object is never deleted, so `this` stays valid in callbacks still queued on the loop.
SettingsHandler& SettingsHandler::get_instance() {
    // Function-local static: created once, also under concurrent first use.
    static SettingsHandler* handler = new SettingsHandler();
    return *handler;
}

SettingsHandler::SettingsHandler() : _log(logging::get_logger("SettingsHandler")) {}

// The pointer is borrowed and used by requests in flight, so the client must outlive them. A null
// pointer leaves the slot open for a later call.
void SettingsHandler::initialize(ApiRequestHandler* api_handler) {
    {
        std::lock_guard lock(_lock);
        if (_api_handler == nullptr) {
            _api_handler = api_handler;
            return;
        }
    }
    VLOG_WARNING(_log, "SettingsHandler already initialized with an ApiRequestHandler.");
}

ApiRequestHandler* SettingsHandler::api_handler() const {
    std::lock_guard lock(_lock);
    return _api_handler;
}

void SettingsHandler::reset_for_testing() {
    _tasks.reset();  // cancels the sender and finishes it now
    _tasks = std::make_unique<async::TaskScope>();
    {
        std::lock_guard lock(_lock);
        _api_handler = nullptr;
        _settings_cache = Json::object();
        _drop_pending_locked();
    }
    _pending_handler = nullptr;
    _reported_pending = false;
    _sending_pending = false;
    _wake_sender.clear();
    _first_retry_delay = PENDING_RETRY_FIRST_DELAY;
    _longest_retry_delay = PENDING_RETRY_LONGEST_DELAY;
}

void SettingsHandler::set_retry_delays_for_testing(std::chrono::milliseconds first,
                                                   std::chrono::milliseconds longest) {
    _first_retry_delay = first;
    _longest_retry_delay = longest;
}

// Returns a copy, so the caller needs no lock. A key stored with a null value yields that null,
// not `default_value`.
Json SettingsHandler::get_setting(const std::string& key, Json default_value) const {
    std::lock_guard lock(_lock);
    auto it = _settings_cache.find(key);
    if (it == _settings_cache.end()) return default_value;
    return *it;
}

// Only memory changes here; nothing is written or sent before save_settings. Both tables change
// under one lock because a save takes its snapshot of both together.
void SettingsHandler::update_setting(const std::string& key, Json value) {
    std::lock_guard lock(_lock);
    _settings_cache[key] = value;
    _local_changes[key] = std::move(value);
}

Json SettingsHandler::get_all_settings() const {
    std::lock_guard lock(_lock);
    return _settings_cache;
}

// Callable from any thread: the table is emptied before the call returns, while the wake event and
// the report, which belong to the loop thread, go through on_loop.
void SettingsHandler::forget_account_settings() {
    {
        std::lock_guard lock(_lock);
        _settings_cache = Json::object();
        _drop_pending_locked();
    }
    on_loop([this] {
        _wake_sender.set();  // a sender still waiting ends now: nothing of this account is left
        _report_pending();
    });
}

// The caller must hold _lock, which is not recursive. Raising _generation lets a save that is
// waiting for its answer notice that its values no longer belong to the table.
void SettingsHandler::_drop_pending_locked() {
    _local_changes = Json::object();
    _pending = Json::object();
    _account.reset();
    _loaded_account.reset();
    ++_generation;
}

// Looks at _pending alone: a value that was set but not yet part of a failed save does not count.
bool SettingsHandler::has_pending_settings() const {
    std::lock_guard lock(_lock);
    return !_pending.empty();
}

// The current state becomes the baseline and the handler is not called with it, so a caller that
// needs the present value asks has_pending_settings.
void SettingsHandler::set_pending_changed_handler(std::function<void(bool)> handler) {
    _pending_handler = std::move(handler);
    _reported_pending = has_pending_settings();
}

void SettingsHandler::_report_pending() {
    const bool pending = has_pending_settings();
    if (pending == _reported_pending) return;
    // Stored before the handler runs, so a nested report sees the new state and does not repeat
    // the call. _lock is not held here, so the handler may use the store.
    _reported_pending = pending;
    if (!pending) VLOG_INFO(_log, "No settings wait for the server any more.");
    // A copy: the handler may replace itself.
    if (auto handler = _pending_handler) handler(pending);
}

void SettingsHandler::_persist_pending(const std::optional<std::string>& account,
                                       const Json& values) {
    if (!account) {
        if (values.empty()) return;
        VLOG_WARNING(_log,
                     "The account of the settings is not known yet; settings not saved to the "
                     "server are kept in memory only.");
        return;
    }
    try {
        // Empty `values` are passed on as well, since the file may still list settings the server
        // has taken by now.
        write_pending_settings(*account, values);
    } catch (const std::exception& e) {
        VREPORT_ERROR(_log, "Could not keep the settings not yet saved to the server on disk: {}",
                      e.what());
    }
}

void SettingsHandler::_take_account(const std::optional<std::string>& account) {
    bool adopted = false;
    std::string read_for;
    {
        std::lock_guard lock(_lock);
        if (account == _account) {
            // Without an account there is no file, and pending values in memory already stand for
            // this account. With none in memory the file is read again.
            if (!_account || !_pending.empty()) return;
        } else if (!_account) {
            // The first account named since the last change: what was set so far is its own.
            _account = account;
            adopted = true;
        } else {
            if (!_pending.empty()) {
                VLOG_INFO(_log,
                          "Another account is signed in: the settings not yet saved for the "
                          "previous one stay on this computer for its next sign-in.");
            }
            // Must come before the assignment below, because it resets _account.
            _drop_pending_locked();
            _account = account;
        }
        if (!_account) return;
        read_for = *_account;
    }
    Json found;
    try {
        found = read_pending_settings(read_for);
    } catch (const std::exception& e) {
        VREPORT_ERROR(_log, "Could not read the settings not yet saved to the server: {}",
                      e.what());
        return;
    }
    Json unsent;
    {
        std::lock_guard lock(_lock);
        // The lock was free during the disk read. If the account changed meanwhile, `found`
        // belongs to the former one and must not enter _pending.
        if (_account != read_for) return;
        if (!found.empty()) {
            VLOG_INFO(_log, "{} settings saved on this computer have not reached the server yet.",
                      found.size());
        }
        // Memory is newer than the file and wins: {a:1, b:2} on disk and {a:3} pending give {a:3,
        // b:2}.
        _pending = overlaid(std::move(found), _pending);
        // Values set before an account was known could not be written, as _persist_pending needs
        // one; they go to disk now.
        if (adopted) unsent = overlaid(_pending, _local_changes);
    }
    if (!unsent.empty()) _persist_pending(read_for, unsent);
}

async::Task<bool> SettingsHandler::load_settings() {
    auto* api = api_handler();
    if (api == nullptr) {
        VLOG_ERROR(_log, "ApiRequestHandler not initialized. Cannot load settings.");
        co_return false;
    }
    auto [ok, settings] = co_await _load_settings_from_server();
    // The account whose tokens made the call: its own pending values, and no one else's, go on.
    _take_account(api->account_id());
    const bool loaded = ok && settings.has_value();
    bool pending = false;
    {
        std::lock_guard lock(_lock);
        if (loaded) {
            _settings_cache = std::move(*settings);
            _local_changes = Json::object();
            // _take_account has run by now, so _account names the user whose table was just
            // fetched.
            _loaded_account = _account;
        }
        // The user's latest choice wins over the backend's older copy, and over the defaults
        // while the backend cannot be reached.
        pending = !_pending.empty();
        if (pending) _settings_cache = overlaid(std::move(_settings_cache), _pending);
    }
    if (loaded) {
        VLOG_INFO(_log, "Settings loaded successfully from server and cache updated.");
    } else {
        VLOG_WARNING(_log,
                     "Failed to load settings from server or no settings found. Using "
                     "default/cached values.");
    }
    if (pending) {
        VLOG_INFO(_log, "Settings not yet saved to the server are applied over the loaded ones.");
        // After a load the whole table may go: send it now.
        _keep_sending(loaded);
    }
    _report_pending();
    co_return loaded;
}

async::Task<std::pair<bool, std::optional<Json>>> SettingsHandler::_load_settings_from_server() {
    using Result = std::pair<bool, std::optional<Json>>;
    auto* api = api_handler();
    if (api == nullptr) co_return Result{false, std::nullopt};
    try {
        const auto response = co_await async::run_blocking(
            [api] { return api->get_settings(SETTINGS_GET_TIMEOUT_SECONDS); });
        if (auto settings = settings_from_answer(response)) {
            if (response.status == 404) {
                VLOG_INFO(_log, "No settings found on server for this user (404).");
            }
            co_return Result{true, std::move(*settings)};
        }
        VREPORT_ERROR(_log, "Error fetching settings: {} - {}", response.status, response.text);
    } catch (const std::exception& e) {
        // The store is where a failed load ends (the false result); the client below only
        // throws.
        VREPORT_ERROR(_log, "Exception during settings fetch: {}", e.what());
    }
    co_return Result{false, std::nullopt};
}

async::Task<bool> SettingsHandler::save_settings() {
    auto* api = api_handler();
    if (api == nullptr) {
        VLOG_ERROR(_log, "ApiRequestHandler not initialized. Cannot save settings.");
        co_return false;
    }
    Json all;
    Json changed;
    std::optional<std::string> account;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(_lock);
        // One lock for the whole snapshot keeps table, changes, account and generation consistent.
        // If _generation is 3 here and 4 after the send, the account changed in between.
        all = _settings_cache;
        changed = overlaid(_pending, _local_changes);
        account = _account;
        generation = _generation;
    }
    Json flat = Json::object();
    for (const auto& [key, value] : all.items()) {
        if (is_flat(value)) {
            flat[key] = value;
        } else {
            VLOG_WARNING(_log, "Skipping non-flat setting '{}' when saving.", key);
        }
    }
    if (flat.empty()) {
        VLOG_INFO(_log, "No flat settings found to save.");
        co_return true;
    }
    // What the user changed, as it leaves now. It is on disk before it leaves: quitting during a
    // slow save, or a crash, must not lose it either.
    Json sending = Json::object();
    for (const auto& [key, value] : changed.items()) {
        // Takes the value that is really sent. A changed key whose current value is not flat is
        // left out, since this save cannot deliver it.
        if (const auto it = flat.find(key); it != flat.end()) sending[key] = *it;
    }
    if (!sending.empty() && account) _persist_pending(account, sending);

    const auto outcome = co_await _send_settings(std::move(flat), account);
    if (!account) account = api->account_id();

    bool account_changed = false;
    Json unsent;
    {
        std::lock_guard lock(_lock);
        // Read before the OtherAccount branch below, which raises _generation itself and must not
        // be mistaken for a change during the send.
        account_changed = generation != _generation;
        if (!account_changed) {
            if (outcome == SendOutcome::Saved) {
                // Taken; a value the user set again meanwhile goes with its own save.
                for (const auto& [key, value] : sending.items()) {
                    // If 3 was sent and the user has set 5 since, the 5 stays in _local_changes
                    // for the next save; an unchanged 3 is removed.
                    if (const auto it = _local_changes.find(key);
                        it != _local_changes.end() && *it == value) {
                        _local_changes.erase(it);
                    }
                    _pending.erase(key);
                }
            } else if (outcome == SendOutcome::Failed) {
                for (const auto& [key, value] : sending.items()) {
                    const auto newer = _local_changes.find(key);
                    // The newer value replaces the one that failed: 3 sent and 5 set meanwhile
                    // leaves 5 pending, and the local entry goes so that the key is held once.
                    _pending[key] = newer != _local_changes.end() ? *newer : value;
                    if (newer != _local_changes.end()) _local_changes.erase(newer);
                }
                if (!_account) _account = account;
            } else {
                // The tokens in use are another account's: nothing went out, and these values
                // wait on disk for their own account's next sign-in.
                _drop_pending_locked();
            }
            unsent = overlaid(_pending, _local_changes);
        }
    }
    if (account_changed) {
        // The store holds another account's table now; this call's values belong to `account`.
        if (account) {
            try {
                // Memory no longer holds this account's values, so its file is merged instead.
                // After a successful send of a=1, a file with {a:1, b:2} keeps b, and one with a=5
                // keeps both.
                Json kept = read_pending_settings(*account);
                for (const auto& [key, value] : sending.items()) {
                    if (outcome != SendOutcome::Saved) {
                        kept[key] = value;
                    } else if (const auto it = kept.find(key); it != kept.end() && *it == value) {
                        kept.erase(it);
                    }
                }
                write_pending_settings(*account, kept);
            } catch (const std::exception& e) {
                VREPORT_ERROR(_log, "Could not keep the settings of the previous account: {}",
                              e.what());
            }
        }
    } else if (outcome != SendOutcome::OtherAccount && (!sending.empty() || !unsent.empty())) {
        // Rewrites the file with what is left, possibly nothing. OtherAccount does not get here:
        // `unsent` is empty then, and the file must keep the values.
        _persist_pending(account, unsent);
    }

    bool saved = outcome == SendOutcome::Saved;
    if (saved) {
        VLOG_INFO(_log, "Settings saved successfully to server.");
    } else {
        VLOG_ERROR(_log, "Failed to save settings to server.");
        if (outcome == SendOutcome::Failed && !account_changed) {
            VLOG_INFO(_log,
                      "The settings are kept on this computer and sent again until the server "
                      "takes them.");
            _keep_sending(false);
        }
    }
    _report_pending();
    co_return saved;
}

// Names no account, so the client gets none to check against, and neither the table nor the
// pending values are touched.
async::Task<bool> SettingsHandler::_save_settings_to_server(Json settings_data) {
    co_return co_await _send_settings(std::move(settings_data), std::nullopt) == SendOutcome::Saved;
}

async::Task<SettingsHandler::SendOutcome> SettingsHandler::_send_settings(
    Json settings_data, std::optional<std::string> account) {
    auto* api = api_handler();
    if (api == nullptr) co_return SendOutcome::Failed;
    try {
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
        const auto response = co_await async::run_blocking([api, settings_data, account] {
            return api->set_settings(settings_data, SETTINGS_POST_TIMEOUT_SECONDS, account);
        });
        // Only 200 counts as taken; a 204, for example, ends as Failed and the values are sent
        // again.
        if (response.status == 200) co_return SendOutcome::Saved;
        VREPORT_ERROR(_log, "Error saving settings: {} - {}", response.status, response.text);
    } catch (const AccountChangedError& e) {
        VLOG_WARNING(_log, "Settings not sent: {}", e.what());
        // Kept apart from Failed because save_settings drops the values from memory on this
        // outcome and starts no retry.
        co_return SendOutcome::OtherAccount;
    } catch (const std::exception& e) {
        VREPORT_ERROR(_log, "Exception during settings save: {}", e.what());
    }
    co_return SendOutcome::Failed;
}

// Loop thread only. load_settings and save_settings also call this from inside the running sender;
// the flag then prevents a second one, and `now` merely skips its next pause.
void SettingsHandler::_keep_sending(bool now) {
    if (now) _wake_sender.set();
    if (_sending_pending) return;
    _sending_pending = true;
    auto task = _tasks->start("send pending settings", _send_pending_until_taken());
    task.add_done_callback([this] { _sending_pending = false; });
}

async::Task<void> SettingsHandler::_send_pending_until_taken() {
    auto delay = _first_retry_delay;
    while (has_pending_settings()) {
        if (!_wake_sender.is_set()) {
            VLOG_INFO(_log, "Sending the settings not yet saved to the server again in {} ms.",
                      delay.count());
            try {
                co_await async::wait_for(wait_until_set(&_wake_sender), delay);
            } catch (const async::TimeoutError&) {
                // The pause is over.
            }
        }
        // Cleared before the work, so that a wake set by load_settings during this round survives
        // and the save follows without a pause.
        _wake_sender.clear();
        // Another save may have delivered the values during the pause, or the account may have
        // been forgotten.
        if (!has_pending_settings()) break;
        auto* api = api_handler();
        if (api == nullptr || !api->is_initialized()) {
            VLOG_INFO(_log,
                      "Signed out: the settings not yet saved to the server wait on this computer "
                      "for the next sign-in.");
            {
                std::lock_guard lock(_lock);
                _drop_pending_locked();
            }
            _report_pending();
            break;
        }
        bool loaded = false;
        {
            std::lock_guard lock(_lock);
            // The has_value check matters: two absent accounts compare equal and would let a table
            // that was never loaded replace the server's.
            loaded = _loaded_account.has_value() && _loaded_account == _account;
        }
        // The backend replaces its whole table with what it receives, so the table is only sent
        // once it was loaded for this account; the load lays the pending values over it and
        // wakes this loop for the save.
        const bool ok = loaded ? co_await save_settings() : co_await load_settings();
        // With the default delays the pauses run 5, 10, 20, 40, 80, 160 and then 300 seconds, as
        // 320 is capped. A success does not shorten them; a newly started sender begins at the
        // first delay again.
        if (!ok) delay = std::min(delay * 2, _longest_retry_delay);
    }
}

}  // namespace velmora::backend
