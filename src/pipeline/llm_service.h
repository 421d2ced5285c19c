#pragma once

// From finished speech to inserted text. LLMService collects the final transcripts of the
// transcript topic and, after a pause in speaking, sends them with the highlighted text, the
// tolerance setting, the conversation history and the session ID to the backend's generate
// endpoint; the answer's `content` is pasted into the focused application and its
// `display_content` travels through the display queue to DisplayService, which hands it to the
// GUI's display callback. Everything here runs on the loop thread; only the HTTP call itself runs
// on a worker.

#include <QTimer>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "async/primitives.h"
#include "async/scope.h"
#include "async/task.h"
#include "events/topics.h"

// Users of the services need none of the JSON, HTTP or logging libraries behind them.
namespace spdlog {
class logger;
}
namespace velmora::backend {
class ApiRequestHandler;
class SettingsHandler;
}  // namespace velmora::backend
namespace velmora::events {
class AsyncEventBus;
}

namespace velmora::pipeline {

// The conversation history never holds more entries than this; the oldest goes first.
inline constexpr std::size_t MAX_HISTORY_LENGTH = 15;
inline constexpr double DEFAULT_SILENCE_THRESHOLD_SEC = 1.0;
inline constexpr int DEFAULT_TOLERANCE = 5;

// The FIFO between LLMService and DisplayService: display texts, and STOP_SIGNAL to end the
// consumer. The core creates it and it must outlive both services. A class of its own rather than
// an alias, so that its users can declare it without this header.
class DisplayQueue : public async::Queue<events::Value> {};

// One assistant answer.
struct Content {
    std::string content;          // inserted into the focused application, as it is
    std::string display_content;  // shown in the GUI

    // Strict: the JSON text must be an object with exactly "content" and "display_content", both
    // strings. Throws an error (a base::Error) naming what is wrong otherwise.
    static Content from_json_text(const std::string& text);
};

// The process-wide conversation history: the decoded "new_messages" texts of the answers, oldest
// first, shared by every LLMService and kept for the whole run. Loop thread only.
const std::deque<std::string>& chat_history();
// Empties the history: one account's conversation never goes with the next one's requests.
void clear_chat_history();
// Tests start from an empty history.
void clear_chat_history_for_testing();

class LLMService {
  public:
    LLMService(events::AsyncEventBus& event_bus, std::string transcript_topic,
               DisplayQueue& display_queue, backend::ApiRequestHandler& api_handler,
               backend::SettingsHandler& settings_handler,
               std::function<std::string()> get_session_id_callback,
               double silence_threshold_sec = DEFAULT_SILENCE_THRESHOLD_SEC);
    LLMService(const LLMService&) = delete;
    LLMService& operator=(const LLMService&) = delete;
    // The safety net for an owner that did not close it: sends still under way are cancelled and
    // finished on the spot. The bus must not deliver to the service after this (the core shuts its
    // bus down before it drops its services).
    ~LLMService();

    // Empties the buffer, cancels a pending send and listens on the transcript topic; may be
    // called again on a running service. A closed service stays stopped. Never throws.
    async::Task<void> start();
    // Stops listening; text still in the buffer is dropped, a send under way goes on. Idempotent,
    // never throws.
    async::Task<void> stop();
    // Stops the service for good: like stop(), and every send still under way is cancelled and
    // awaited, so once it returns nothing of the service acts any more (no request, no paste, no
    // display text). Idempotent; never throws apart from its own cancellation, which still
    // waits for the sends to end once the close has begun.
    async::Task<void> close();

    bool is_stopped() const { return _stop_event; }
    // How many of the transcripts received since the last start() have gone into a generate
    // request (whatever its outcome); the rest were still in the buffer, and a stop drops them.
    std::size_t transcripts_sent() const { return _transcripts_sent; }
    bool is_closed() const { return _sends.closed(); }
    double silence_threshold() const { return _silence_threshold; }

