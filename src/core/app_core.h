#pragma once

// The one object that owns the running services and the signed-in state: it starts and stops
// the core services (bus, assistant request and display services, microphone), toggles
// recording with a fresh transcription client per recording, and runs the browser sign-in, the
// start-up token check and logout. It reports to the GUI only through the callbacks it is given,
// always on the loop's thread.
//
// The header names the services and libraries it uses only by declaration: the window that
// includes it does not compile the audio, WebSocket, JSON or logging libraries.

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/task.h"
#include "core/recent_dictations.h"
#include "events/topics.h"

namespace spdlog {
class logger;
}

namespace velmora::async {
class Event;
class TaskScope;
}  // namespace velmora::async
namespace velmora::backend {
class ApiRequestHandler;
class RefreshTokenService;
class SettingsHandler;
}  // namespace velmora::backend
namespace velmora::events {
class AsyncEventBus;
}
namespace velmora::pipeline {
class DisplayQueue;
class DisplayService;
class LLMService;
class MicrophonePublisher;
class RecordingAudio;
class WebSocketTranscriptionClient;
struct TranscriptionTimings;
}  // namespace velmora::pipeline

namespace velmora::core {

class CallbackServer;
// One sign-in's hand-over of the token from the callback server's thread to the loop.
struct TokenDelivery;

inline constexpr int DEFAULT_PORT = 8550;
inline constexpr int PORT_SEARCH_SPAN = 100;  // 8550 to 8650
inline constexpr const char* FIREBASE_AUTH_URL_PATH = "/app_login";
inline constexpr const char* FIREBASE_CALLBACK_PATH = "/callback";

// The ways the core reports to the GUI, in this order. All are called on the loop's thread.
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
    // Whether a Retry of the latest dictation is on offer: true after its transcription or its
    // generate request failed, false once a Retry succeeded, at the next recording and at
    // logout.
    std::function<void(bool available)> retry_available_callback;
    // The recent dictations changed: one was added, or the list was emptied (logout, keeping
    // switched off).
    std::function<void()> recent_dictations_changed_callback;
    // The account the session belongs to, by the name the backend gives it (plain text, may be
    // empty); empty again at logout.
    std::function<void(const std::string& name)> account_callback;
};

// What a Retry repeats: the transcription of the kept audio (and then the generate request),
// or only the generate request of the kept transcript.
enum class RetryKind { None, Transcription, Generation };

// Topics of a Retry's own transcription, apart from the live recording's.
inline constexpr const char* RETRY_AUDIO_TOPIC = "retry_audio_chunks";
inline constexpr const char* RETRY_TRANSCRIPT_TOPIC = "retry_transcripts";

// Limits of the sign-in, shortened by tests.
struct SignInTimings {
    std::chrono::milliseconds token_wait{300000};
};

// The first free TCP port on the loopback address from `first_port` on (at most 100 above it).
// Throws "Could not find an available port." when every one is taken.
int find_available_port(int first_port = DEFAULT_PORT);

// "<origin>/app_login?callback_url=<http://localhost:PORT/callback, form-encoded>", with
// "&state=<state>" when `state` is not empty.
std::string sign_in_page_url(const std::string& website_origin, int port,
                             const std::string& state = {});

class AppCore {
  public:
    explicit AppCore(AppCoreCallbacks callbacks);
    AppCore(const AppCore&) = delete;
    AppCore& operator=(const AppCore&) = delete;
    ~AppCore();

    // --- services and recording toggle
    async::Task<void> start_core_services();
    // Also ends a sign-in in progress: when it returns, no callback server listens and nothing
    // of a sign-in acts any more.
    async::Task<void> stop_all_services();
    // One toggle at a time, whatever asked for it (button, circle, shortcut press or release):
    // a toggle that arrives while one runs is not run beside it but noted as the latest wish,
    // and the running one turns to it when it is done (two quick presses cancel out). Every
    // caller is answered once the recording is where the last wish put it.
    async::Task<bool> toggle_mic();
    // True while a toggle (and the wishes queued behind it) runs.
    bool is_toggle_under_way() const { return _toggle_run != nullptr; }
    // Repeats what failed of the latest dictation without new audio: a recording still on is
    // stopped first, then the kept audio goes through a new transcription connection and its
    // transcript to the generate endpoint, or only the kept transcript goes there again. The
    // answer is pasted and displayed like any other. True when it succeeded; a failure keeps
    // the Retry on offer and shows its reason.
    async::Task<bool> retry();
    RetryKind retry_kind() const { return _retry_kind; }

