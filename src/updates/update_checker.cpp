/*
 * Fetches the update information for this platform and decides whether it names a version newer
 * than the running one. A check runs in three stages: the request in get_latest_version_info, the
 * body parse in parse_update_info, and the judgement in read_update_info, which neither logs nor
 * touches the network. Fetch failures are logged and become an absent value, while an answer of
 * the wrong JSON shape is thrown through to the caller. The running version is parsed once, at
 * construction, and a check ends before any request if that parse failed.
 */
#include "updates/update_checker.h"

#include "base/json_limits.h"
#include "config/deployment.h"
#include "diagnostics/log_upload.h"
#include "platform/system_info.h"

namespace velmora::updates {
namespace {

// Raised for an answer whose status is outside 2xx; reported like a transport error.
class UpdateInfoStatusError : public base::Error {
  public:
    using base::Error::Error;
};

// Texts and values from outside as a log line shows them: one line, bounded.
std::string printable(const std::string& text) {
    return base::json_log_text(Json(text));
}
std::string json_text(const Json& value, std::size_t limit = 2000) {
    return base::json_log_text(value, limit);
}

// What counts as "no information": an absent value or an empty one.
bool is_empty_answer(const Json& value) {
    if (value.is_null()) return true;
    // Only false and zero count as empty here; true or 5 does not, so read_update_info goes on to
    // refuse it as a non-object.
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number()) return value.get<double>() == 0;
    if (value.is_string() || value.is_array() || value.is_object()) return value.empty();
    return false;
}

std::string status_error_text(long status, const std::string& url) {
    // Both ranges are half open: 404 reads "404 Client Error for url: ...", 503 a "Server Error",
    // and 302 falls through to "Unexpected Status".
    const char* kind = status >= 400 && status < 500   ? "Client Error"
                       : status >= 500 && status < 600 ? "Server Error"
                                                       : "Unexpected Status";
    return std::to_string(status) + " " + kind + " for url: " + url;
}

// Turns a parse failure into an absent value, so a bad version text does not make the
// UpdateChecker constructor throw; check_for_updates tests for the absence later.
std::optional<Version> parse_current_version(const std::string& text) {
    try {
        return Version(text);
    } catch (const InvalidVersion& e) {
        // A logger of its own is needed because this runs while current_version is being
        // initialised, and _log is declared after it and does not exist yet.
        auto log = logging::get_logger("UpdateChecker");
        VREPORT_ERROR(log, "Could not parse the application version '{}': {}", printable(text),
                      e.what());
        return std::nullopt;
    }
}

}  // namespace

Json parse_update_info(const std::string& body) {
    // Parsed here with the depth limit for outside input, whatever the client parsed.
    auto update_data = base::parse_ordered_json_limited(body);
    if (!update_data) throw base::Error("the update information is not JSON");
    return std::move(*update_data);
}

UpdateInfoReading read_update_info(const Json& info, const Version& current) {
    UpdateInfoReading reading;
    // The reading still has its default outcome, which is empty.
    if (is_empty_answer(info)) return reading;
    if (!info.is_object()) {
        throw UpdateInfoError("The update information is not a JSON object but " +
                              std::string(info.type_name()) + ": " + json_text(info, 100));
    }

    const auto field = info.find("latest_version");
    // A null or "" value is treated like a missing key, so it is reported as missing and not as an
    // unparsable version.
    if (field == info.end() || field->is_null() ||
        (field->is_string() && field->get_ref<const std::string&>().empty())) {
        reading.outcome = UpdateInfoReading::Outcome::no_latest_version;
        return reading;
    }
    // Stored before parsing so that the caller can still log the text when the version turns out
    // to be invalid.
    reading.latest_version_text =
        field->is_string() ? field->get<std::string>() : json_text(*field, 100);
    try {
        // A JSON number is refused even if its digits look like a version, since 1.10 as a number
        // equals 1.1. Throwing here shares the handler below with real parse failures.
        if (!field->is_string()) {
            throw InvalidVersion("Invalid version: " + reading.latest_version_text + " is a " +
                                 field->type_name() + ", not a text");
        }
        reading.latest.emplace(reading.latest_version_text);
    } catch (const InvalidVersion& e) {
        reading.outcome = UpdateInfoReading::Outcome::invalid_latest_version;
        reading.problem = e.what();
        return reading;
    }
    // Strictly greater, by version order and not text order: against a current 1.9, "1.10" is
    // newer, while "1.9.0" equals it and "1.9rc1" precedes it, so both give not_newer.
    reading.outcome = *reading.latest > current ? UpdateInfoReading::Outcome::newer
                                                : UpdateInfoReading::Outcome::not_newer;
    return reading;
}

std::string update_endpoint_url() {
    return config::update_url();
}

