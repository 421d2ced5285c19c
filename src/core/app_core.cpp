#include "core/app_core.h"

#include <algorithm>

#include "async/async.h"
#include "async/scope.h"
#include "backend/api_request_handler.h"
#include "backend/refresh_token_service.h"
#include "backend/settings_handler.h"
#include "config/deployment.h"
#include "config/identifiers.h"
#include "config/local_preferences.h"
#include "core/callback_server.h"
#include "core/flag_hold.h"
#include "diagnostics/log_upload.h"
#include "events/event_bus.h"
#include "logging/log.h"
#include "pipeline/llm_service.h"
#include "pipeline/microphone.h"
#include "pipeline/recording_audio.h"
#include "pipeline/text_insertion.h"
#include "pipeline/transcription_client.h"

namespace velmora::core {
namespace {

using async::Task;
using diagnostics::upload_log_file_non_blocking;

constexpr const char* START_RECORDING = "Start Recording";
constexpr const char* STOP_RECORDING = "Stop Recording";
constexpr const char* STOP_RECORDING_ERROR = "Stop Recording (Error)";
constexpr const char* COLOUR_ON = "red";
constexpr const char* COLOUR_OFF = "black_opacity_50";
// How long a Retry's service may take, beyond the length of the kept audio, to answer and end
// its stream.
constexpr std::chrono::milliseconds RETRY_ANSWER_TIMEOUT{60000};
// A final transcript comes only after the silence that ends its utterance (half a second on the
// services we know), so stepping back this much from where the stream stood when it arrived is
// still past the answered words, and keeps a word begun while the answer travelled.
constexpr std::chrono::milliseconds ANSWERED_AUDIO_MARGIN{300};
constexpr const char* ANSWER_NOT_TYPED =
    "The answer could not be typed into the application; it is in Recent dictations to copy.";
constexpr const char* CONNECTION_LOST =
    "Connection to the transcription service lost. The recording stopped; what you said is "
    "kept: press Retry to transcribe it.";
// How long a stop waits, after the end of the audio, for the service's last transcripts.
constexpr std::chrono::milliseconds FINAL_RESULT_WAIT{3000};

// `first` and `second` joined by one blank; either may be empty.
std::string joined(const std::string& first, const std::string& second) {
    if (first.empty()) return second;
    if (second.empty()) return first;
    return first + ' ' + second;
}

Task<void> wait_until_set(async::Event* event) {
    co_await event->wait();
}

// What the person is told when a recording could not start. A failure on the way to the
// transcription service is not the microphone's, and a server out of reach is named as such.
std::string start_failure_text(const std::exception& error, bool connecting) {
    if (const auto* away = dynamic_cast<const backend::BackendUnreachableError*>(&error)) {
        return "Mic start error: Velmora cannot reach its server (" + away->cause() + ").";
    }
    if (!connecting) return std::string("Mic start error: ") + error.what();
    if (const auto* refused = dynamic_cast<const pipeline::TranscriptionRefusedError*>(&error)) {
        std::string text =
            "Dictation could not start: the transcription service refused the connection";
        if (const auto status = refused->status()) {
            text += " (status " + std::to_string(*status) + ")";
        }
        return text + ".";
    }
    return std::string("Dictation could not start: ") + error.what();
}

std::string without_outer_blanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

AppCore::AppCore(AppCoreCallbacks callbacks)
    : _log(logging::get_logger("AppCore")),
      _callbacks(std::move(callbacks)),
      _settings(backend::SettingsHandler::get_instance()),
      _token_store(std::make_shared<backend::RefreshTokenService>()),
      _transcription_timings(std::make_unique<pipeline::TranscriptionTimings>()),
      _recording(std::make_unique<pipeline::RecordingAudio>()),
      _toggle_tasks(std::make_unique<async::TaskScope>()),
      _sign_in_tasks(std::make_unique<async::TaskScope>()) {
    logging::ensure_console_logging();
    VLOG_INFO(_log, "Application session ID generated: {}", config::get_global_session_id());
    // Every start of the application uploads the log written so far.
    upload_log_file_non_blocking();
    _callbacks.show_main_view_callback = nullptr;  // accepted, never used by the core
    _recent.set_change_handler([this] {
        if (_callbacks.recent_dictations_changed_callback) {
            _callbacks.recent_dictations_changed_callback();
        }
    });
}

AppCore::~AppCore() {
    // A sign-in's servers and tasks first: their frames use the rest. (An owner that awaited
    // stop_all_services left nothing to do here.)
    for (const auto& s : _callback_servers) s.server->stop();
    for (const auto& s : _callback_servers) s.thread->join();
    _sign_in_tasks->cancel_and_drain();
    _toggle_tasks->cancel_and_drain();
    // Users of the bus and of the display queue go first. The recording's client lives on in its
    // own loops until they end: end them while the bus is still there.
    if (_transcription_client) _transcription_client->stop_now();
    _transcription_client.reset();
    if (_retry_client) _retry_client->stop_now();
    _retry_client.reset();
    _microphone.reset();
    _display_service.reset();
    _llm_service.reset();
    _display_queue.reset();
    _event_bus.reset();
}

void AppCore::set_transcription_timings_for_testing(const pipeline::TranscriptionTimings& timings) {
    *_transcription_timings = timings;
}

void AppCore::replace_microphone_for_testing(std::unique_ptr<pipeline::MicrophonePublisher> mic) {
    _microphone = std::move(mic);
    if (_microphone) watch_microphone_fallback();
}

void AppCore::watch_microphone_fallback() {
    _microphone->set_fallback_handler([this](const std::string& missing) {
        // The preference stays: the device may be plugged in again before the next recording.
        snackbar("The microphone \"" + missing + "\" is not available; using the system default.");
    });
}

void AppCore::set_mic_button(bool on, const std::string& tooltip, const char* colour) {
    if (_callbacks.update_mic_button_callback) {
        _callbacks.update_mic_button_callback(on, tooltip, std::string(colour));
    }
}

void AppCore::status(const std::string& message, std::optional<std::string> colour) {
    if (_callbacks.update_status_callback)
        _callbacks.update_status_callback(message, std::move(colour));
}

void AppCore::snackbar(const std::string& message) {
    if (_callbacks.show_snackbar_callback) _callbacks.show_snackbar_callback(message);
}

Task<void> AppCore::start_core_services() {
    if (_core_services_running) {
        VLOG_WARNING(_log, "Base core services already running.");
        co_return;
    }
    if (_core_services_starting) {
        VLOG_WARNING(_log, "Core services are already starting.");
        co_return;
    }
    const detail::FlagHold starting(_core_services_starting);
    std::exception_ptr failure;
    try {
        _event_bus = std::make_unique<events::AsyncEventBus>();
        _display_queue = std::make_unique<pipeline::DisplayQueue>();
        auto* api = _api_handler;
        if (api == nullptr) {
            throw base::Error(
                "Authentication handler not initialized before starting core services.");
        }
        // The services of an earlier run go before the new ones take their places.
        _llm_service.reset();
        _display_service.reset();
        _microphone.reset();
        _llm_service = std::make_unique<pipeline::LLMService>(
            *_event_bus, events::TRANSCRIPT_TOPIC, *_display_queue, *api, _settings,
            [] { return config::get_global_session_id(); });
        _display_service = std::make_unique<pipeline::DisplayService>(
            *_display_queue, _callbacks.update_display_callback);
        _microphone =
            std::make_unique<pipeline::MicrophonePublisher>(*_event_bus, events::AUDIO_TOPIC);
        watch_microphone_fallback();
        _llm_service->set_paste_failure_handler(
            // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
            [this](const std::string&) { snackbar(ANSWER_NOT_TYPED); });
        _llm_service->set_generate_failure_handler(
            // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
            [this](const std::string& text) { offer_retry(RetryKind::Generation, text); });
        _llm_service->set_result_handler(
            // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
            [this](const pipeline::Content& answer) {
                record_dictation(answer.content, answer.display_content);
            });

        co_await _llm_service->start();
        co_await _display_service->start();
        _event_bus->subscribe(events::ACTIVATION_TOPIC,
                              events::bind_handler(this, &AppCore::_handle_activation_status,
                                                   "_handle_activation_status"));
        _event_bus->subscribe(
            events::AUDIO_TOPIC,
            events::bind_handler(this, &AppCore::_keep_recording_audio, "_keep_recording_audio"));
        _event_bus->subscribe(RETRY_TRANSCRIPT_TOPIC,
                              events::bind_handler(this, &AppCore::_collect_retry_transcript,
                                                   "_collect_retry_transcript"));
        _core_services_running = true;
        VLOG_INFO(_log, "Core services started.");
    } catch (const std::exception& e) {
        // Reported here, once; the caller learns of it by the rethrow below and only decides
        // what to show.
        VREPORT_ERROR(_log, "Error starting core services: {}", e.what());
        failure = std::current_exception();
    }
    if (failure) {
        co_await stop_all_services();
        _core_services_running = false;
        std::rethrow_exception(failure);
    }
}

Task<void> AppCore::stop_all_services() {
    // A toggle under way would go on with the client and the microphone released below.
    co_await _end_toggle_under_way();
    if (!_core_services_running && !_transcription_client) {
        VLOG_INFO(_log, "No services appear to be running.");
        // The callback server and the token wait may still run after a failed sign-in start.
        co_await _stop_sign_in();
        co_return;
    }
    VLOG_INFO(_log, "Stopping all services...");
    if (_transcription_client) {
        try {
            co_await _transcription_client->stop();
        } catch (const std::exception& e) {
            VREPORT_ERROR(_log, "Error stopping transcription service: {}", e.what());
        }
        _transcription_client.reset();
    }
    if (_retry_client) {
        co_await _retry_client->stop();
        _retry_client.reset();
    }
    if (_display_service) {
        try {
            co_await _display_service->stop();
        } catch (const std::exception& e) {
            VREPORT_ERROR(_log, "Error stopping display service: {}", e.what());
        }
        _display_service.reset();
    }
    // A start cancelled above may have left capture running without the recording on.
    if (_microphone && (_mic_publishing || _microphone->is_active())) {
        try {
            co_await _microphone->stop();
        } catch (const std::exception& e) {
            VREPORT_ERROR(_log, "Error stopping microphone: {}", e.what());
        }
    }
    _mic_publishing = false;
    if (_event_bus) {
        co_await _event_bus->shutdown();
        // Nothing may deliver to services created on a bus that is gone.
        if (_llm_service) co_await _llm_service->close();
        _event_bus.reset();
    }
    // Nothing of a recording outlives the services: not its audio, not its Retry. Only now,
    // with the microphone stopped and the bus drained, can no block arrive after the clear.
    _recording->clear();
    withdraw_retry();
    _core_services_running = false;
    co_await _stop_sign_in();
    VLOG_INFO(_log, "All services stopped.");
}

struct AppCore::ToggleRun {
    async::Event done;
    bool result = false;
};

Task<bool> AppCore::toggle_mic() {
    if (!_core_services_running || !_microphone || !_event_bus) {
        VLOG_WARNING(_log, "Cannot toggle the microphone: core services are not running.");
        snackbar("Error: Base services not ready");
        co_return false;
    }
    // Run beside the one under way, a second start would replace the client the first still
    // awaits. Noted instead: a press flips whatever the last wish was.
    const auto run = _want_recording(_toggle_run ? !_toggle_wish.value_or(_toggle_heading_on)
                                                 : !_mic_publishing);
    co_await run->done.wait();
    co_return run->result;
}

std::shared_ptr<AppCore::ToggleRun> AppCore::_want_recording(bool on) {
    if (_toggle_run) {
        _toggle_wish = on;
        VLOG_INFO(_log, "A microphone toggle is under way; recording {} follows it.",
                  on ? "on" : "off");
        return _toggle_run;
    }
    _toggle_run = std::make_shared<ToggleRun>();
    _toggle_wish.reset();
    _toggle_task = _toggle_tasks->start("toggle_mic", _run_toggles(_toggle_run, on)).ref();
    return _toggle_run;
}

Task<void> AppCore::_run_toggles(std::shared_ptr<ToggleRun> run, bool heading_on) {
    // Every waiting caller is answered, also when a stop of the services cancels the run.
    struct Finish {
        AppCore& core;
        ToggleRun& run;
        ~Finish() {
            if (core._toggle_run.get() == &run) {
                core._toggle_run.reset();
                core._toggle_wish.reset();
            }
            run.done.set();
        }
    } finish{*this, *run};
    for (;;) {
        _toggle_heading_on = heading_on;
        if (heading_on != _mic_publishing) run->result = co_await _toggle_mic_once();
        const auto wish = std::exchange(_toggle_wish, std::nullopt);
        // A failed start leaves the recording off, a failed stop leaves it on: a wish that the
        // state already meets needs nothing more.
        if (!wish || *wish == _mic_publishing) break;
        heading_on = *wish;
    }
}

Task<void> AppCore::_end_toggle_under_way() {
    if (!_toggle_task || _toggle_task->done()) co_return;
    VLOG_INFO(_log, "Ending the microphone toggle under way.");
    _toggle_task->cancel();
    co_await async::wait_all({*_toggle_task});
}

Task<bool> AppCore::_toggle_mic_once() {
    if (!_core_services_running || !_microphone || !_event_bus) {
        VLOG_WARNING(_log, "Cannot toggle the microphone: core services are not running.");
        snackbar("Error: Base services not ready");
        co_return false;
    }
    co_return _mic_publishing ? co_await _stop_recording() : co_await _start_recording();
}

Task<bool> AppCore::_start_recording() {
    auto* api = _api_handler;
    if (api == nullptr) {
        VLOG_ERROR(_log, "Cannot start recording: the authentication handler is not ready.");
        snackbar("Error: Authentication handler not ready.");
        set_mic_button(false, START_RECORDING, COLOUR_OFF);
        co_return false;
    }
    // A new recording replaces the last one's audio and ends its Retry.
    withdraw_retry();
    _recording->clear();
    _lost_final_positions.clear();
    std::string failure;
    bool capturing = false;
    bool connecting = false;
    std::shared_ptr<pipeline::WebSocketTranscriptionClient> client;
    try {
        _transcription_client = pipeline::WebSocketTranscriptionClient::create(
            *_event_bus, *api, _settings, config::transcription_url(), events::AUDIO_TOPIC,
            events::TRANSCRIPT_TOPIC, config::get_global_session_id(), *_transcription_timings);
        _transcription_client->set_failure_handler(
            // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
            [this](const std::string& reason) {
                if (_transcription_client) {
                    _lost_final_positions = _transcription_client->final_transcript_positions();
                }
                offer_retry(RetryKind::Transcription);
                _end_recording_after_lost_connection(reason);
            });
        // The toggle's own reference: a stop of the services may drop the field meanwhile.
        client = _transcription_client;
        // Capture starts at once: the client subscribes before the microphone starts and
        // keeps what is said while its connection opens.
        client->listen_for_audio();
        // This computer's choice as it is now: a change saved since the last recording
        // applies from this one on.
        _microphone->set_device(config::LocalPreferencesStore::instance().get().microphone);
        co_await _microphone->start();
        capturing = true;
        connecting = true;
        co_await client->start();
        connecting = false;
        if (_llm_service) {
            co_await _llm_service->start();
        } else {
            VLOG_WARNING(_log, "LLMService object not found.");
        }
        _mic_publishing = true;
        set_mic_button(true, STOP_RECORDING, COLOUR_ON);
        co_return true;
    } catch (const std::exception& e) {
        VREPORT_ERROR(_log, "Error starting recording: {}", e.what());
        failure = start_failure_text(e, connecting);
    }
    if (client) {
        co_await client->stop();
        if (_transcription_client == client) _transcription_client.reset();
    }
    if (_microphone) co_await _microphone->stop();
    _mic_publishing = false;
    set_mic_button(false, START_RECORDING, COLOUR_OFF);
    snackbar(failure);
    // What was said while the connection was tried is kept for a Retry.
    if (capturing && !_recording->empty()) offer_retry(RetryKind::Transcription);
    co_return false;
}

Task<bool> AppCore::_stop_recording() {
    std::string error_text;
    // The toggle's own reference: a stop of the services may drop the field meanwhile.
    const auto client = _transcription_client;
    try {
        bool mic_stopped = true;
        bool client_stopped = true;
        if (_microphone) {
            try {
                co_await _microphone->stop();
            } catch (const std::exception& e) {
                VREPORT_ERROR(_log, "Error stopping microphone: {}", e.what());
                mic_stopped = false;
            }
        }
        if (client) {
            try {
                // The person said they were done: the last words are still on their way (a
                // quarter of a second after the end of the audio, measured on the local
                // cloud), and what arrives goes on at once, without a further pause.
                co_await client->finish(FINAL_RESULT_WAIT);
                co_await client->stop();
            } catch (const std::exception& e) {
                VREPORT_ERROR(_log, "Error stopping transcription service: {}", e.what());
                client_stopped = false;
            }
        }
        if (mic_stopped && client_stopped) {
            _mic_publishing = false;
            if (_transcription_client == client) _transcription_client.reset();
            set_mic_button(false, START_RECORDING, COLOUR_OFF);
            co_return true;
        }
        VLOG_ERROR(_log, "Failed to stop one or both services cleanly.");
        set_mic_button(true, STOP_RECORDING_ERROR, COLOUR_ON);
        snackbar("Error stopping services. Check logs.");
        co_return false;
    } catch (const std::exception& e) {
        VREPORT_ERROR(_log, "Error stopping recording: {}", e.what());
        error_text = e.what();
    }
    set_mic_button(true, STOP_RECORDING_ERROR, COLOUR_ON);
    snackbar("Mic stop error: " + error_text);
    co_return false;
}

void AppCore::offer_retry(RetryKind kind, const std::string& transcript) {
    // Every failed generate request of the recording is kept, in order; a transcription to
    // repeat comes on top of them and is never downgraded by a later failed request.
    _retry_transcript = joined(_retry_transcript, without_outer_blanks(transcript));
    if (_retry_kind != RetryKind::Transcription) _retry_kind = kind;
    VLOG_INFO(_log, "Retry offered ({}).",
              _retry_kind == RetryKind::Transcription ? "transcription" : "generation");
    if (_callbacks.retry_available_callback) _callbacks.retry_available_callback(true);
}

void AppCore::_end_recording_after_lost_connection(const std::string& reason) {
    VLOG_WARNING(_log, "The transcription connection was lost ({}); ending the recording.", reason);
    // Capture would go on into nothing: what was said is kept for the Retry, so the recording
    // ends now rather than at the user's next press.
    if (_mic_publishing || _toggle_run) (void)_want_recording(false);
    snackbar(CONNECTION_LOST);
}

void AppCore::withdraw_retry() {
    if (_retry_kind == RetryKind::None) return;
    _retry_kind = RetryKind::None;
    _retry_transcript.clear();
    if (_callbacks.retry_available_callback) _callbacks.retry_available_callback(false);
}

void AppCore::record_dictation(const std::string& typed, const std::string& shown) {
    // An answer with neither a text to type nor one to show leaves nothing to reuse.
    if (without_outer_blanks(typed).empty() && shown.empty()) return;
    try {
        _recent.add({typed, shown, std::chrono::system_clock::now()});
    } catch (const std::exception& e) {
        // The dictation itself is done; only its place in the list is lost.
        VREPORT_ERROR(_log, "Could not keep the dictation in the recent list: {}", e.what());
    }
}

Task<void> AppCore::type_text(std::string text) {
    if (!co_await pipeline::execute_paste(std::move(text))) {
        snackbar("The text could not be typed into the application.");
    }
}

Task<void> AppCore::_keep_recording_audio(events::Value chunk) {
    if (auto* bytes = std::get_if<QByteArray>(&chunk)) _recording->add(std::move(*bytes));
    co_return;
}

Task<void> AppCore::_collect_retry_transcript(events::Value item) {
    if (events::is_stop_signal(item)) {
        if (_retry_stream_ended) _retry_stream_ended->set();
    } else if (const auto* text = std::get_if<std::string>(&item)) {
        const auto words = without_outer_blanks(*text);
        if (!words.empty()) _retry_heard += words + ' ';
    }
    co_return;
}

Task<std::string> AppCore::transcribe_again() {
    auto* api = _api_handler;
    if (api == nullptr) throw base::Error("Authentication handler not ready.");
    if (_recording->empty()) throw base::Error("no audio was kept");
    _retry_heard.clear();
    _retry_stream_ended = std::make_unique<async::Event>();
    _retry_client = pipeline::WebSocketTranscriptionClient::create(
        *_event_bus, *api, _settings, config::transcription_url(), RETRY_AUDIO_TOPIC,
        RETRY_TRANSCRIPT_TOPIC, config::get_global_session_id(), *_transcription_timings);
    // This task's own reference: a stop of the services drops the field meanwhile.
    const auto retry_client = _retry_client;
    auto lost = std::make_shared<std::optional<std::string>>();
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
    _retry_client->set_failure_handler([lost](const std::string& reason) { *lost = reason; });
    // The kept recording from where the lost connection's answers end, then the end of the
    // stream: the service answers and closes. The assistant service stopped with the lost
    // stream, so what it had sent on by then is all it will ever send of that stream.
    const std::size_t sent =
        std::min(_llm_service ? _llm_service->transcripts_sent() : 0, _lost_final_positions.size());
    const auto answered = sent > 0 ? _lost_final_positions[sent - 1] : std::chrono::milliseconds(0);
    const auto from = std::max(std::chrono::milliseconds(0), answered - ANSWERED_AUDIO_MARGIN);
    const auto unanswered = _recording->from(from);
    if (unanswered.empty()) throw base::Error("no audio was kept");
    std::int64_t bytes = 0;
    for (const auto& chunk : unanswered) bytes += chunk.size();
    const auto resent = pipeline::audio_duration(bytes);
    if (from.count() > 0) {
        VLOG_INFO(_log, "The lost connection had answered the first {} ms of the recording.",
                  from.count());
    }
    VLOG_INFO(_log, "Retrying the transcription of {} ms of kept audio.", resent.count());

    std::exception_ptr failure;
    try {
        // The connection first, the audio after: published before it opens, the client would
        // keep only its opening allowance of the recording and drop the rest.
        co_await retry_client->start();
        for (const auto& chunk : unanswered) _event_bus->publish(RETRY_AUDIO_TOPIC, chunk);
        _event_bus->publish(RETRY_AUDIO_TOPIC, events::STOP_SIGNAL);
        co_await async::wait_for(wait_until_set(_retry_stream_ended.get()),
                                 RETRY_ANSWER_TIMEOUT + resent);
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    auto client = std::move(_retry_client);
    if (client) co_await client->stop();
    if (failure) std::rethrow_exception(failure);
    if (const std::optional<std::string> reason = *lost; reason.has_value()) {
        throw base::Error("the transcription connection failed again: " + *reason);
    }
    co_return without_outer_blanks(_retry_heard);
}

Task<bool> AppCore::retry() {
    if (_retry_kind == RetryKind::None || _retrying) co_return false;
    if (!_core_services_running || !_llm_service || !_event_bus) {
        snackbar("Error: Base services not ready");
        co_return false;
    }
    const detail::FlagHold retrying(_retrying);
    // The recording whose connection failed ends first; its audio stays kept. (A toggle would
    // turn a stop already under way, after the loss, into a new recording.)
    if (_retry_kind == RetryKind::Transcription && (_mic_publishing || _toggle_run)) {
        const auto run = _want_recording(false);
        co_await run->done.wait();
        if (_mic_publishing) co_return false;
    }
    std::string error_text;
    try {
        if (_retry_kind == RetryKind::Transcription) {
            const auto heard = co_await transcribe_again();
            if (heard.empty() && _retry_transcript.empty()) {
                VLOG_INFO(_log, "The retried transcription heard nothing.");
                withdraw_retry();
                snackbar("Retry: no speech was recognised.");
                co_return false;
            }
            // From here on only the request for the text is left to repeat.
            _retry_kind = RetryKind::Generation;
            _retry_transcript = joined(_retry_transcript, heard);
        }
        if (co_await _llm_service->generate_again(_retry_transcript)) {
            withdraw_retry();
            co_return true;
        }
        error_text = "the request for the text failed";
    } catch (const std::exception& e) {
        VREPORT_ERROR(_log, "Error retrying the dictation: {}", e.what());
        error_text = e.what();
    }
    snackbar("Retry error: " + error_text);
    co_return false;
}

Task<void> AppCore::_handle_activation_status(events::Value activated) {
    const auto* flag = std::get_if<bool>(&activated);
    if (flag == nullptr || !_callbacks.update_mic_activation_ring_callback) co_return;
    if (_callbacks.schedule_coro_callback) {
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
        _callbacks.schedule_coro_callback([ring = _callbacks.update_mic_activation_ring_callback,
                                           value = *flag] { ring(value); });
    }
}

}  // namespace velmora::core