    // --- recent dictations
    // Every answer that was produced (typed and shown, or at least one of them), newest first.
    const RecentDictations& recent_dictations() const { return _recent; }
    // The user's "Keep recent dictations": off empties the list and records nothing more.
    void set_keep_recent_dictations(bool keep) { _recent.set_enabled(keep); }
    // Types `text` into the application that has the keyboard focus, the way a dictation's
    // answer is typed (through the clipboard, which is given back afterwards). Raises only when
    // the clipboard cannot be read at the start.
    async::Task<void> type_text(std::string text);

    // --- sign-in and account session
    // One sign-in at a time: a click while the sign-in page waits for the user opens that page
    // again; a click while a sign-in starts or verifies does nothing.
    async::Task<void> start_login();
    // True when the stored sign-in was verified (and the settings loaded, or their load failed);
    // false when there is none or the backend refused it. Throws
    // backend::BackendUnreachableError when the backend could not be reached: the stored token
    // is neither confirmed nor refused, and stays for the next try.
    async::Task<bool> check_initial_token();
    async::Task<void> logout();
    async::Task<bool> send_user_info(nlohmann::ordered_json body);

    // --- state the window and the tests read (loop thread)
    bool is_mic_publishing() const { return _mic_publishing; }
    bool are_core_services_running() const { return _core_services_running; }
    // The signed-in API client, or nullptr.
    backend::ApiRequestHandler* api_handler() const { return _api_handler; }
    bool has_refresh_token() const { return _refresh_token.has_value(); }
    // The port of the callback server of the sign-in that waits for the browser, if one does.
    std::optional<int> sign_in_callback_port() const;
    // True while a sign-in's token wait or verification runs.
    bool is_sign_in_in_progress() const;

    // --- test seams
    void set_transcription_timings_for_testing(const pipeline::TranscriptionTimings& timings);
    void set_sign_in_timings_for_testing(SignInTimings timings) { _sign_in_timings = timings; }
    // Signs the core in (or out, with nullptr) the way a verified sign-in leaves it.
    void set_api_handler_for_testing(backend::ApiRequestHandler* api) { _api_handler = api; }
    events::AsyncEventBus* event_bus_for_testing() const { return _event_bus.get(); }
    pipeline::WebSocketTranscriptionClient* transcription_client_for_testing() const {
        return _transcription_client.get();
    }
    pipeline::LLMService* llm_service_for_testing() const { return _llm_service.get(); }
    const pipeline::RecordingAudio& recording_audio_for_testing() const { return *_recording; }
    // The token wait of the latest sign-in, while it is known.
    std::optional<async::TaskRef> token_wait_for_testing() const {
        return _sign_in ? _sign_in->waiter : std::nullopt;
    }
    // Takes the place of the microphone the services started with.
    void replace_microphone_for_testing(std::unique_ptr<pipeline::MicrophonePublisher> mic);

  private:
    // One run of toggles: the first caller's and those that arrive while it runs.
    struct ToggleRun;

    // Where the recording is to go: starts a run of toggles, or becomes the wish of the one under
    // way. The run whose end answers the caller.
    std::shared_ptr<ToggleRun> _want_recording(bool on);
    async::Task<void> _run_toggles(std::shared_ptr<ToggleRun> run, bool heading_on);
    // The recording's connection failed: capture stops, the Retry is offered, the user is told.
    void _end_recording_after_lost_connection(const std::string& reason);
    async::Task<bool> _toggle_mic_once();
    async::Task<bool> _start_recording();
    async::Task<bool> _stop_recording();
    // Ends a toggle still under way (its cancel), for a stop of every service.
    async::Task<void> _end_toggle_under_way();

    // The sign-in that was started last; loop thread only.
    struct SignIn {
        std::shared_ptr<CallbackServer> server;
        int port = 0;
        std::string state;  // one-time, handed back by the sign-in page with the token
        std::shared_ptr<TokenDelivery> delivery;
        std::optional<async::TaskRef> waiter;  // check_token_periodically
    };

