/*
 * Turns backend calls into authenticated HTTP requests through one shared client object.
 * get_instance has to supply a URL and a refresh token before an ID token can be obtained; after
 * that, make_request and get_id_token check expiry, run refresh_id_token when needed and use the
 * ID token it leaves behind. New tokens are taken over only once parse_refresh_answer has read the
 * answer without an error. _lock guards tokens, expiry and clock and is not recursive, so methods
 * that take it must not call each other. The URL and the account id have small locks of their own,
 * which may be taken while _lock is held.
 */
#include "backend/api_request_handler.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "backend/backend_contract.h"
#include "backend/json_text.h"
#include "base/json_limits.h"
#include "config/identifiers.h"
#include "diagnostics/log_upload.h"

namespace velmora::backend {
namespace {

// A lifetime of 60 s or less therefore counts as expired as soon as it arrives: the call that
// fetched the token still uses it, and the next call refreshes again.
constexpr double EXPIRY_MARGIN_SECONDS = 60;
// Ten years: far beyond any ID token's lifetime, far below where the arithmetic gets inexact.
constexpr long long MAX_EXPIRES_IN_SECONDS = 10LL * 365 * 24 * 60 * 60;

// Guards the instance pointer and the decision to create or initialise, so two threads making the
// first call cannot both create an object. It is taken before _lock, and that order must stay.
std::mutex creation_lock;
ApiRequestHandler* instance = nullptr;  // never destroyed: holders keep references for the run

// Wall-clock time in fractional seconds, the unit _expires_at is kept in. Setting the computer's
// clock forward or back shifts the moment a token counts as expired.
double system_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Every answer of the backend is parsed here; one nested too deep counts as not JSON.
std::optional<Json> parse_json(const std::string& text) {
    return base::parse_ordered_json_limited(text);
}

// "expires_in" as a whole number of seconds: a number, or a text holding a whole number. A
// lifetime below zero or beyond MAX_EXPIRES_IN_SECONDS is no lifetime a backend hands out; it
// fails the refresh rather than leaving a token that never or always counts as expired.
long long expires_in_seconds(const Json& answer) {
    // A missing or null lifetime yields 0, so the token serves the call that fetched it and is
    // refreshed before the next one.
    auto it = answer.find("expires_in");
    if (it == answer.end() || it->is_null()) return 0;
    const auto in_range = [](auto v) { return v >= 0 && v <= MAX_EXPIRES_IN_SECONDS; };
    const auto absurd = [] {
        return base::Error("\"expires_in\" is not a lifetime between 0 and " +
                           std::to_string(MAX_EXPIRES_IN_SECONDS) + " seconds");
    };
    // Unsigned is tested first because the JSON library also reports unsigned values as integers.
    // Reading a value above the signed 64-bit maximum as signed would change it, so the limit is
    // compared in unsigned form.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(MAX_EXPIRES_IN_SECONDS)) throw absurd();
        return static_cast<long long>(v);
    }
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (!in_range(v)) throw absurd();
        return v;
    }
    if (it->is_number_float()) {
        const double v = it->get<double>();
        // Also false for NaN; the range is checked before the conversion, which is only defined
        // for values that fit.
        if (!in_range(v)) throw absurd();
        // Fractions are cut off, not refused: 3599.9 becomes 3599.
        return static_cast<long long>(v);
    }
    if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        // stoll stops at the first character that does not fit and reports how many it used.
        // "3600" uses 4 of 4 and passes; "3600.5" uses 4 of 6 and is refused below, as is "3600 "
        // with its trailing space.
        std::size_t used = 0;
        long long v = 0;
        try {
            v = std::stoll(s, &used);
        } catch (const std::out_of_range&) {
            // Too many digits for a long long is a number out of range, not a malformed text, so
            // it gets the range error. This handler has to precede the general one, which would
            // catch it too.
            throw absurd();
        } catch (const std::exception&) {
            // Text without a leading number, the empty text included, ends up here; zero
            // characters used leads to the error below.
            used = 0;
        }
        if (used == 0 || used != s.size()) {
            throw base::Error("\"expires_in\" is not a whole number of seconds");
        }
        if (!in_range(v)) throw absurd();
        return v;
    }
    throw base::Error("\"expires_in\" is neither a number nor a text");
}

