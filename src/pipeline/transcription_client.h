#pragma once

// Streams the microphone's audio to the transcription service over a secure WebSocket and turns
// its answers into events: final transcripts (and STOP_SIGNAL when the stream ends) on the
// transcript topic, activation flags on the activation topic. One client per recording.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.h"
#include "backend/api_request_handler.h"
#include "events/topics.h"

namespace velmora::events {
class AsyncEventBus;
}  // namespace velmora::events

namespace velmora::backend {
class SettingsHandler;
}  // namespace velmora::backend

namespace velmora::pipeline {

inline constexpr const char* END_STREAM = "END_STREAM";

// The transcription service turned the connection away: nothing accepted it at the service's
// address, or the service answered the opening handshake with a status other than 101.
class TranscriptionRefusedError : public backend::ConnectionError {
  public:
    TranscriptionRefusedError(const std::string& message, std::optional<int> status,
                              base::ThrowSite where = base::ThrowSite{})
        : backend::ConnectionError(message, where), _status(status) {}
    // The handshake's status; empty when the connection itself was refused.
    std::optional<int> status() const { return _status; }

  private:
    std::optional<int> _status;
};

// Limits of the connection; tests shorten them, production keeps the defaults.
struct TranscriptionTimings {
    std::chrono::milliseconds open_timeout{20000};
    std::chrono::milliseconds ping_interval{20000};
    std::chrono::milliseconds ping_timeout{20000};
    std::chrono::milliseconds close_timeout{5000};
};

// Audio that arrives before the connection is open and configured is kept, at most this much (the
// oldest goes first beyond it), and sent ahead of the live audio.
inline constexpr std::chrono::milliseconds MAX_KEPT_AUDIO{15000};

// The audio kept while the connection opened: what is held now, what was sent ahead of the live
// audio, and what had to be dropped because the opening took longer than the limit.
struct KeptAudio {
    std::chrono::milliseconds held{0};
    std::chrono::milliseconds sent{0};
    std::chrono::milliseconds dropped{0};
};

// True when `text` holds "exit" or "quit" as a whole word, in any letter case (word characters
// are Unicode letters, digits and the underscore).
bool contains_exit_keyword(const std::string& text);

// The configuration message sent first on every connection, in the reference JSON text format.
std::string configuration_message(const std::string& language_name, const std::string& session_id,
                                  bool force_transcribe);

class WebSocketTranscriptionClient
    : public std::enable_shared_from_this<WebSocketTranscriptionClient> {
    struct Private {};

  public:
    // Clients are shared: the bus keeps only a weak reference to a client's audio handler, and
    // the loops keep the client alive while they run.
    static std::shared_ptr<WebSocketTranscriptionClient> create(
        events::AsyncEventBus& event_bus, backend::ApiRequestHandler& request_handler,
        backend::SettingsHandler& settings_handler, std::string server_uri, std::string audio_topic,
        std::string transcript_topic, std::string session_id, TranscriptionTimings timings = {});

    WebSocketTranscriptionClient(Private, events::AsyncEventBus& event_bus,
                                 backend::ApiRequestHandler& request_handler,
                                 backend::SettingsHandler& settings_handler, std::string server_uri,
                                 std::string audio_topic, std::string transcript_topic,
                                 std::string session_id, TranscriptionTimings timings);
    WebSocketTranscriptionClient(const WebSocketTranscriptionClient&) = delete;
    WebSocketTranscriptionClient& operator=(const WebSocketTranscriptionClient&) = delete;
    ~WebSocketTranscriptionClient();

    // Subscribes to the audio topic: from now on the audio is kept until the connection is
    // configured. start() does it too; a caller that starts capture before the connection opens
    // calls it first, so that nothing said meanwhile is lost.
    void listen_for_audio();
    // Subscribes to audio (if not yet), connects, sends the configuration, then the audio kept
    // so far, and starts both loops. Raises backend::ConnectionError (TranscriptionRefusedError
    // when the service turned the connection away, BackendUnreachableError when no ID token could
    // be had because the backend was out of reach) or the underlying error, after cleaning up,
    // kept audio included, when it fails. A STOP_SIGNAL on the audio topic
    // ends the audio: END_STREAM follows the audio before it, and the service's answers are still
    // published until it closes the connection.
    async::Task<void> start();
    // Ends the audio where it stands (END_STREAM follows the audio already on its way) and
    // waits at most `limit` for the service's last transcripts and the end of its stream, which
    // are published as usual. Call stop() afterwards. Never raises; does nothing on a client
    // that is not streaming.
    async::Task<void> finish(std::chrono::milliseconds limit);
    // Ends both loops and closes the connection; never raises. Runs in full also after a loop
    // ended on its own.
    async::Task<void> stop();
    // Ends both loops and drops the connection at once, without the closing handshake: for an
    // owner that goes away without awaiting stop(). The loops keep the client alive and publish
    // on the bus, which dies with that owner, so they must not outlive this call.
    void stop_now();

    async::Task<void> _handle_audio_chunk(events::Value item);

    bool is_connected() const;
    KeptAudio kept_audio() const;
    // Where the stream stood when each final transcript arrived, in the order they were
    // published: how much audio, from the first block after listen_for_audio(), had gone to the
    // service. The service can only have finished an utterance it heard, followed by the
    // silence that ends it, so the audio before such a point, less that silence, is answered.
    std::vector<std::chrono::milliseconds> final_transcript_positions() const;
    // Called at most once, on the loop's thread, when the open connection is lost or ends with
    // an error (an error close, no pong in time, a failed send); never for a stop the owner asked
    // for, nor for a failed start, which start() raises.
    void set_failure_handler(std::function<void(const std::string& reason)> handler);
    bool has_failed() const;

  private:
    // The socket, its timers and queues, and the loops' shared state; kept out of this header so
    // that its users need neither Qt WebSockets nor JSON nor the log.
    struct Impl;

    static async::Task<void> _send_audio_loop(std::shared_ptr<WebSocketTranscriptionClient> self);
    static async::Task<void> _receive_transcript_loop(
        std::shared_ptr<WebSocketTranscriptionClient> self);

    std::unique_ptr<Impl> _impl;
};

}  // namespace velmora::pipeline