    // The subscriber of the transcript topic.
    async::Task<void> _handle_transcript(events::Value item);
    // (Re)starts the wait for silence; the send follows one threshold after the latest transcript.
    void _reset_silence_timer();
    void _silence_detected();
    // One send of the collected text and the handling of its answer. Never throws (apart from
    // its own cancellation); a failed request goes to the failure handler with its text.
    async::Task<void> _process_buffer();
    // The buffered transcripts as one text, counted as sent; the buffer starts empty again.
    std::string _take_buffer();
    async::Task<void> _process_text(std::string text_to_process);

    // Called on the loop's thread with the text of a send whose generate request failed (no
    // answer, an error status, or an answer without usable content).
    // Called on the loop's thread with the text of an answer that could not be typed (the paste
    // chord did not go out): it was shown and produced, but the user must not believe it typed.
    void set_paste_failure_handler(std::function<void(const std::string& text)> handler) {
        _on_paste_failed = std::move(handler);
    }
    void set_generate_failure_handler(std::function<void(const std::string& text)> handler) {
        _on_generate_failed = std::move(handler);
    }
    // Called on the loop's thread with each usable answer once its text was typed (or the paste
    // failed) and its display text was queued; the display text comes trimmed, as it is shown.
    void set_result_handler(std::function<void(const Content& answer)> handler) {
        _on_result = std::move(handler);
    }
    // Sends `text` to the generate endpoint again and handles the answer like any other (paste,
    // display text, history), whether the service listens or not. True when the answer was
    // usable; a failure is reported to the log, not to the failure handler. False at once on a
    // closed service.
    async::Task<bool> generate_again(std::string text);

    // Tests shorten the generate call's time limit to reach it without waiting 30 s.
    void set_request_timeout_for_testing(long seconds) { _request_timeout_seconds = seconds; }

  private:
    void _stop_listening();
    // The request for `text` and the handling of its answer; true when the answer was usable.
    async::Task<bool> _generate(std::string text_to_process);

    std::shared_ptr<spdlog::logger> _log;
    events::AsyncEventBus& _event_bus;
    std::string _transcript_topic;
    DisplayQueue& _display_queue;
    backend::ApiRequestHandler& _api_handler;
    backend::SettingsHandler& _settings_handler;
    std::function<std::string()> _get_session_id_callback;
    std::function<void(const std::string&)> _on_generate_failed;
    std::function<void(const std::string&)> _on_paste_failed;
    std::function<void(const Content&)> _on_result;
    double _silence_threshold;
    long _request_timeout_seconds;
    bool _stop_event = false;
    std::string _buffer;
    std::size_t _transcripts_buffered = 0;  // received into the buffer, blank ones included
    std::size_t _transcripts_sent = 0;
    QTimer _silence_timer;
    // The sends under way. The last member: destroyed first, so a send it finishes in the
    // destructor still finds the rest of the service.
    async::TaskScope _sends;
};

class DisplayService {
  public:
    DisplayService(DisplayQueue& input_queue,
                   std::function<void(const std::string&)> update_display_callback);
    DisplayService(const DisplayService&) = delete;
    DisplayService& operator=(const DisplayService&) = delete;
    // Cancels a running consumer task and finishes it on the spot.
    ~DisplayService();

    // Starts the consumer task unless it is running. Never throws.
    async::Task<void> start();
    // Ends the consumer with STOP_SIGNAL, waiting at most 5 s before cancelling it. Never throws.
    async::Task<void> stop();

    bool is_running() const { return _task.valid() && !_task.done(); }

    // Body of the consumer task.
    async::Task<void> _run();

  private:
    std::shared_ptr<spdlog::logger> _log;
    DisplayQueue& _input_queue;
    std::function<void(const std::string&)> _update_display_callback;
    bool _stop_event = false;
    async::Task<void> _task;
    // Owns the consumer task; the last member, destroyed first.
    async::TaskScope _tasks;
};

}  // namespace velmora::pipeline