// A member of another type, null included, is treated like a missing one. An "id_token" sent as a
// number therefore makes refresh_id_token fail for want of a token, not with a type error.
std::optional<std::string> text_member(const Json& answer, const char* name) {
    auto it = answer.find(name);
    if (it == answer.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

ApiResponse api_response(long status, std::string body) {
    ApiResponse out;
    out.status = status;
    // Parsing comes before the move, which leaves body without its text. A body that is not JSON
    // leaves json absent but stays readable in text.
    out.json = parse_json(body);
    out.text = std::move(body);
    return out;
}

RefreshAnswer parse_refresh_answer(long status, const std::string& body) {
    // Has to come before the general check for 400 and above, which would turn the restriction
    // into an ordinary error that refresh_id_token swallows.
    if (status == 403) {
        std::string message = "Not authorized for Beta Program.";
        // The default wording survives only when the body is JSON without a "message" member. A
        // message that is not text is written out as JSON, so {"message": 5} gives "5"; a body
        // that is not JSON becomes the message itself.
        if (auto j = parse_json(body)) {
            if (j->is_object() && j->contains("message")) {
                const auto& m = (*j)["message"];
                message = m.is_string() ? m.get<std::string>() : m.dump();
            }
        } else {
            message = body;
        }
        throw ConnectionError("BetaProgramRestricted: " + message);
    }
    if (status >= 400) {
        // The body is not part of the text: a refresh answer may carry tokens.
        throw base::Error("the refresh endpoint answered HTTP " + std::to_string(status));
    }
    const auto answer = parse_json(body);
    if (!answer) throw base::Error("the refresh answer is not JSON");
    if (!answer->is_object()) throw base::Error("the refresh answer is not a JSON object");

    // A missing id_token is not an error here. refresh_id_token rejects it later, after it has
    // kept a rotated refresh token from the same answer.
    RefreshAnswer out;
    out.expires_in = expires_in_seconds(*answer);
    out.id_token = text_member(*answer, "id_token");
    out.user_id = text_member(*answer, "user_id");
    out.refresh_token = text_member(*answer, "refresh_token");
    return out;
}

ApiRequestHandler::ApiRequestHandler()
    : _log(logging::get_logger("ApiRequestHandler")),
      _refresh_token_service(std::make_unique<RefreshTokenService>()),
      _clock(system_now) {}

// Three cases: no object yet, an object emptied by reset, and an initialised one, for which the
// arguments are ignored. The first two need both values and otherwise throw without changing
// anything. After a reset the same object is filled again, so references handed out earlier stay
// valid.
ApiRequestHandler& ApiRequestHandler::get_instance(
    std::optional<std::string> cloud_function_url,
    std::optional<std::string> initial_refresh_token) {
    std::lock_guard creation(creation_lock);
    const bool both = cloud_function_url.has_value() && initial_refresh_token.has_value();
    if (instance == nullptr) {
        if (!both) {
            throw ArgumentError(
                "cloud_function_url and initial_refresh_token must be provided on the first call "
                "to get_instance.");
        }
        instance = new ApiRequestHandler();
        instance->initialise(std::move(*cloud_function_url), std::move(*initial_refresh_token));
    } else if (!instance->_initialized) {
        if (!both) {
            throw ArgumentError(
                "cloud_function_url and initial_refresh_token must be provided to initialize the "
                "singleton.");
        }
        instance->initialise(std::move(*cloud_function_url), std::move(*initial_refresh_token));
    }
    return *instance;
}

// Stays true after reset, which empties the object but does not remove it; is_initialized tells
// the two states apart.
bool ApiRequestHandler::instance_exists() {
    std::lock_guard creation(creation_lock);
    return instance != nullptr;
}

void ApiRequestHandler::initialise(std::string cloud_function_url, std::string refresh_token) {
    std::lock_guard lock(_lock);  // a call still waiting for the lock never runs beside this
    {
        std::lock_guard url(_url_lock);
        _cloud_function_url = std::move(cloud_function_url);
    }
    _refresh_token = std::move(refresh_token);
    // Drops what belonged to the previous refresh token. With no ID token, is_expired holds and
    // the first call fetches one for the new sign-in.
    _id_token.reset();
    _expires_at = 0;
    set_account_id(std::nullopt);
    // Set last because is_initialized reads it without _lock: whoever sees true finds the new
    // tokens already in place.
    _initialized = true;
    VLOG_INFO(_log, "ApiRequestHandler initialized.");
}

// The base URL is kept. Calls made through an old reference then fail for lack of a refresh token
// until get_instance supplies new values.
void ApiRequestHandler::reset() {
    std::lock_guard lock(_lock);
    _refresh_token.reset();
    _id_token.reset();
    _expires_at = 0;
    set_account_id(std::nullopt);
    _initialized = false;
    VLOG_INFO(_log, "ApiRequestHandler reset.");
}

std::optional<std::string> ApiRequestHandler::account_id() const {
    std::lock_guard account(_account_lock);
    return _account_id;
}

void ApiRequestHandler::set_account_id(std::optional<std::string> account) {
    std::lock_guard lock(_account_lock);
    _account_id = std::move(account);
}

void ApiRequestHandler::check_account(const RequestOptions& options) const {
    if (!options.only_for_account) return;
    // Compares two optionals, so an account not yet known differs from a named one and the call is
    // refused.
    if (account_id() != options.only_for_account) {
        throw AccountChangedError(
            "the call belongs to another account than the one signed in; it was not sent");
    }
}

std::string ApiRequestHandler::cloud_function_url() const {
    std::lock_guard url(_url_lock);
    return _cloud_function_url;
}

// Takes _lock because is_expired and refresh_id_token read the clock while holding it.
void ApiRequestHandler::set_clock_for_testing(std::function<double()> clock) {
    std::lock_guard lock(_lock);
    _clock = std::move(clock);
}

// Needs _lock held by the caller. Example: a token fetched at 1000 with a lifetime of 3600 s has
// _expires_at 4600 and counts as expired from 4540 on.
bool ApiRequestHandler::is_expired() const {
    return !_id_token.has_value() || _clock() >= _expires_at - EXPIRY_MARGIN_SECONDS;
}

net::HttpResponse ApiRequestHandler::send(const std::string& method, const std::string& url,
                                          const net::HttpHeaders& headers,
                                          const RequestOptions& options) const {
    net::HttpRequest request;
    request.method = method;
    request.url = url;
    for (std::size_t i = 0; i < options.params.size(); ++i) {
        // The first parameter opens the query unless the URL already has one. Parameters a=1 and
        // b=2 turn "/x" into "/x?a=1&b=2" and "/x?c=3" into "/x?c=3&a=1&b=2".
        request.url += (i == 0 && url.find('?') == std::string::npos) ? '?' : '&';
        request.url += net::url_escape(options.params[i].first) + "=" +
                       net::url_escape(options.params[i].second);
    }
    request.headers = headers;
    if (options.json) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = to_reference_json(*options.json);
    }
    request.timeout_seconds = options.timeout_seconds;
    return net::http_request(request);
}

bool ApiRequestHandler::refresh_id_token() {
    VLOG_INFO(_log, "Attempting to refresh ID token via endpoint.");
    // Callers read this field after a failed refresh to choose the exception, so a cause left from
    // an earlier attempt must not survive.
    _refresh_unreachable.reset();
    // Leaves no ID token behind, so the next call tries again. The refresh token and the account
    // id stay as they are.
    auto fail = [this] {
        _id_token.reset();
        _expires_at = 0;
        return false;
    };
    if (!_refresh_token || _refresh_token->empty()) {
        VLOG_ERROR(_log, "No refresh token available.");
        return fail();
    }
    try {
        RequestOptions options;
        options.json = Json{{"refresh_token", *_refresh_token}};
        options.timeout_seconds = REFRESH_TIMEOUT_SECONDS;
        // Uses send directly with no headers: there is no valid bearer token yet, and make_request
        // would wait for the _lock this thread already holds.
        const auto response =
            send("POST", cloud_function_url() + REFRESH_ID_TOKEN_PATH, {}, options);

        const auto answer = parse_refresh_answer(response.status, response.body);
        _id_token = answer.id_token;
        // Counted from the arrival of the answer, on the same clock is_expired reads.
        _expires_at = _clock() + static_cast<double>(answer.expires_in);
        config::set_global_user_id(answer.user_id);
        set_account_id(answer.user_id);

        // An empty or unchanged token is ignored, which keeps the one in use and avoids a needless
        // write to storage. This runs before the ID token is checked, so a rotated token is kept
        // even when the answer lacks an ID token.
        if (const auto& rotated = answer.refresh_token;
            rotated && !rotated->empty() && rotated != _refresh_token) {
            VLOG_INFO(_log,
                      "Received a new refresh token from endpoint. Updating and storing securely.");
            _refresh_token = *rotated;
            try {
                if (!_refresh_token_service->save_token(*rotated)) {
                    VLOG_ERROR(_log,
                               "Failed to store updated refresh token using RefreshTokenService.");
                }
            } catch (const std::exception& e) {
                // Handled here: the refresh goes on with the new token in memory.
                VREPORT_ERROR(
                    _log, "Failed to store updated refresh token using RefreshTokenService.: {}",
                    e.what());
            }
        }

        if (!_id_token || _id_token->empty()) {
            VLOG_ERROR(_log, "Failed to get id_token from refresh endpoint response.");
            return fail();
        }
        VLOG_INFO(_log, "ID token refreshed successfully via endpoint.");
        return true;
    } catch (const ConnectionError&) {
        // The beta restriction: no token is left behind, and the caller hears of it.
        fail();
        throw;
    } catch (const net::HttpError& e) {
        // Kept apart from a refusal: a backend out of reach decided nothing about the sign-in.
        if (e.is_unreachable()) _refresh_unreachable = e.what();
        VLOG_EXCEPTION_AT(_log, spdlog::level::warn, "Error refreshing ID token: {}", e.what());
    } catch (const std::exception& e) {
        // Not reported here: the failure reaches the caller of get_id_token or make_request,
        // which reports it; this line keeps the cause, which the caller's error does not carry.
        VLOG_EXCEPTION_AT(_log, spdlog::level::warn, "Error refreshing ID token: {}", e.what());
    }
    return fail();
}

std::optional<std::string> ApiRequestHandler::get_id_token() {
    std::lock_guard lock(_lock);
    if (is_expired()) {
        VLOG_INFO(_log, "ID token is missing or expired; refreshing.");
        if (!refresh_id_token()) {
            VLOG_ERROR(_log, "Failed to refresh ID token via endpoint.");
            // Two kinds of failure are told apart: an unreachable backend throws, while a refusal
            // or an unusable answer gives an absent token.
            if (_refresh_unreachable) {
                throw BackendUnreachableError(cloud_function_url(), *_refresh_unreachable);
            }
            return std::nullopt;
        }
    }
    return _id_token;
}

ApiResponse ApiRequestHandler::make_request(const std::string& method, const std::string& url,
                                            const RequestOptions& options) {
    std::lock_guard lock(_lock);
    if (is_expired()) {
        VLOG_INFO(_log, "ID token is missing or expired; refreshing before the request.");
        if (!refresh_id_token()) {
            if (_refresh_unreachable) {
                throw BackendUnreachableError(cloud_function_url(), *_refresh_unreachable);
            }
            throw ConnectionError("Failed to refresh authentication token before request.");
        }
    }
    if (!_id_token) throw ConnectionError("Failed to obtain valid authentication token.");
    // Checked after the refresh, since it is the refresh that names the account. Checking earlier
    // could compare against an unknown or outdated one.
    check_account(options);

    auto headers = options.headers;
    headers.emplace_back("Authorization", "Bearer " + *_id_token);
    // Remembers where the bearer header sits, so the retry replaces its value and does not add a
    // second Authorization header.
    const std::size_t auth_index = headers.size() - 1;

    VLOG_INFO(_log, "Making {} request to {}", method, url);
    try {
        auto response = send(method, url, headers, options);
        if (response.status == 401) {
            VLOG_WARNING(_log,
                         "Received 401 Unauthorized. Refreshing the token and retrying once.");
            // The backend has just refused this token, so its remaining lifetime no longer counts.
            _expires_at = 0;
            if (refresh_id_token()) {
                // The refresh may have named another account, so the check is repeated before
                // anything is sent again. A second 401 is returned like any other status, which
                // limits the retries to one.
                check_account(options);
                VLOG_INFO(_log, "Retrying request with new token.");
                headers[auth_index].second = "Bearer " + *_id_token;
                response = send(method, url, headers, options);
            } else {
                VLOG_ERROR(_log,
                           "Failed to refresh token via endpoint after 401. Returning original "
                           "401 response.");
            }
        }
        return api_response(response.status, std::move(response.body));
    } catch (const net::HttpError& e) {
        // The caller reports the RequestError; its text is this error's.
        VLOG_WARNING(_log, "API request error: {}", e.what());
        // Only transport failures of the request itself get here as HttpError; refresh_id_token
        // handles its own.
        throw RequestError(e.what());
    }
}

ApiResponse ApiRequestHandler::get_settings(long timeout_seconds) {
    try {
        RequestOptions options;
        options.timeout_seconds = timeout_seconds;
        // The URL is read under its own lock before make_request takes _lock. A status such as 404
        // comes back as a normal answer; only exceptions reach the handler below.
        return make_request("GET", cloud_function_url() + SETTINGS_PATH, options);
    } catch (const std::exception& e) {
        // The settings store reports it.
        VLOG_WARNING(_log, "Error getting settings: {}", e.what());
        throw;
    }
}

ApiResponse ApiRequestHandler::set_settings(const Json& settings, long timeout_seconds,
                                            std::optional<std::string> only_for_account) {
    try {
        RequestOptions options;
        options.json = settings;
        options.timeout_seconds = timeout_seconds;
        // Lets make_request refuse the save when the tokens in use belong to another account, so
        // one user's settings are not written to another's.
        options.only_for_account = std::move(only_for_account);
        return make_request("POST", cloud_function_url() + SETTINGS_PATH, options);
    } catch (const std::exception& e) {
        VLOG_WARNING(_log, "Error setting settings: {}", e.what());
        throw;
    }
}

}  // namespace velmora::backend