    async::Task<void> _handle_activation_status(events::Value activated);
    async::Task<void> _keep_recording_audio(events::Value chunk);
    async::Task<void> _collect_retry_transcript(events::Value item);
    // The kept audio through a new connection; the transcript, or an error.
    async::Task<std::string> transcribe_again();
    void offer_retry(RetryKind kind, const std::string& transcript = {});
    void record_dictation(const std::string& typed, const std::string& shown);
    void withdraw_retry();
    // Nothing of one account reaches the next: its conversation history and its settings.
    void forget_previous_account();
    void show_account(const std::string& name);
    // Remembers a token the backend has just accepted; a failure is reported, not raised.
    async::Task<void> store_verified_token(std::string token);
    async::Task<void> check_token_periodically(std::shared_ptr<TokenDelivery> delivery);
    async::Task<void> send_user_data();
    async::Task<void> _stop_sign_in();
    // Stops every callback server a sign-in started; afterwards none delivers a token.
    async::Task<void> stop_local_server();

    // The microphone's fallback to the system default, shown to the user.
    void watch_microphone_fallback();
    void set_mic_button(bool on, const std::string& tooltip, const char* colour);
    void status(const std::string& message, std::optional<std::string> colour = std::nullopt);
    void snackbar(const std::string& message);

    std::shared_ptr<spdlog::logger> _log;
    AppCoreCallbacks _callbacks;
    backend::SettingsHandler& _settings;
    // Shared with the callback server's thread, which stores the token it receives.
    std::shared_ptr<backend::RefreshTokenService> _token_store;
    std::unique_ptr<pipeline::TranscriptionTimings> _transcription_timings;
    SignInTimings _sign_in_timings;

    bool _mic_publishing = false;
    bool _core_services_running = false;
    // One sign-in and one start of the services at a time: a second click of the login button
    // or a second success report arrives while the first is suspended in an await.
    bool _sign_in_starting = false;
    bool _core_services_starting = false;
    // Counts stops of the sign-in: a start suspended across a stop sees it and gives up.
    unsigned _sign_in_generation = 0;

    std::optional<std::string> _refresh_token;
    backend::ApiRequestHandler* _api_handler = nullptr;
    std::optional<SignIn> _sign_in;
    // Every callback server started and not yet stopped, with the task that serves it: a
    // second sign-in replaces _sign_in but must not leave the first one to serve past a stop.
    // The thread is joined once the server was stopped, which ends its serving at once.
    struct Serving {
        std::shared_ptr<CallbackServer> server;
        std::shared_ptr<std::jthread> thread;  // run_server
    };
    std::vector<Serving> _callback_servers;

    std::unique_ptr<events::AsyncEventBus> _event_bus;
    std::unique_ptr<pipeline::DisplayQueue> _display_queue;
    std::unique_ptr<pipeline::LLMService> _llm_service;
    std::unique_ptr<pipeline::DisplayService> _display_service;
    std::unique_ptr<pipeline::MicrophonePublisher> _microphone;
    std::shared_ptr<pipeline::WebSocketTranscriptionClient> _transcription_client;

    // The latest recording's audio and what a Retry would repeat.
    std::unique_ptr<pipeline::RecordingAudio> _recording;
    RetryKind _retry_kind = RetryKind::None;
    // Transcripts whose generate request failed, in order: a Retry sends them again, ahead of
    // whatever it transcribes anew.
    std::string _retry_transcript;
    // Where the lost connection's stream stood at each of its final transcripts. The ones the
    // assistant service has sent on (at the end of the stream at the latest) went their normal
    // way (typed, or into _retry_transcript), so a Retry transcribes only the audio after the
    // last of them.
    std::vector<std::chrono::milliseconds> _lost_final_positions;
    bool _retrying = false;
    // A Retry's transcription: its client, the finals it heard and the end of its stream.
    std::shared_ptr<pipeline::WebSocketTranscriptionClient> _retry_client;
    std::string _retry_heard;
    std::unique_ptr<async::Event> _retry_stream_ended;

    RecentDictations _recent;

    // The toggle under way, and where the next one is to leave the recording.
    std::shared_ptr<ToggleRun> _toggle_run;
    std::optional<async::TaskRef> _toggle_task;
    bool _toggle_heading_on = false;
    std::optional<bool> _toggle_wish;

    // The toggles' own tasks: a stop of the services cancels and awaits the one under way, so
    // that no client or microphone is released while a toggle still uses it.
    std::unique_ptr<async::TaskScope> _toggle_tasks;

    // The sign-in's own tasks (the token wait and the calls after it). A
    // stop of the services closes it and starts a fresh one; the last member, so that it goes
    // first.
    std::unique_ptr<async::TaskScope> _sign_in_tasks;
};

}  // namespace velmora::core
