#include "backend/settings_handler.h"

#include "backend/backend_contract.h"
#include "diagnostics/log_upload.h"

namespace velmora::backend {
namespace {

bool is_flat(const Json& v) {
    return !v.is_object() && !v.is_array();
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
    if (response.status == 404) return Json::object();
    return std::nullopt;
}

SettingsHandler& SettingsHandler::get_instance() {
    // Function-local static: created once, also under concurrent first use.
    static SettingsHandler* handler = new SettingsHandler();
    return *handler;
}

SettingsHandler::SettingsHandler() : _log(logging::get_logger("SettingsHandler")) {}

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

void SettingsHandler::forget_account_settings() {
    std::lock_guard lock(_lock);
    _settings_cache = Json::object();
}

void SettingsHandler::reset_for_testing() {
    std::lock_guard lock(_lock);
    _api_handler = nullptr;
    _settings_cache = Json::object();
}

Json SettingsHandler::get_setting(const std::string& key, Json default_value) const {
    std::lock_guard lock(_lock);
    auto it = _settings_cache.find(key);
    if (it == _settings_cache.end()) return default_value;
    return *it;
}

void SettingsHandler::update_setting(const std::string& key, Json value) {
    std::lock_guard lock(_lock);
    _settings_cache[key] = std::move(value);
}

Json SettingsHandler::get_all_settings() const {
    std::lock_guard lock(_lock);
    return _settings_cache;
}

async::Task<bool> SettingsHandler::load_settings() {
    if (api_handler() == nullptr) {
        VLOG_ERROR(_log, "ApiRequestHandler not initialized. Cannot load settings.");
        co_return false;
    }
    auto [ok, settings] = co_await _load_settings_from_server();
    if (ok && settings) {
        {
            std::lock_guard lock(_lock);
            _settings_cache = std::move(*settings);
        }
        VLOG_INFO(_log, "Settings loaded successfully from server and cache updated.");
        co_return true;
    }
    VLOG_WARNING(_log,
                 "Failed to load settings from server or no settings found. Using default/cached "
                 "values.");
    co_return false;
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
    if (api_handler() == nullptr) {
        VLOG_ERROR(_log, "ApiRequestHandler not initialized. Cannot save settings.");
        co_return false;
    }
    const Json all = get_all_settings();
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
    if (co_await _save_settings_to_server(std::move(flat))) {
        VLOG_INFO(_log, "Settings saved successfully to server.");
        co_return true;
    }
    VLOG_ERROR(_log, "Failed to save settings to server.");
    co_return false;
}

async::Task<bool> SettingsHandler::_save_settings_to_server(Json settings_data) {
    auto* api = api_handler();
    if (api == nullptr) co_return false;
    try {
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
        const auto response = co_await async::run_blocking([api, settings_data] {
            return api->set_settings(settings_data, SETTINGS_POST_TIMEOUT_SECONDS);
        });
        if (response.status == 200) co_return true;
        VREPORT_ERROR(_log, "Error saving settings: {} - {}", response.status, response.text);
    } catch (const std::exception& e) {
        VREPORT_ERROR(_log, "Exception during settings save: {}", e.what());
    }
    co_return false;
}

}  // namespace velmora::backend