// Members are initialised in declaration order, so current_version must stay declared after
// current_version_str: it parses the member, as version_text has already been moved from. The API
// client is held as a plain pointer and is not deleted here, so it must stay alive while a request
// uses it.
UpdateChecker::UpdateChecker(backend::ApiRequestHandler* api, std::string version_text)
    : api_request_handler(api),
      current_version_str(std::move(version_text)),
      current_version(parse_current_version(current_version_str)),
      _log(logging::get_logger("UpdateChecker")) {}

std::string UpdateChecker::get_system_info() {
    auto& system = platform::system_info();
    if (system.is_macos()) {
        const auto processor = system.processor();
        if (processor == "arm64") return "MacOS Apple Silicon";
        if (processor == "x86_64") return "MacOS Intel";
        return "MacOS Unknown Architecture (" + processor + ")";
    }
    return system.os_name();
}

std::optional<Json> UpdateChecker::get_latest_version_info() {
    try {
        const auto system_identifier = get_system_info();
        const auto url = update_endpoint_url();
        backend::RequestOptions options;
        options.params = {{"system_identifier", system_identifier}};
        options.timeout_seconds = UPDATE_INFO_TIMEOUT_SECONDS;
        VLOG_INFO(_log,
                  "Fetching update info from: {} with URL parameters: {{'system_identifier': "
                  "'{}'}}",
                  url, system_identifier);
        // Loaded once, so the null test and the request use the same pointer even if another
        // thread sets a new one in between.
        auto* api = api_request_handler.load();
        if (api == nullptr) {
            throw base::Error("no API client is set for the update-information request");
        }
        const auto response = api->make_request("GET", url, options);
        if (response.status < 200 || response.status >= 300) {
            // The query is rebuilt for the message because the request carries it separately in
            // options.params; escaping turns the spaces of "MacOS Apple Silicon" into a valid URL
            // form.
            throw UpdateInfoStatusError(status_error_text(
                response.status, url + "?system_identifier=" + net::url_escape(system_identifier)));
        }
        auto update_data = parse_update_info(response.text);
        VLOG_INFO(_log, "Successfully fetched update info: {}", json_text(update_data));
        return update_data;
    } catch (const backend::RequestError& e) {
        VREPORT_ERROR(_log, "Error fetching update information from endpoint: {}", e.what());
    } catch (const UpdateInfoStatusError& e) {
        VREPORT_ERROR(_log, "Error fetching update information from endpoint: {}", e.what());
    } catch (const std::exception& e) {
        // Must remain the last handler, as it would otherwise take the more specific errors above.
        // A missing API client and a body that is not JSON end up here.
        VREPORT_ERROR(_log, "An unexpected error occurred while fetching/parsing update info: {}",
                      e.what());
    }
    return std::nullopt;
}

std::pair<bool, std::optional<Json>> UpdateChecker::check_for_updates() {
    if (!current_version) {
        VLOG_ERROR(_log, "Current version is not set or invalid. Cannot check for updates.");
        return {false, std::nullopt};
    }
    VLOG_INFO(_log, "Checking for updates. Current version: {}", current_version_str);

    auto info = get_latest_version_info();
    if (!info) {
        // A failed fetch has reported itself.
        VLOG_WARNING(_log, "Could not retrieve latest version information. Skipping update check.");
        return {false, std::nullopt};
    }
    // Outside any try block, so an UpdateInfoError for a list or a number leaves this method. The
    // early return above guarantees that current_version holds a value.
    const auto reading = read_update_info(*info, *current_version);
    switch (reading.outcome) {
        case UpdateInfoReading::Outcome::empty:
            VREPORT_ERROR_AT(_log, spdlog::level::warn,
                             "Could not retrieve latest version information. Skipping update "
                             "check.");
            return {false, std::nullopt};
        case UpdateInfoReading::Outcome::no_latest_version:
            VREPORT_ERROR(_log, "Manifest is missing 'latest_version' field.");
            return {false, std::nullopt};
        case UpdateInfoReading::Outcome::invalid_latest_version:
            VREPORT_ERROR(_log, "Could not parse latest version string '{}' from manifest: {}",
                          printable(reading.latest_version_text), reading.problem);
            return {false, std::nullopt};
        // Both outcomes carry a parsed version and go on to the shared log line; the cases above
        // have all returned.
        case UpdateInfoReading::Outcome::newer:
        case UpdateInfoReading::Outcome::not_newer:
            break;
    }

    VLOG_INFO(_log, "Latest version available from endpoint: {}",
              printable(reading.latest_version_text));
    // A newer reading always carries the version it read.
    if (reading.outcome == UpdateInfoReading::Outcome::newer && reading.latest) {
        VLOG_INFO(_log, "Update available: version {} is newer than the current version {}.",
                  reading.latest->str(), current_version->str());
        // The reading keeps its own copies of the version texts, so moving the information out
        // does not affect it.
        return {true, std::move(info)};
    }
    VLOG_INFO(_log, "No update available. Current version is up-to-date or newer.");
    return {false, std::move(info)};
}

}  // namespace velmora::updates
