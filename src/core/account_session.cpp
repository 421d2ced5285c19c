// Browser sign-in and the account session: the loopback callback server that receives the refresh
// token from the sign-in page, the task that waits for it and verifies it, the start-up check of
// a stored token, and logout.
//
// Threads: all of it runs as tasks of the loop. Blocking work (the port search, serving the
// callback server, the wait for the token, the backend calls) runs on the blocking pool with
// only what it owns or shares, never the core: the callback server's thread reaches the loop
// only through the sign-in's TokenDelivery and the token store, both shared. The tasks belong to
// _sign_in_tasks, which a stop of the services closes after it stopped the servers, so nothing
// of a sign-in acts after the stop returned.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QRandomGenerator>
#include <QString>
#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "async/async.h"
#include "async/scope.h"
#include "backend/api_request_handler.h"
#include "backend/backend_contract.h"
#include "backend/refresh_token_service.h"
#include "backend/settings_handler.h"
#include "config/deployment.h"
#include "core/app_core.h"
#include "core/callback_server.h"
#include "core/flag_hold.h"
#include "diagnostics/geolocation.h"
#include "diagnostics/log_upload.h"
#include "logging/log.h"
#include "pipeline/llm_service.h"
#include "platform/desktop.h"

namespace velmora::core {
namespace {

using async::Task;
using backend::ApiRequestHandler;

constexpr const char* RED = "red";
constexpr std::string_view BETA_PREFIX = "BetaProgramRestricted: ";

logging::Logger core_logger() {
    return logging::get_logger("AppCore");
}

// Form encoding of one value: everything outside the unreserved set is percent-encoded, blanks
// become '+'.
std::string form_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

// The API client for `refresh_token`, starting from a clean session: a client left from the
// start-up check or an earlier sign-in is reset first, so that no call of this session can use
// an earlier session's tokens.
void reset_api_client() {
    if (!ApiRequestHandler::instance_exists()) return;
    try {
        ApiRequestHandler::get_instance().reset();
    } catch (const backend::ArgumentError&) {
        // Not initialised: it holds no tokens that could be forgotten.
    }
}

// The callback server's thread: serves until the callback was answered or the server was
// stopped. It owns its share of the server and of the logger and nothing of the core.
void run_server(const std::shared_ptr<CallbackServer>& server, const logging::Logger& log) {
    try {
        server->serve();
    } catch (const std::exception& e) {
        VREPORT_ERROR(log, "Local server error: {}", e.what());
    }
    VLOG_INFO(log, "Local callback server stopped.");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Port search and the sign-in page address

int find_available_port(int first_port) {
    auto log = core_logger();
    for (int port = first_port;; ++port) {
        if (port > first_port + PORT_SEARCH_SPAN) {
            throw base::Error("Could not find an available port.");
        }
        const int fd = bind_loopback(port);
        const int bind_error = errno;
        if (fd >= 0) {
            ::close(fd);
            VLOG_INFO(log, "Found available port: {}", port);
            return port;
        }
        if (bind_error != EADDRINUSE) {
            const std::string error = std::strerror(bind_error);
            // The sign-in that asked for the port reports the failure.
            VLOG_ERROR(log, "Error binding to port {}: {}", port, error);
            throw base::Error(error);
        }
        VLOG_WARNING(log, "Port {} is busy, trying next one.", port);
    }
}

std::string sign_in_page_url(const std::string& website_origin, int port,
                             const std::string& state) {
    const std::string callback =
        "http://localhost:" + std::to_string(port) + FIREBASE_CALLBACK_PATH;
    std::string url =
        website_origin + FIREBASE_AUTH_URL_PATH + "?callback_url=" + form_encode(callback);
    if (!state.empty()) url += "&state=" + form_encode(state);
    return url;
}

// ---------------------------------------------------------------------------------------------
// Browser sign-in

// What one sign-in's callback server hands to the loop: the token, once. The server's thread and
// the token wait share it; neither reaches into the core.
struct TokenDelivery {
    void deliver(const std::string& value) {
        {
            std::lock_guard lock(mutex);
            token = value;
        }
        changed.notify_all();
    }
    // Ends a wait in progress without a token (the sign-in was stopped).
    void end() {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        changed.notify_all();
    }
    bool has_token() const {
        std::lock_guard lock(mutex);
        return token.has_value();
    }
    // The token; nothing when the sign-in was stopped or `timeout` passed first.
    std::optional<std::string> wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, timeout, [this] { return token.has_value() || ended; });
        if (ended) return std::nullopt;
        return token;
    }

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> token;
    bool ended = false;
};

namespace {

// The callback server's receiver of the token. It runs on the server's thread under the server's
// lock, never once the server's stop returned, and shares only the delivery: the core may be
// gone. The token is not stored here: only once the backend has accepted it, so that a token
// that is not the user's own is never remembered.
CallbackServer::TokenSink token_sink(std::shared_ptr<TokenDelivery> delivery) {
    return [delivery = std::move(delivery)](const std::string& token) { delivery->deliver(token); };
}

// 128 random bits as hex, from the system's cryptographic source.
std::string one_time_state() {
    static constexpr char HEX[] = "0123456789abcdef";
    std::array<quint32, 4> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    std::string out;
    for (const quint32 word : words) {
        for (int shift = 28; shift >= 0; shift -= 4) out += HEX[(word >> shift) & 0x0F];
    }
    return out;
}

// The account name in the authorization probe's answer: plain text, control characters
// dropped, at most 64 characters (it is shown in the window's title area). Empty when the
// backend names none.
std::string account_name_of(const backend::ApiResponse& answer) {
    constexpr qsizetype MAX_SHOWN = 64;
    if (!answer.json || !answer.json->is_object()) return {};
    const auto it = answer.json->find("name");
    if (it == answer.json->end() || !it->is_string()) return {};
    QString name = QString::fromStdString(it->get<std::string>());
    name.removeIf([](QChar c) { return c.category() == QChar::Other_Control; });
    name = name.simplified();
    if (name.size() > MAX_SHOWN) name = name.left(MAX_SHOWN - 1) + QChar(0x2026);
    return name.toStdString();
}

}  // namespace

std::optional<int> AppCore::sign_in_callback_port() const {
    if (!_sign_in || !_sign_in->waiter || _sign_in->waiter->done()) return std::nullopt;
    if (_sign_in->delivery->has_token()) return std::nullopt;
    const bool serving =
        std::any_of(_callback_servers.begin(), _callback_servers.end(),
                    [&](const Serving& s) { return s.server == _sign_in->server; });
    return serving ? std::optional<int>(_sign_in->port) : std::nullopt;
}

bool AppCore::is_sign_in_in_progress() const {
    return _sign_in_starting || (_sign_in && _sign_in->waiter && !_sign_in->waiter->done());
}

Task<void> AppCore::start_login() {
    // One sign-in at a time: a second waiter on the same token would verify and report success
    // a second time. A click while the page waits for the user opens that page again (its tab
    // may have been closed); a click while the first one starts or verifies does nothing.
    if (const auto waiting_port = sign_in_callback_port()) {
        VLOG_INFO(_log, "Sign-in already in progress; opening the sign-in page again.");
        // A waiting port means this sign-in's state is known.
        const std::string state = _sign_in ? _sign_in->state : std::string();
        if (!platform::open_url(sign_in_page_url(config::website_origin(), *waiting_port, state))) {
            VLOG_WARNING(_log, "Could not open the sign-in page in the web browser.");
        }
        co_return;
    }
    if (is_sign_in_in_progress()) {
        VLOG_INFO(_log, "Sign-in already in progress.");
        co_return;
    }
    const detail::FlagHold starting(_sign_in_starting);
    VLOG_INFO(_log, "Starting login process...");
    status("Starting login...");
    // An earlier sign-in that no longer waits for the browser (its server failed) ends first.
    co_await _stop_sign_in();
    // A stop of the services while this start is suspended wins: the start then ends quietly.
    const auto generation = _sign_in_generation;
    std::string failure;
    try {
        // The port search blocks; on a worker the window keeps painting.
        const int port = co_await async::run_blocking([] { return find_available_port(); });
        if (generation != _sign_in_generation) co_return;

        auto delivery = std::make_shared<TokenDelivery>();
        std::shared_ptr<CallbackServer> server;
        const std::string state = one_time_state();
        try {
            server =
                std::make_shared<CallbackServer>(token_sink(delivery), config::website_origin());
            if (config::sign_in_state_required()) server->require_state(state);
            // No access log: request lines carry the token in their query.
            server->listen(port);
        } catch (const std::exception& e) {
            VLOG_EXCEPTION(_log, "Local server error: {}", e.what());
            throw base::Error("Server failed to start (check logs).");
        }
        _sign_in = SignIn{server, port, state, delivery, std::nullopt};
        VLOG_INFO(_log, "Local callback server starting on http://localhost:{}", port);
        // Serving starts now, not on a later turn of the loop: the browser may call at once.
        _callback_servers.push_back(
            Serving{server, std::make_shared<std::jthread>(run_server, server, _log)});

        status("Opening browser for Google Sign-In...");
        const std::string page = sign_in_page_url(config::website_origin(), port, state);
        VLOG_INFO(_log, "Opening the sign-in page for callback port {}.", port);
        if (!platform::open_url(page)) {
            throw base::Error("Could not open the sign-in page in the web browser.");
        }
        _sign_in->waiter =
            _sign_in_tasks->start("check_token_periodically", check_token_periodically(delivery))
                .ref();
    } catch (const std::exception& e) {
        VREPORT_ERROR(_log, "Login process failed: {}", e.what());
        failure = e.what();
        if (failure.empty()) failure = "unknown error";
    }
    if (!failure.empty()) {
        status("Login Error: " + failure, RED);
        co_await stop_all_services();
    }
}

Task<void> AppCore::stop_local_server() {
    auto serving = std::exchange(_callback_servers, {});
    if (serving.empty()) co_return;
    VLOG_INFO(_log, "Stopping the local callback server...");
    // Each stop returns once no token can be delivered any more (it waits for a delivery in
    // progress, a small file write, and for no client), and serving has then ended, so the joins
    // are immediate. On a worker the window keeps painting.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
    co_await async::run_blocking([serving] {
        for (const auto& s : serving) s.server->stop();
        for (const auto& s : serving) s.thread->join();
    });
}

Task<void> AppCore::_stop_sign_in() {
    ++_sign_in_generation;
    co_await stop_local_server();
    // No token can come any more. The sign-in's tasks are cancelled and awaited, so none of
    // them acts after the stop; a later sign-in gets a scope of its own.
    auto tasks = std::exchange(_sign_in_tasks, std::make_unique<async::TaskScope>());
    if (auto sign_in = std::exchange(_sign_in, std::nullopt)) {
        // Frees the pool's worker that waits for this sign-in's token.
        sign_in->delivery->end();
    }
    co_await tasks->close();
}

Task<void> AppCore::check_token_periodically(std::shared_ptr<TokenDelivery> delivery) {
    const auto token_wait = _sign_in_timings.token_wait;
    VLOG_INFO(_log, "Waiting for the sign-in token from the browser (at most {} s).",
              std::chrono::duration_cast<std::chrono::seconds>(token_wait).count());
    // The worker owns its share of the delivery; a stop of the sign-in ends the wait, so that a
    // cancelled wait does not keep a worker of the pool.
    const auto refresh_token = co_await async::run_blocking(
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
        [delivery, token_wait] { return delivery->wait_for(token_wait); });
    if (!refresh_token) {
        VLOG_INFO(_log, "Exiting token check loop.");
        co_return;
    }
    _refresh_token = refresh_token;

    ApiRequestHandler* api = nullptr;
    const std::string base_url = config::cloud_function_url();
    std::string setup_error;
    try {
        // The reset waits for a backend call in progress. The client is the process's own, so
        // the worker may outlive this task.
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
        api = co_await async::run_blocking([base_url, token = *refresh_token] {
            reset_api_client();
            return &ApiRequestHandler::get_instance(base_url, token);
        });
        _api_handler = api;
        forget_previous_account();
        _settings.initialize(api);
        if (_callbacks.schedule_coro_callback) {
            _callbacks.schedule_coro_callback([settings = &_settings] {
                [[maybe_unused]] auto load =
                    async::spawn("load_settings after sign-in", settings->load_settings());
            });
        }
    } catch (const std::exception& e) {
        VREPORT_ERROR(_log, "Failed to initialize ApiRequestHandler or during auth check: {}",
                      e.what());
        setup_error = e.what();
    }
    if (api == nullptr) {
        status("Login Error (Setup): " + setup_error, RED);
        VLOG_INFO(_log, "Exiting token check loop.");
        co_return;
    }

    status("Verifying authorization...");
    std::string failure;
    bool verified = false;
    try {
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
        const auto answer = co_await async::run_blocking([api, base_url] {
            backend::RequestOptions options;
            options.timeout_seconds = backend::PROBE_TIMEOUT_SECONDS;
            return api->make_request("GET", base_url, options);
        });
        if (answer.status == 200) {
            VLOG_INFO(_log, "Authorization verified.");
            verified = true;
            show_account(account_name_of(answer));
        } else {
            VLOG_WARNING(_log, "Authorization check failed. Status: {}, Response: {}",
                         answer.status, answer.text);
            status(
                "Authorization Failed (" + std::to_string(answer.status) + "). Check permissions.",
                RED);
        }
    } catch (const backend::ConnectionError& e) {
        const std::string_view text = e.what();
        if (text.substr(0, BETA_PREFIX.size()) == BETA_PREFIX) {
            VLOG_WARNING(_log, "Sign-in refused by the backend: {}", text);
            status(std::string(text.substr(BETA_PREFIX.size())), RED);
        } else {
            VREPORT_ERROR(_log, "Connection error during authorization check: {}", text);
            failure = "Login Error (Connection): " + std::string(text);
        }
    } catch (const backend::RequestError& e) {
        VREPORT_ERROR(_log, "Request error during authorization check: {}", e.what());
        failure = std::string("Login Error (API Call): ") + e.what();
    } catch (const std::exception& e) {
        VREPORT_ERROR(_log, "Unexpected error during authorization check: {}", e.what());
        failure = std::string("Login Error (API Unexpected): ") + e.what();
    }
    if (!failure.empty()) status(failure, RED);
    if (verified) {
        co_await store_verified_token(*refresh_token);
        co_await send_user_data();
        if (_callbacks.login_successful_callback) _callbacks.login_successful_callback();
    }
    VLOG_INFO(_log, "Exiting token check loop.");
}

Task<void> AppCore::send_user_data() {
    co_await send_user_info(backend::Json{{"app_login", true}});
    const auto location = co_await async::run_blocking([] { return diagnostics::get_loc(); });
    if (!location) {
        VLOG_WARNING(_log, "Failed to retrieve geolocation data. Not sending user info.");
        co_return;
    }
    backend::Json body = backend::Json::object();
    body["location"] = backend::Json::parse(location->dump());
    co_await send_user_info(std::move(body));
    VLOG_INFO(_log, "Scheduled sending of geolocation data.");
}

Task<bool> AppCore::send_user_info(backend::Json body) {
    auto* api = _api_handler;
    if (api == nullptr) {
        VLOG_ERROR(_log, "Cannot send user info: the authentication handler is not ready.");
        snackbar("Error: Authentication handler not ready to send user info.");
        co_return false;
    }
    std::string message;
    try {
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
        const auto answer = co_await async::run_blocking([api, body = std::move(body)] {
            backend::RequestOptions options;
            options.json = body;
            options.timeout_seconds = backend::USER_INFO_TIMEOUT_SECONDS;
            return api->make_request("POST", api->cloud_function_url() + backend::USER_INFO_PATH,
                                     options);
        });
        if (answer.status == 200) {
            VLOG_INFO(_log, "User info sent successfully. Response: {}", answer.text);
            co_return true;
        }
        VREPORT_ERROR(_log, "Failed to send user info. Status: {}, Response: {}", answer.status,
                      answer.text);
        message = "Error saving user info: " + std::to_string(answer.status) + " - " + answer.text;
    } catch (const backend::RequestError& e) {
        VREPORT_ERROR(_log, "Network error sending user info: {}", e.what());
        message = std::string("Network error saving user info: ") + e.what();
    } catch (const std::exception& e) {
        VREPORT_ERROR(_log, "Unexpected error sending user info: {}", e.what());
        message = std::string("Unexpected error saving user info: ") + e.what();
    }
    snackbar(message);
    co_return false;
}

// ---------------------------------------------------------------------------------------------
// Start-up check and logout

Task<bool> AppCore::check_initial_token() {
    VLOG_INFO(_log, "Checking for a stored refresh token...");
    std::optional<std::string> stored;
    try {
        stored = _token_store->load_token();
    } catch (const std::exception& e) {
        VREPORT_ERROR(_log, "Error accessing token storage on startup: {}", e.what());
        co_return false;
    }
    if (!stored) {
        VLOG_INFO(_log, "No stored refresh token found.");
        co_return false;
    }

    const std::string base_url = config::cloud_function_url();
    std::optional<std::string> unreachable;
    try {
        const std::string token = *stored;
        // The token refresh and the probe run on a worker so that the window keeps painting.
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
        auto verification = co_await async::run_blocking([base_url, token] {
            auto& api = ApiRequestHandler::get_instance(base_url, token);
            backend::RequestOptions options;
            options.timeout_seconds = backend::PROBE_TIMEOUT_SECONDS;
            return std::make_pair(&api, api.make_request("GET", base_url, options));
        });
        ApiRequestHandler* api = verification.first;
        if (verification.second.status == 200) {
            show_account(account_name_of(verification.second));
            VLOG_INFO(_log, "Stored refresh token verified.");
            _refresh_token = token;
            _api_handler = api;
            forget_previous_account();
            _settings.initialize(api);
            if (!co_await _settings.load_settings()) {
                VLOG_WARNING(_log,
                             "Failed to load settings during initial check, proceeding with "
                             "defaults/cache.");
            }
            co_return true;
        }
        VLOG_WARNING(_log, "Existing token verification failed (Status: {}). Proceeding to login.",
                     verification.second.status);
    } catch (const backend::BackendUnreachableError& e) {
        unreachable = e.cause();
    } catch (const backend::RequestError& e) {
        // The refresh got through, then the probe found no server.
        unreachable = e.what();
    } catch (const std::exception& e) {
        VREPORT_ERROR(_log, "Error verifying the stored refresh token: {}", e.what());
    }
    if (unreachable) {
        // Neither confirmed nor refused: the token stays, and the caller decides when to ask
        // again. It reports the failure; here it is only noted where it happened.
        VLOG_WARNING(_log, "The server could not be reached to verify the stored sign-in: {}",
                     *unreachable);
        throw backend::BackendUnreachableError(base_url, *unreachable);
    }
    co_return false;
}

void AppCore::forget_previous_account() {
    pipeline::clear_chat_history();
    _settings.forget_account_settings();
    show_account({});
}

void AppCore::show_account(const std::string& name) {
    if (_callbacks.account_callback) _callbacks.account_callback(name);
}

Task<void> AppCore::store_verified_token(std::string token) {
    try {
        const auto store = _token_store;
        // A small file written and flushed to disk; on a worker the window keeps painting.
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
        if (co_await async::run_blocking([store, token] { return store->save_token(token); })) {
            VLOG_INFO(_log, "Refresh token stored successfully using RefreshTokenService.");
        } else {
            VLOG_ERROR(_log, "Failed to store refresh token using RefreshTokenService.");
        }
    } catch (const std::exception& e) {
        // The session goes on with the token in memory; only the next start will miss it.
        VREPORT_ERROR(_log, "Error storing refresh token: {}", e.what());
    }
    // The vault replaced a damaged key (at this save or at the start-up check): the user is
    // told why this sign-in was needed, once.
    if (const auto notice = _token_store->take_user_notice()) snackbar(*notice);
}

Task<void> AppCore::logout() {
    VLOG_INFO(_log, "Logging out...");
    status("Logging out...");
    // A sign-in in progress ends first, so that no callback can store a token after the stored
    // one was deleted.
    co_await _stop_sign_in();
    try {
        if (_token_store->delete_token()) {
            VLOG_INFO(_log, "Refresh token deleted from storage.");
        } else {
            VLOG_WARNING(_log,
                         "Failed to delete token using RefreshTokenService (it might not have "
                         "existed).");
        }
    } catch (const std::exception& e) {
        VREPORT_ERROR(_log, "Error deleting the stored refresh token: {}", e.what());
        snackbar(std::string("Warning: Could not delete token from storage: ") + e.what());
    }
    _refresh_token.reset();
    _api_handler = nullptr;
    // The reset waits for a backend call in progress; on a worker the window keeps painting.
    co_await async::run_blocking([] { reset_api_client(); });
    co_await stop_all_services();
    // After the services stopped, so that no answer still on its way can add one afterwards.
    _recent.clear();
    forget_previous_account();
    VLOG_INFO(_log, "Logout complete.");
    if (_callbacks.logout_complete_callback) _callbacks.logout_complete_callback();
}

}  // namespace velmora::core
