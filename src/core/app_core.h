#pragma once

// The one object that owns the running services and the signed-in state: it starts and stops
// the core services (bus, assistant request and display services, microphone), toggles
// recording with a fresh transcription client per recording, and runs the browser sign-in, the
// start-up token check and logout. It reports to the GUI only through the callbacks it is given.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/async.h"
#include "backend/api_request_handler.h"
#include "backend/refresh_token_service.h"
#include "backend/settings_handler.h"
#include "diagnostics/log.h"
#include "events/event_bus.h"
#include "pipeline/llm_service.h"
#include "pipeline/microphone.h"
#include "pipeline/transcription_client.h"

namespace velmora::core {

class CallbackServer;

inline constexpr int DEFAULT_PORT = 8550;
inline constexpr int PORT_SEARCH_SPAN = 100;  // 8550 to 8650
inline constexpr const char* FIREBASE_AUTH_URL_PATH = "/app_login";
inline constexpr const char* FIREBASE_CALLBACK_PATH = "/callback";

// The nine ways the core reports to the GUI, in this order. Callbacks 1, 4, 5 and 8 are also
// called from the sign-in's token-wait thread: they must hand their work to the GUI thread.
struct AppCoreCallbacks {
    std::function<void(const std::string& message, std::optional<std::string> colour)>
        update_status_callback;
    std::function<void()> show_main_view_callback;  // accepted, never called by the core
    std::function<void(bool is_on, const std::string& tooltip, std::optional<std::string> colour)>
        update_mic_button_callback;
    std::function<void(const std::string& message)> show_snackbar_callback;
    std::function<void(std::function<void()> fn)> schedule_coro_callback;
    std::function<void(const std::string& text)> update_display_callback;
    std::function<void()> logout_complete_callback;
    std::function<void()> login_successful_callback;
    std::function<void(bool activated)> update_mic_activation_ring_callback;
};

// A flag one thread sets and another waits for, with a time limit.
class ThreadEvent {
  public:
    void set() {
        {
            std::lock_guard lock(_mutex);
            _set = true;
        }
        _cv.notify_all();
    }
    void clear() {
        std::lock_guard lock(_mutex);
        _set = false;
    }
    bool is_set() const {
        std::lock_guard lock(_mutex);
        return _set;
    }
    // True when the flag was (or became) set within `timeout`.
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(_mutex);
        return _cv.wait_for(lock, timeout, [this] { return _set; });
    }

  private:
    mutable std::mutex _mutex;
    std::condition_variable _cv;
    bool _set = false;
};

// A background thread that does not keep the process alive (it is detached) and can be waited
// for with a time limit.
class BackgroundThread {
  public:
    explicit BackgroundThread(std::function<void()> body);
    bool is_alive() const;
    // True when the thread ended within `timeout`.
    bool join_for(std::chrono::milliseconds timeout) const;

  private:
    std::shared_future<void> _ended;
};

// The sign-in state shared by the GUI thread, the callback server's thread and the token-wait
// thread; read and written only under AppCore::auth_state_lock, for single reads and writes.
struct AuthState {
    std::optional<std::string> refresh_token;
    std::shared_ptr<CallbackServer> local_server;
    std::optional<int> local_server_port;
    // Every callback server a sign-in of this core started and that may still serve: a second
    // sign-in replaces local_server but must not leave the first one to serve past a stop.
    std::vector<std::weak_ptr<CallbackServer>> callback_servers;
    backend::ApiRequestHandler* api_handler = nullptr;
    std::shared_ptr<ThreadEvent> token_event = std::make_shared<ThreadEvent>();
    std::shared_ptr<ThreadEvent> server_ready_event = std::make_shared<ThreadEvent>();
    std::shared_ptr<BackgroundThread> server_thread;
    std::shared_ptr<BackgroundThread> check_token_thread;
};

// Limits of the sign-in, shortened by tests.
struct SignInTimings {
    std::chrono::milliseconds server_start_wait{10000};
    std::chrono::milliseconds token_wait{300000};
    std::chrono::milliseconds server_join_wait{5000};
};

// The first free TCP port on the loopback address from `first_port` on (at most 100 above it).
// Throws "Could not find an available port." when every one is taken.
int find_available_port(int first_port = DEFAULT_PORT);

// "<origin>/app_login?callback_url=<http://localhost:PORT/callback, form-encoded>"
std::string sign_in_page_url(const std::string& website_origin, int port);

class AppCore {
  public:
    explicit AppCore(AppCoreCallbacks callbacks);
    AppCore(const AppCore&) = delete;
    AppCore& operator=(const AppCore&) = delete;
    ~AppCore();

    // --- services and recording toggle
    async::Task<void> start_core_services();
    async::Task<void> stop_all_services();
    async::Task<bool> toggle_mic();
    async::Task<void> _handle_activation_status(events::Value activated);

    // --- sign-in and account session
    async::Task<void> start_login();
    async::Task<bool> check_initial_token();
    async::Task<void> logout();
    void run_server(int port, const std::shared_ptr<ThreadEvent>& ready_event);
    void check_token_periodically();
    void send_user_data();
    bool send_user_info(const backend::Json& body);

    // The signed-in API client, or nullptr (read under the lock).
    backend::ApiRequestHandler* api_handler() const;

    // Test seams: the transcription service's address and limits, the microphone's topic
    // settings stay as in production.
    void set_transcription_timings_for_testing(pipeline::TranscriptionTimings timings) {
        _transcription_timings = timings;
    }
    void set_sign_in_timings_for_testing(SignInTimings timings) { _sign_in_timings = timings; }

    // Fields the GUI reads.
    bool is_mic_publishing = false;
    bool are_core_services_running = false;

    backend::SettingsHandler& settings_handler;
    backend::RefreshTokenService refresh_token_service;

    std::unique_ptr<events::AsyncEventBus> event_bus;
    std::shared_ptr<pipeline::WebSocketTranscriptionClient> current_transcription_service;
    std::unique_ptr<pipeline::LLMService> llm_service;
    std::unique_ptr<pipeline::DisplayService> display_service;
    std::unique_ptr<pipeline::MicrophonePublisher> microphone_publisher;
    std::unique_ptr<pipeline::DisplayQueue> display_queue;

    AuthState auth_state;
    mutable std::mutex auth_state_lock;

  private:
    void set_mic_button(bool on, const std::string& tooltip, const char* colour);
    void status(const std::string& message, std::optional<std::string> colour = std::nullopt);
    void snackbar(const std::string& message);
    void stop_local_server();

    diagnostics::Logger _log;
    AppCoreCallbacks _callbacks;
    pipeline::TranscriptionTimings _transcription_timings;
    SignInTimings _sign_in_timings;
};

}  // namespace velmora::core
