#pragma once

// From finished speech to inserted text. LLMService collects the final transcripts of the
// transcript topic and, after a pause in speaking, sends them with the highlighted text, the
// tolerance setting, the conversation history and the session ID to the backend's generate
// endpoint; the answer's `content` is pasted into the focused application and its
// `display_content` travels through the display queue to DisplayService, which hands it to the
// GUI's display callback. Everything here runs on the loop thread; only the HTTP call itself runs
// on a worker.

#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "async/async.h"
#include "backend/api_request_handler.h"
#include "backend/settings_handler.h"
#include "diagnostics/log.h"
#include "events/event_bus.h"

namespace velmora::pipeline {

// The conversation history never holds more entries than this; the oldest goes first.
inline constexpr std::size_t MAX_HISTORY_LENGTH = 15;
inline constexpr double DEFAULT_SILENCE_THRESHOLD_SEC = 1.0;
inline constexpr int DEFAULT_TOLERANCE = 5;

// The FIFO between LLMService and DisplayService: display texts, and STOP_SIGNAL to end the
// consumer. The core creates it and it must outlive both services.
using DisplayQueue = async::Queue<events::Value>;

// An answer of the generate endpoint that cannot be used: not a JSON object, or a "data" member
// that is not an object of exactly the two text members.
class GenerateAnswerError : public diagnostics::Error {
  public:
    using diagnostics::Error::Error;
};

// One assistant answer.
struct Content {
    std::string content;          // inserted into the focused application, as it is
    std::string display_content;  // shown in the GUI

    // Strict: the JSON text must be an object with exactly "content" and "display_content", both
    // strings. Throws GenerateAnswerError otherwise.
    static Content from_json_text(const std::string& text);
};

// The process-wide conversation history: the decoded "new_messages" texts of the answers, oldest
// first, shared by every LLMService and kept for the whole run. Loop thread only.
const std::deque<std::string>& chat_history();
// Tests start from an empty history; the program itself never empties it.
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
    // Sends still waiting for their answer are cancelled and their answers dropped. The bus must
    // not deliver to the service after this (the core drops its bus with its services).
    ~LLMService();

    // Empties the buffer, cancels a pending send and listens on the transcript topic; may be
    // called again on a running service. Never throws.
    async::Task<void> start();
    // Stops listening; text still in the buffer is dropped, a send under way goes on. Idempotent,
    // never throws.
    async::Task<void> stop();

    bool is_stopped() const { return _stop_event; }
    double silence_threshold() const { return _silence_threshold; }

    // The subscriber of the transcript topic.
    async::Task<void> _handle_transcript(events::Value item);
    // (Re)starts the wait for silence; the send follows one threshold after the latest transcript.
    void _reset_silence_timer();
    void _silence_detected();
    // One send of the collected text and the handling of its answer. Never throws (apart from
    // its own cancellation).
    async::Task<void> _process_buffer();

    // Tests shorten the generate call's time limit to reach it without waiting 30 s.
    void set_request_timeout_for_testing(long seconds) { _request_timeout_seconds = seconds; }

  private:
    using TaskSet = std::unordered_map<const void*, async::TaskRef>;

    backend::Json _ambiguity_level() const;
    void _remember_new_messages(const backend::Json& answer) const;

    diagnostics::Logger _log;
    events::AsyncEventBus& _event_bus;
    std::string _transcript_topic;
    DisplayQueue& _display_queue;
    backend::ApiRequestHandler& _api_handler;
    backend::SettingsHandler& _settings_handler;
    std::function<std::string()> _get_session_id_callback;
    double _silence_threshold;
    long _request_timeout_seconds;
    bool _stop_event = false;
    std::string _buffer;
    QTimer _silence_timer;
    // Sends in flight. Each task's done callback holds this set, so a task stays alive until it
    // has finished even when the service is gone.
    std::shared_ptr<TaskSet> _sends = std::make_shared<TaskSet>();
    // Expires with the service; a send checks it after each wait before touching the service.
    std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

class DisplayService {
  public:
    DisplayService(DisplayQueue& input_queue,
                   std::function<void(const std::string&)> update_display_callback);
    DisplayService(const DisplayService&) = delete;
    DisplayService& operator=(const DisplayService&) = delete;
    // Cancels a running consumer task.
    ~DisplayService();

    // Starts the consumer task unless it is running. Never throws.
    async::Task<void> start();
    // Ends the consumer with STOP_SIGNAL, waiting at most 5 s before cancelling it. Never throws.
    async::Task<void> stop();

    bool is_running() const { return _task.valid() && !_task.done(); }

    // Body of the consumer task.
    async::Task<void> _run();

  private:
    diagnostics::Logger _log;
    DisplayQueue& _input_queue;
    std::function<void(const std::string&)> _update_display_callback;
    bool _stop_event = false;
    async::Task<void> _task;
    std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

}  // namespace velmora::pipeline
