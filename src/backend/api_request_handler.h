#pragma once

// The one object through which the program talks to its backend: it exchanges the refresh token
// for a short-lived ID token, sends every call with that ID token as a bearer token, renews it
// 60 s before it expires and once after a 401, and stores a refresh token the backend rotates.
// One lock serialises all of its calls, from every thread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/refresh_token_service.h"
#include "logging/log.h"
#include "net/http.h"

namespace velmora::backend {

using Json = nlohmann::ordered_json;

// No valid ID token could be obtained (the backend's beta restriction included).
class ConnectionError : public base::Error {
  public:
    using base::Error::Error;
};

// The backend could not be reached to renew the ID token: no connection could be made, or no
// answer came in time. The sign-in was neither confirmed nor refused, so nothing of it is to be
// forgotten; a later call may well succeed.
class BackendUnreachableError : public ConnectionError {
  public:
    BackendUnreachableError(std::string server, std::string cause,
                            base::ThrowSite where = base::ThrowSite{})
        : ConnectionError("Cannot reach the server at " + server + ": " + cause, where),
          _server(std::move(server)),
          _cause(std::move(cause)) {}
    // The backend's base URL.
    const std::string& server() const { return _server; }
    // The transport's own words, e.g. "Failed to connect to 127.0.0.1 port 9 ...".
    const std::string& cause() const { return _cause; }

  private:
    std::string _server;
    std::string _cause;
};

// The HTTP call itself failed: no connection, time limit, TLS failure.
class RequestError : public base::Error {
  public:
    using base::Error::Error;
};

// A call meant for one account found the tokens of another (or of none known) in use: it was not
// sent.
class AccountChangedError : public base::Error {
  public:
    using base::Error::Error;
};

// A call was made with missing or unusable arguments.
class ArgumentError : public base::Error {
  public:
    using base::Error::Error;
};

// A backend answer: its status, its body text, and the body parsed as JSON when it is JSON that
// nests no deeper than base::MAX_JSON_DEPTH.
struct ApiResponse {
    long status = 0;
    std::string text;
    std::optional<Json> json;
};

// The answer as make_request hands it out: the body parsed with the limits for outside input.
ApiResponse api_response(long status, std::string body);

// What a token-refresh answer holds once read. Every member is as the backend sent it; the
// rotated refresh token may be empty or the same as the one in use.
struct RefreshAnswer {
    std::optional<std::string> id_token;
    long long expires_in = 0;  // seconds; 0 when the answer names no lifetime
    std::optional<std::string> user_id;
    std::optional<std::string> refresh_token;
};

// Reads the answer of the token-refresh endpoint (status and body), without side effects.
// Throws ConnectionError for the beta restriction (403, with the backend's message) and
// base::Error for any other status of 400 or more, a body that is not a JSON object, or an
// "expires_in" that is no whole lifetime within ten years.
RefreshAnswer parse_refresh_answer(long status, const std::string& body);

struct RequestOptions {
    net::HttpHeaders headers;
    std::optional<Json> json;                                 // sent as the body
    std::vector<std::pair<std::string, std::string>> params;  // query parameters
    long timeout_seconds = 30;
    // Send only while the tokens in use belong to this backend user id; otherwise the call
    // throws AccountChangedError and nothing leaves the computer. Checked under the client's
    // lock, after any token refresh, so a sign-in of another account cannot slip in between.
    std::optional<std::string> only_for_account;
};

class ApiRequestHandler {
  public:
    // The single instance. The first call (and the first after reset) needs both values; later
    // calls return the initialised instance and ignore their arguments.
    static ApiRequestHandler& get_instance(std::optional<std::string> cloud_function_url = {},
                                           std::optional<std::string> initial_refresh_token = {});
    // Whether the instance exists, without creating it.
    static bool instance_exists();

    ApiRequestHandler(const ApiRequestHandler&) = delete;
    ApiRequestHandler& operator=(const ApiRequestHandler&) = delete;

    // Forgets the tokens and marks the instance not initialised; waits for a call in progress.
    void reset();
    bool is_initialized() const { return _initialized; }

    // The current ID token, refreshed first when it counts as expired; absent when the refresh
    // fails. The beta restriction passes through as ConnectionError, and a backend that could not
    // be reached as BackendUnreachableError.
    std::optional<std::string> get_id_token();

    // Sends the request with the ID token, refreshing it first when it counts as expired. A
    // refresh that fails throws ConnectionError (BackendUnreachableError when the backend could
    // not be reached); a failed call throws RequestError. Any status is returned.
    ApiResponse make_request(const std::string& method, const std::string& url,
                             const RequestOptions& options = {});
    ApiResponse get_settings(long timeout_seconds = 10);
    ApiResponse set_settings(const Json& settings, long timeout_seconds = 15,
                             std::optional<std::string> only_for_account = {});

    // The backend's user id of the refresh token in use, as its latest successful refresh named
    // it; absent before one, and again after a reset or a new refresh token.
    std::optional<std::string> account_id() const;

    // The base URL; endpoint URLs are this text followed by the endpoint's path.
    std::string cloud_function_url() const;

    // Tests replace the clock (seconds since the epoch) to reach expiry without waiting.
    void set_clock_for_testing(std::function<double()> clock);

  private:
    ApiRequestHandler();
    void initialise(std::string cloud_function_url, std::string refresh_token);
    bool is_expired() const;
    bool refresh_id_token();  // with _lock held
    void set_account_id(std::optional<std::string> account);
    // Throws AccountChangedError when `options` name an account other than the one in use.
    void check_account(const RequestOptions& options) const;
    net::HttpResponse send(const std::string& method, const std::string& url,
                           const net::HttpHeaders& headers, const RequestOptions& options) const;

    logging::Logger _log;
    std::mutex _lock;  // held for the whole of every call
    mutable std::mutex _url_lock;
    std::string _cloud_function_url;
    std::optional<std::string> _refresh_token;
    std::optional<std::string> _id_token;
    double _expires_at = 0;
    // Why the latest refresh failed when the backend could not be reached: the transport's words.
    std::optional<std::string> _refresh_unreachable;
    // Its own lock, so that asking for it never waits for a call in progress.
    mutable std::mutex _account_lock;
    std::optional<std::string> _account_id;
    std::atomic<bool> _initialized{false};
    std::unique_ptr<RefreshTokenService> _refresh_token_service;
    std::function<double()> _clock;
};

}  // namespace velmora::backend
