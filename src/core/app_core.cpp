#include "core/app_core.h"

#include "diagnostics/deployment.h"
#include "diagnostics/identifiers.h"
#include "diagnostics/log_upload.h"

namespace velmora::core {
namespace {

using async::Task;
using diagnostics::upload_log_file_non_blocking;

constexpr const char* START_RECORDING = "Start Recording";
constexpr const char* STOP_RECORDING = "Stop Recording";
constexpr const char* STOP_RECORDING_ERROR = "Stop Recording (Error)";
constexpr const char* COLOUR_ON = "red";
constexpr const char* COLOUR_OFF = "black_opacity_50";

}  // namespace

AppCore::AppCore(AppCoreCallbacks callbacks)
    : settings_handler(backend::SettingsHandler::get_instance()),
      _log(diagnostics::get_logger("AppCore")),
      _callbacks(std::move(callbacks)) {
    diagnostics::ensure_console_logging();
    VLOG_INFO(_log, "Application session ID generated: {}", diagnostics::get_global_session_id());
    // Every start of the application uploads the log written so far.
    upload_log_file_non_blocking();
    _callbacks.show_main_view_callback = nullptr;  // accepted, never used by the core
}

AppCore::~AppCore() {
    // Users of the bus and of the display queue go first.
    current_transcription_service.reset();
    microphone_publisher.reset();
    display_service.reset();
    llm_service.reset();
    display_queue.reset();
    event_bus.reset();
}

backend::ApiRequestHandler* AppCore::api_handler() const {
    std::lock_guard lock(auth_state_lock);
    return auth_state.api_handler;
}

void AppCore::set_mic_button(bool on, const std::string& tooltip, const char* colour) {
    if (_callbacks.update_mic_button_callback) {
        _callbacks.update_mic_button_callback(on, tooltip, std::string(colour));
    }
}

void AppCore::status(const std::string& message, std::optional<std::string> colour) {
    if (_callbacks.update_status_callback) _callbacks.update_status_callback(message, colour);
}

void AppCore::snackbar(const std::string& message) {
    if (_callbacks.show_snackbar_callback) _callbacks.show_snackbar_callback(message);
}

Task<void> AppCore::start_core_services() {
    if (are_core_services_running) {
        VLOG_WARNING(_log, "Base core services already running.");
        co_return;
    }
    std::exception_ptr failure;
    try {
        event_bus = std::make_unique<events::AsyncEventBus>();
        display_queue = std::make_unique<pipeline::DisplayQueue>();
        auto* api = api_handler();
        if (api == nullptr) {
            throw diagnostics::Error(
                "Authentication handler not initialized before starting core services.");
        }
        // The services of an earlier run go before the new ones take their places.
        llm_service.reset();
        display_service.reset();
        microphone_publisher.reset();
        llm_service = std::make_unique<pipeline::LLMService>(
            *event_bus, events::TRANSCRIPT_TOPIC, *display_queue, *api, settings_handler,
            [] { return diagnostics::get_global_session_id(); });
        display_service = std::make_unique<pipeline::DisplayService>(
            *display_queue, _callbacks.update_display_callback);
        microphone_publisher =
            std::make_unique<pipeline::MicrophonePublisher>(*event_bus, events::AUDIO_TOPIC);

        co_await llm_service->start();
        co_await display_service->start();
        event_bus->subscribe(events::ACTIVATION_TOPIC,
                             events::bind_handler(this, &AppCore::_handle_activation_status,
                                                  "_handle_activation_status"));
        are_core_services_running = true;
        VLOG_INFO(_log, "Core services started.");
    } catch (const async::CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        VLOG_EXCEPTION(_log, "Error starting core services: {}", e.what());
        failure = std::current_exception();
    }
    if (failure) {
        upload_log_file_non_blocking();
        co_await stop_all_services();
        are_core_services_running = false;
        std::rethrow_exception(failure);
    }
}

Task<void> AppCore::stop_all_services() {
    if (!are_core_services_running && !current_transcription_service) {
        VLOG_INFO(_log, "No services appear to be running.");
        // The callback server may still run after a failed sign-in start.
        co_await async::run_blocking([this] { stop_local_server(); });
        co_return;
    }
    VLOG_INFO(_log, "Stopping all services...");
    if (current_transcription_service) {
        try {
            co_await current_transcription_service->stop();
        } catch (const std::exception& e) {
            VLOG_EXCEPTION(_log, "Error stopping transcription service: {}", e.what());
            upload_log_file_non_blocking();
        }
        current_transcription_service.reset();
    }
    if (display_service) {
        try {
            co_await display_service->stop();
        } catch (const std::exception& e) {
            VLOG_EXCEPTION(_log, "Error stopping display service: {}", e.what());
            upload_log_file_non_blocking();
        }
        display_service.reset();
    }
    if (is_mic_publishing && microphone_publisher) {
        try {
            co_await microphone_publisher->stop();
        } catch (const std::exception& e) {
            VLOG_EXCEPTION(_log, "Error stopping microphone: {}", e.what());
            upload_log_file_non_blocking();
        }
    }
    is_mic_publishing = false;
    if (event_bus) {
        co_await event_bus->shutdown();
        // Nothing may deliver to services created on a bus that is gone.
        if (llm_service) co_await llm_service->stop();
        event_bus.reset();
    }
    are_core_services_running = false;
    // Waits up to a few seconds for the callback server's thread; the window keeps painting.
    co_await async::run_blocking([this] { stop_local_server(); });
    VLOG_INFO(_log, "All services stopped.");
}

Task<bool> AppCore::toggle_mic() {
    if (!are_core_services_running || !microphone_publisher || !event_bus) {
        VLOG_WARNING(_log, "Cannot toggle the microphone: core services are not running.");
        snackbar("Error: Base services not ready");
        co_return false;
    }

    if (!is_mic_publishing) {
        auto* api = api_handler();
        if (api == nullptr) {
            VLOG_ERROR(_log, "Cannot start recording: the authentication handler is not ready.");
            snackbar("Error: Authentication handler not ready.");
            set_mic_button(false, START_RECORDING, COLOUR_OFF);
            co_return false;
        }
        std::string error_text;
        try {
            current_transcription_service = pipeline::WebSocketTranscriptionClient::create(
                *event_bus, *api, settings_handler, diagnostics::transcription_url(),
                events::AUDIO_TOPIC, events::TRANSCRIPT_TOPIC, diagnostics::get_global_session_id(),
                _transcription_timings);
            // The client subscribes to the audio topic before the first chunk is published.
            co_await current_transcription_service->start();
            co_await microphone_publisher->start();
            if (llm_service) {
                co_await llm_service->start();
            } else {
                VLOG_WARNING(_log, "LLMService object not found.");
            }
            is_mic_publishing = true;
            set_mic_button(true, STOP_RECORDING, COLOUR_ON);
            co_return true;
        } catch (const async::CancelledError&) {
            throw;
        } catch (const std::exception& e) {
            VLOG_EXCEPTION(_log, "Error starting recording: {}", e.what());
            error_text = e.what();
        }
        upload_log_file_non_blocking();
        if (current_transcription_service) {
            co_await current_transcription_service->stop();
            current_transcription_service.reset();
        }
        if (microphone_publisher) co_await microphone_publisher->stop();
        is_mic_publishing = false;
        set_mic_button(false, START_RECORDING, COLOUR_OFF);
        snackbar("Mic start error: " + error_text);
        co_return false;
    }

    std::string error_text;
    try {
        bool mic_stopped = true;
        bool client_stopped = true;
        if (microphone_publisher) {
            try {
                co_await microphone_publisher->stop();
            } catch (const async::CancelledError&) {
                throw;
            } catch (const std::exception& e) {
                VLOG_EXCEPTION(_log, "Error stopping microphone: {}", e.what());
                upload_log_file_non_blocking();
                mic_stopped = false;
            }
        }
        if (current_transcription_service) {
            try {
                co_await current_transcription_service->stop();
            } catch (const async::CancelledError&) {
                throw;
            } catch (const std::exception& e) {
                VLOG_EXCEPTION(_log, "Error stopping transcription service: {}", e.what());
                upload_log_file_non_blocking();
                client_stopped = false;
            }
        }
        if (mic_stopped && client_stopped) {
            is_mic_publishing = false;
            current_transcription_service.reset();
            set_mic_button(false, START_RECORDING, COLOUR_OFF);
            co_return true;
        }
        VLOG_ERROR(_log, "Failed to stop one or both services cleanly.");
        set_mic_button(true, STOP_RECORDING_ERROR, COLOUR_ON);
        snackbar("Error stopping services. Check logs.");
        co_return false;
    } catch (const async::CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        VLOG_EXCEPTION(_log, "Error stopping recording: {}", e.what());
        error_text = e.what();
    }
    upload_log_file_non_blocking();
    set_mic_button(true, STOP_RECORDING_ERROR, COLOUR_ON);
    snackbar("Mic stop error: " + error_text);
    co_return false;
}

Task<void> AppCore::_handle_activation_status(events::Value activated) {
    const auto* flag = std::get_if<bool>(&activated);
    if (flag == nullptr || !_callbacks.update_mic_activation_ring_callback) co_return;
    if (_callbacks.schedule_coro_callback) {
        _callbacks.schedule_coro_callback([ring = _callbacks.update_mic_activation_ring_callback,
                                           value = *flag] { ring(value); });
    }
}

}  // namespace velmora::core
