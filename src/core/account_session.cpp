// Browser sign-in and the account session: the loopback callback server that receives the refresh
// token from the sign-in page, the thread that waits for it and verifies it, the start-up check
// of a stored token, and logout.
//
// Threads: start_login, check_initial_token and logout run on the GUI thread; run_server on the
// callback server's thread (callback_server.h serves all its connections there);
// check_token_periodically, send_user_data and send_user_info on the token-wait thread. Everything
// they share sits in auth_state, which is touched only under auth_state_lock and only for single
// reads and writes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "backend/backend_contract.h"
#include "core/app_core.h"
#include "core/callback_server.h"
#include "diagnostics/deployment.h"
#include "diagnostics/geolocation.h"
#include "diagnostics/log_upload.h"
#include "platform/desktop.h"

namespace velmora::core {
namespace {

using async::Task;
using backend::ApiRequestHandler;
using diagnostics::upload_log_file_non_blocking;

constexpr const char* RED = "red";
constexpr std::string_view BETA_PREFIX = "BetaProgramRestricted: ";

diagnostics::Logger core_logger() {
    return diagnostics::get_logger("AppCore");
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// BackgroundThread

BackgroundThread::BackgroundThread(std::function<void()> body) {
    std::promise<void> ended;
    _ended = ended.get_future().share();
    std::thread([body = std::move(body), ended = std::move(ended)]() mutable {
        try {
            body();
        } catch (...) {
            // Bodies report their own failures; an escaping error must not end the process.
        }
        ended.set_value();
    }).detach();
}

bool BackgroundThread::is_alive() const {
    return _ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

bool BackgroundThread::join_for(std::chrono::milliseconds timeout) const {
    return _ended.wait_for(timeout) == std::future_status::ready;
}

// ---------------------------------------------------------------------------------------------
// Port search and the sign-in page address

int find_available_port(int first_port) {
    auto log = core_logger();
    for (int port = first_port;; ++port) {
        if (port > first_port + PORT_SEARCH_SPAN) {
            throw diagnostics::Error("Could not find an available port.");
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            const std::string error = std::strerror(errno);
            VLOG_ERROR(log, "Unexpected error finding available port: {}", error);
            upload_log_file_non_blocking();
            throw diagnostics::Error(error);
        }
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        const int bind_error = errno;
        ::close(fd);
        if (bound == 0) {
            VLOG_INFO(log, "Found available port: {}", port);
            return port;
        }
        if (bind_error != EADDRINUSE) {
            const std::string error = std::strerror(bind_error);
            VLOG_ERROR(log, "Error binding to port {}: {}", port, error);
            upload_log_file_non_blocking();
            throw diagnostics::Error(error);
        }
        VLOG_WARNING(log, "Port {} is busy, trying next one.", port);
    }
}

std::string sign_in_page_url(const std::string& website_origin, int port) {
    const std::string callback =
        "http://localhost:" + std::to_string(port) + FIREBASE_CALLBACK_PATH;
    return website_origin + FIREBASE_AUTH_URL_PATH + "?callback_url=" + form_encode(callback);
}

// ---------------------------------------------------------------------------------------------
// Browser sign-in

Task<void> AppCore::start_login() {
    VLOG_INFO(_log, "Starting login process...");
    status("Starting login...");
    std::string failure;
    try {
        // The port search and the wait for the server block; on a worker the window keeps
        // painting, and the steps still run in order.
        const int port = co_await async::run_blocking([] { return find_available_port(); });
        std::shared_ptr<ThreadEvent> ready_event;
        {
            std::lock_guard lock(auth_state_lock);
            auth_state.token_event->clear();
            auth_state.server_ready_event->clear();
            ready_event = auth_state.server_ready_event;
        }
        auto server_thread = std::make_shared<BackgroundThread>(
            [this, port, ready_event] { run_server(port, ready_event); });
        {
            std::lock_guard lock(auth_state_lock);
            auth_state.server_thread = server_thread;
        }
        const auto wait = _sign_in_timings.server_start_wait;
        const bool ready = co_await async::run_blocking(
            [ready_event, wait] { return ready_event->wait_for(wait); });
        if (!ready) throw diagnostics::Error("Local server did not start in time.");
        bool serving = false;
        {
            std::lock_guard lock(auth_state_lock);
            serving = auth_state.local_server != nullptr && auth_state.local_server_port == port;
        }
        if (!serving) throw diagnostics::Error("Server failed to start (check logs).");

        status("Opening browser for Google Sign-In...");
        const std::string page = sign_in_page_url(diagnostics::website_origin(), port);
        VLOG_INFO(_log, "Opening the sign-in page: {}", page);
        if (!platform::open_url(page)) {
            throw diagnostics::Error("Could not open the sign-in page in the web browser.");
        }

        auto waiter = std::make_shared<BackgroundThread>([this] { check_token_periodically(); });
        {
            std::lock_guard lock(auth_state_lock);
            auth_state.check_token_thread = waiter;
        }
    } catch (const async::CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        VLOG_EXCEPTION(_log, "Login process failed: {}", e.what());
        failure = e.what();
        if (failure.empty()) failure = "unknown error";
    }
    if (!failure.empty()) {
        upload_log_file_non_blocking();
        status("Login Error: " + failure, RED);
        co_await stop_all_services();
    }
}

void AppCore::run_server(int port, const std::shared_ptr<ThreadEvent>& ready_event) {
    // This thread is not joined by the core. It reaches the core only through the server's
    // guarded calls, which end with stop_local_server(); everything else it uses it owns.
    const auto log = _log;
    std::shared_ptr<CallbackServer> server;
    try {
        // Runs under the server's lock, never after the server was stopped: a stop (logout, the
        // window closing) waits for a delivery in progress and prevents any later one.
        auto take_token = [this, log](const std::string& token) {
            std::shared_ptr<ThreadEvent> token_event;
            {
                std::lock_guard lock(auth_state_lock);
                auth_state.refresh_token = token;
                token_event = auth_state.token_event;
            }
            try {
                if (refresh_token_service.save_token(token)) {
                    VLOG_INFO(log, "Refresh token stored successfully using RefreshTokenService.");
                } else {
                    VLOG_ERROR(log, "Failed to store refresh token using RefreshTokenService.");
                }
            } catch (const std::exception& e) {
                // The sign-in goes on with the token in memory; only the next start will miss it.
                VLOG_EXCEPTION(log, "Error storing refresh token: {}", e.what());
                upload_log_file_non_blocking();
            }
            token_event->set();
        };
        server = std::make_shared<CallbackServer>(take_token, diagnostics::website_origin());
        // No access log: request lines carry the token in their query.
        server->listen(port);
        {
            std::lock_guard lock(auth_state_lock);
            auth_state.local_server = server;
            auth_state.local_server_port = port;
            std::erase_if(auth_state.callback_servers, [](const auto& s) { return s.expired(); });
            auth_state.callback_servers.push_back(server);
        }
        VLOG_INFO(log, "Local callback server starting on http://localhost:{}", port);
        ready_event->set();
        server->serve();
    } catch (const std::exception& e) {
        VLOG_EXCEPTION(log, "Local server error: {}", e.what());
        upload_log_file_non_blocking();
        ready_event->set();
    }
    VLOG_INFO(log, "Local callback server stopped.");
    if (!server) return;
    // A server that ended by itself is forgotten here; one that was stopped, by whoever stopped
    // it (the core may be gone by now).
    server->unless_stopped([this, &server] {
        std::lock_guard lock(auth_state_lock);
        // A later sign-in may have put its own server in place meanwhile.
        if (auth_state.local_server == server) auth_state.local_server.reset();
    });
}

void AppCore::stop_local_server() {
    std::vector<std::shared_ptr<CallbackServer>> servers;
    std::shared_ptr<BackgroundThread> server_thread;
    {
        std::lock_guard lock(auth_state_lock);
        for (const auto& weak : auth_state.callback_servers) {
            if (auto server = weak.lock()) servers.push_back(std::move(server));
        }
        auth_state.callback_servers.clear();
        server_thread = auth_state.server_thread;
    }
    if (servers.empty()) return;
    VLOG_INFO(_log, "Stopping the local callback server...");
    // Each stop returns once no token can be delivered any more; the servers' threads then end
    // at once, since no connection is waited for.
    for (const auto& server : servers) server->stop();
    if (server_thread && server_thread->is_alive() &&
        !server_thread->join_for(_sign_in_timings.server_join_wait)) {
        VLOG_WARNING(_log, "Local auth server thread did not join cleanly.");
    }
    std::lock_guard lock(auth_state_lock);
    if (std::find(servers.begin(), servers.end(), auth_state.local_server) != servers.end()) {
        auth_state.local_server.reset();
    }
}

void AppCore::check_token_periodically() {
    std::shared_ptr<ThreadEvent> token_event;
    {
        std::lock_guard lock(auth_state_lock);
        token_event = auth_state.token_event;
    }
    // A wait that runs out touches nothing of the core, which the application may have closed
    // meanwhile (its shutdown stops the server, so no token can come any more).
    const auto log = _log;
    const auto token_wait = _sign_in_timings.token_wait;
    VLOG_INFO(log, "Waiting for the sign-in token from the browser (at most {} s).",
              std::chrono::duration_cast<std::chrono::seconds>(token_wait).count());
    if (!token_event->wait_for(token_wait)) {
        VLOG_INFO(log, "Exiting token check loop.");
        return;
    }
    std::optional<std::string> refresh_token;
    {
        std::lock_guard lock(auth_state_lock);
        refresh_token = auth_state.refresh_token;
    }
    if (!refresh_token) {
        VLOG_ERROR(_log, "The token event was set, but no refresh token was received.");
        status("Login Error: Token missing after callback.", RED);
        return;
    }

    ApiRequestHandler* api = nullptr;
    const std::string base_url = diagnostics::cloud_function_url();
    try {
        reset_api_client();
        api = &ApiRequestHandler::get_instance(base_url, *refresh_token);
        {
            std::lock_guard lock(auth_state_lock);
            auth_state.api_handler = api;
        }
        settings_handler.initialize(api);
        if (_callbacks.schedule_coro_callback) {
            _callbacks.schedule_coro_callback([settings = &settings_handler] {
                [[maybe_unused]] auto load =
                    async::spawn("load_settings after sign-in", settings->load_settings());
            });
        }
    } catch (const std::exception& e) {
        VLOG_EXCEPTION(_log, "Failed to initialize ApiRequestHandler or during auth check: {}",
                       e.what());
        upload_log_file_non_blocking();
        status(std::string("Login Error (Setup): ") + e.what(), RED);
        VLOG_INFO(_log, "Exiting token check loop.");
        return;
    }

    status("Verifying authorization...");
    try {
        backend::RequestOptions options;
        options.timeout_seconds = backend::PROBE_TIMEOUT_SECONDS;
        const auto answer = api->make_request("GET", base_url, options);
        if (answer.status == 200) {
            VLOG_INFO(_log, "Authorization verified.");
            send_user_data();
            if (_callbacks.login_successful_callback) _callbacks.login_successful_callback();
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
            VLOG_EXCEPTION(_log, "Connection error during authorization check: {}", text);
            upload_log_file_non_blocking();
            status("Login Error (Connection): " + std::string(text), RED);
        }
    } catch (const backend::RequestError& e) {
        VLOG_EXCEPTION(_log, "Request error during authorization check: {}", e.what());
        upload_log_file_non_blocking();
        status(std::string("Login Error (API Call): ") + e.what(), RED);
    } catch (const std::exception& e) {
        VLOG_EXCEPTION(_log, "Unexpected error during authorization check: {}", e.what());
        upload_log_file_non_blocking();
        status(std::string("Login Error (API Unexpected): ") + e.what(), RED);
    }
    VLOG_INFO(_log, "Exiting token check loop.");
}

void AppCore::send_user_data() {
    send_user_info(backend::Json{{"app_login", true}});
    const auto location = diagnostics::get_loc();
    if (!location) {
        VLOG_WARNING(_log, "Failed to retrieve geolocation data. Not sending user info.");
        return;
    }
    backend::Json body = backend::Json::object();
    body["location"] = backend::Json::parse(location->dump());
    send_user_info(body);
    VLOG_INFO(_log, "Scheduled sending of geolocation data.");
}

bool AppCore::send_user_info(const backend::Json& body) {
    auto* api = api_handler();
    if (api == nullptr) {
        VLOG_ERROR(_log, "Cannot send user info: the authentication handler is not ready.");
        snackbar("Error: Authentication handler not ready to send user info.");
        return false;
    }
    try {
        backend::RequestOptions options;
        options.json = body;
        options.timeout_seconds = backend::USER_INFO_TIMEOUT_SECONDS;
        const auto answer =
            api->make_request("POST", api->cloud_function_url() + backend::USER_INFO_PATH, options);
        if (answer.status == 200) {
            VLOG_INFO(_log, "User info sent successfully. Response: {}", answer.text);
            return true;
        }
        VLOG_ERROR(_log, "Failed to send user info. Status: {}, Response: {}", answer.status,
                   answer.text);
        snackbar("Error saving user info: " + std::to_string(answer.status) + " - " + answer.text);
        upload_log_file_non_blocking();
        return false;
    } catch (const backend::RequestError& e) {
        VLOG_EXCEPTION(_log, "Network error sending user info: {}", e.what());
        snackbar(std::string("Network error saving user info: ") + e.what());
    } catch (const std::exception& e) {
        VLOG_EXCEPTION(_log, "Unexpected error sending user info: {}", e.what());
        snackbar(std::string("Unexpected error saving user info: ") + e.what());
    }
    upload_log_file_non_blocking();
    return false;
}

// ---------------------------------------------------------------------------------------------
// Start-up check and logout

Task<bool> AppCore::check_initial_token() {
    VLOG_INFO(_log, "Checking for a stored refresh token...");
    std::optional<std::string> stored;
    try {
        stored = refresh_token_service.load_token();
    } catch (const std::exception& e) {
        VLOG_EXCEPTION(_log, "Error accessing token storage on startup: {}", e.what());
        upload_log_file_non_blocking();
        co_return false;
    }
    if (!stored) {
        VLOG_INFO(_log, "No stored refresh token found.");
        co_return false;
    }

    bool failed = false;
    try {
        const std::string base_url = diagnostics::cloud_function_url();
        const std::string token = *stored;
        // The token refresh and the probe run on a worker so that the window keeps painting.
        auto verification = co_await async::run_blocking([base_url, token] {
            auto& api = ApiRequestHandler::get_instance(base_url, token);
            backend::RequestOptions options;
            options.timeout_seconds = backend::PROBE_TIMEOUT_SECONDS;
            return std::make_pair(&api, api.make_request("GET", base_url, options));
        });
        ApiRequestHandler* api = verification.first;
        if (verification.second.status == 200) {
            VLOG_INFO(_log, "Stored refresh token verified.");
            {
                std::lock_guard lock(auth_state_lock);
                auth_state.refresh_token = token;
                auth_state.api_handler = api;
            }
            settings_handler.initialize(api);
            if (!co_await settings_handler.load_settings()) {
                VLOG_WARNING(_log,
                             "Failed to load settings during initial check, proceeding with "
                             "defaults/cache.");
            }
            co_return true;
        }
        VLOG_WARNING(_log, "Existing token verification failed (Status: {}). Proceeding to login.",
                     verification.second.status);
    } catch (const async::CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        VLOG_EXCEPTION(_log, "Error verifying the stored refresh token: {}", e.what());
        failed = true;
    }
    if (failed) upload_log_file_non_blocking();
    co_return false;
}

Task<void> AppCore::logout() {
    VLOG_INFO(_log, "Logging out...");
    status("Logging out...");
    try {
        if (refresh_token_service.delete_token()) {
            VLOG_INFO(_log, "Refresh token deleted from storage.");
        } else {
            VLOG_WARNING(_log,
                         "Failed to delete token using RefreshTokenService (it might not have "
                         "existed).");
        }
    } catch (const std::exception& e) {
        VLOG_EXCEPTION(_log, "Error deleting the stored refresh token: {}", e.what());
        upload_log_file_non_blocking();
        snackbar(std::string("Warning: Could not delete token from storage: ") + e.what());
    }
    {
        std::lock_guard lock(auth_state_lock);
        auth_state.refresh_token.reset();
        auth_state.api_handler = nullptr;
    }
    // The reset waits for a backend call in progress; on a worker the window keeps painting.
    co_await async::run_blocking([] { reset_api_client(); });
    co_await stop_all_services();
    VLOG_INFO(_log, "Logout complete.");
    if (_callbacks.logout_complete_callback) _callbacks.logout_complete_callback();
}

}  // namespace velmora::core
