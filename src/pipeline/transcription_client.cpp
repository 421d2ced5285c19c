#include "pipeline/transcription_client.h"

#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>
#include <vector>

#include "async/async.h"
#include "async/scope.h"
#include "backend/api_request_handler.h"
#include "backend/json_text.h"
#include "backend/settings_handler.h"
#include "base/json_limits.h"
#include "diagnostics/log_upload.h"
#include "events/event_bus.h"
#include "logging/log.h"
#include "net/tls.h"
#include "pipeline/microphone.h"
#include "pipeline/recording_audio.h"

namespace velmora::pipeline {
namespace {

using async::Task;
using backend::ConnectionError;

constexpr const char* DEFAULT_LANGUAGE = "English (United States)";
constexpr const char* DEFAULT_ACTIVATION_MODE = "wake_word";

// What the socket said while the connection was being opened.
struct Opening {
    bool connected = false;
    bool failed = false;
    QAbstractSocket::SocketError error = QAbstractSocket::UnknownSocketError;
    QString error_text;
    std::optional<int> refused_status;  // the status of an answer other than 101
    async::Event changed;
};

// The status code of an HTTP answer that begins with its status line ("HTTP/1.1 403 ...").
std::optional<int> answer_status(const QByteArray& head) {
    static const QRegularExpression status_line(
        QStringLiteral("^HTTP/\\d\\.\\d (\\d{3})[ \\r\\n]"));
    const auto match = status_line.match(QString::fromLatin1(head));
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1).toInt();
}

// The status code of a refused opening handshake. QWebSocket names it only in its error text,
// and only when it parsed the answer before it noticed the close: a server that sends its status
// with "Connection: close" and closes at once can make the close the first (and only) report.
// The answer is then still unread in the buffer of the socket under the QWebSocket (its child),
// so it is looked at there, without consuming anything.
std::optional<int> refused_status(QAbstractSocket* transport, const QString& error_text) {
    if (transport != nullptr) {
        if (auto status = answer_status(transport->peek(64)); status && *status != 101)
            return status;
    }
    // "QWebSocketPrivate::processHandshake: Unhandled http status code: 403 (Forbidden)."
    static const QRegularExpression refused_upgrade(
        QStringLiteral("Unhandled http status code: (\\d+)"));
    const auto match = refused_upgrade.match(error_text);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1).toInt();
}

Task<void> wait_until_set(async::Event* event) {
    co_await event->wait();
}

Task<void> ignore_item() {
    co_return;
}

// How much of a service-supplied value goes into one log line.
constexpr std::size_t MAX_LOGGED_VALUE_CHARS = 2000;

std::string value_text(const nlohmann::json& v) {
    return base::json_log_text(v, MAX_LOGGED_VALUE_CHARS);
}

const char* type_name(const events::Value& v) {
    if (std::holds_alternative<std::string>(v)) return "str";
    if (std::holds_alternative<bool>(v)) return "bool";
    return "unknown";
}

}  // namespace

bool contains_exit_keyword(const std::string& text) {
    static const QRegularExpression exit_word(
        QStringLiteral("\\b(exit|quit)\\b"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return exit_word.match(QString::fromStdString(text)).hasMatch();
}

std::string configuration_message(const std::string& language_name, const std::string& session_id,
                                  bool force_transcribe) {
    nlohmann::ordered_json config;
    config["language_name"] = language_name;
    config["session_id"] = session_id;
    config["force_transcribe"] = force_transcribe;
    return backend::to_reference_json(config);
}

struct WebSocketTranscriptionClient::Impl {
    // What the socket reports, in order, for the receive loop.
    struct TextMessage {
        QString text;
    };
    struct Closed {
        bool error;
        std::string description;
    };
    using Incoming = std::variant<TextMessage, Closed>;

    Impl(events::AsyncEventBus& event_bus, backend::ApiRequestHandler& request_handler,
         backend::SettingsHandler& settings_handler, std::string server_uri,
         std::string audio_topic, std::string transcript_topic, std::string session_id,
         TranscriptionTimings timings);

    bool is_connected() const;
    Task<void> open_connection(std::string token);
    void handle_message(const QString& text, bool& leave);
    void wire_socket();
    void start_keepalive();
    void close_socket_now();
    void keep(events::Value item);
    void send_kept_audio();
    void drop_kept_audio();
    void report_failure(const std::string& reason);

    logging::Logger _log;
    events::AsyncEventBus& _event_bus;
    backend::ApiRequestHandler& _request_handler;
    backend::SettingsHandler& _settings_handler;
    std::string _server_uri;
    std::string _audio_topic;
    std::string _transcript_topic;
    std::string _session_id;
    TranscriptionTimings _timings;

    std::unique_ptr<QWebSocket> _websocket;
    std::unique_ptr<QObject> _hooks;  // receiver of the socket's signals; dropped before it
    async::Queue<events::Value> _audio_queue;
    // Until the connection is configured, audio waits here, in order, and a stop marker that
    // came meanwhile is remembered: it goes after that audio.
    bool _listening = false;
    bool _configured = false;
    bool _audio_ended = false;  // a stop marker came through the audio: only answers are left
    RecordingAudio _kept{MAX_KEPT_AUDIO};
    bool _kept_stop = false;
    std::chrono::milliseconds _sent_kept{0};
    std::chrono::milliseconds _dropped_kept{0};  // of kept audio already sent or discarded
    // How far into the audio the stream has gone: kept audio dropped before it could be sent,
    // and every byte sent; and where it stood when the latest final transcript arrived.
    std::chrono::milliseconds _skipped_audio{0};
    std::int64_t _sent_bytes = 0;
    std::vector<std::chrono::milliseconds> _final_positions;
    std::function<void(const std::string&)> _on_failure;
    bool _failed = false;
    async::Queue<Incoming> _incoming;
    bool _stop_event = false;
    bool _stop_requested = false;
    bool _close_frame_seen = false;
    Task<void> _send_task;
    Task<void> _receive_task;
    std::unique_ptr<QTimer> _ping_timer;
    std::unique_ptr<QTimer> _pong_deadline;
    // The two loops; stop_now ends them on the spot.
    async::TaskScope _loops;
};

std::shared_ptr<WebSocketTranscriptionClient> WebSocketTranscriptionClient::create(
    events::AsyncEventBus& event_bus, backend::ApiRequestHandler& request_handler,
    backend::SettingsHandler& settings_handler, std::string server_uri, std::string audio_topic,
    std::string transcript_topic, std::string session_id, TranscriptionTimings timings) {
    return std::make_shared<WebSocketTranscriptionClient>(
        Private{}, event_bus, request_handler, settings_handler, std::move(server_uri),
        std::move(audio_topic), std::move(transcript_topic), std::move(session_id), timings);
}

WebSocketTranscriptionClient::WebSocketTranscriptionClient(
    Private, events::AsyncEventBus& event_bus, backend::ApiRequestHandler& request_handler,
    backend::SettingsHandler& settings_handler, std::string server_uri, std::string audio_topic,
    std::string transcript_topic, std::string session_id, TranscriptionTimings timings)
    : _impl(std::make_unique<Impl>(event_bus, request_handler, settings_handler,
                                   std::move(server_uri), std::move(audio_topic),
                                   std::move(transcript_topic), std::move(session_id), timings)) {}

WebSocketTranscriptionClient::Impl::Impl(events::AsyncEventBus& event_bus,
                                         backend::ApiRequestHandler& request_handler,
                                         backend::SettingsHandler& settings_handler,
                                         std::string server_uri, std::string audio_topic,
                                         std::string transcript_topic, std::string session_id,
                                         TranscriptionTimings timings)
    : _log(logging::get_logger("WebSocketTranscriptionClient")),
      _event_bus(event_bus),
      _request_handler(request_handler),
      _settings_handler(settings_handler),
      _server_uri(std::move(server_uri)),
      _audio_topic(std::move(audio_topic)),
      _transcript_topic(std::move(transcript_topic)),
      _session_id(std::move(session_id)),
      _timings(timings) {}

WebSocketTranscriptionClient::~WebSocketTranscriptionClient() {
    _impl->close_socket_now();
}

bool WebSocketTranscriptionClient::is_connected() const {
    return _impl->is_connected();
}

KeptAudio WebSocketTranscriptionClient::kept_audio() const {
    const auto& d = *_impl;
    return KeptAudio{d._kept.duration(), d._sent_kept, d._dropped_kept + d._kept.dropped()};
}

std::vector<std::chrono::milliseconds> WebSocketTranscriptionClient::final_transcript_positions()
    const {
    return _impl->_final_positions;
}

void WebSocketTranscriptionClient::Impl::keep(events::Value item) {
    if (_kept_stop) return;  // the audio ended before the connection was ready
    auto* bytes = std::get_if<QByteArray>(&item);
    if (bytes == nullptr) {  // only audio and the stop marker come this far
        _kept_stop = true;
        return;
    }
    // A long opening costs the oldest audio, never the latest.
    const bool dropping = _kept.dropped().count() > 0;
    _kept.add(std::move(*bytes));
    if (!dropping && _kept.dropped().count() > 0) {
        VLOG_WARNING(_log, "The connection is not open after {} ms of audio: dropping the oldest.",
                     MAX_KEPT_AUDIO.count());
    }
}

// Everything kept goes to the send queue ahead of any live chunk: this runs in one step with
// marking the connection configured, so no delivery can come in between.
void WebSocketTranscriptionClient::Impl::send_kept_audio() {
    if (_kept.dropped().count() > 0) {
        VLOG_WARNING(_log, "Dropped {} ms of audio kept while connecting (limit {} ms).",
                     _kept.dropped().count(), MAX_KEPT_AUDIO.count());
    }
    VLOG_INFO(_log, "Sending {} ms of audio kept while connecting.", _kept.duration().count());
    for (const auto& chunk : _kept.chunks()) _audio_queue.put(chunk);
    if (_kept_stop) _audio_queue.put(events::STOP_SIGNAL);
    _sent_kept = _kept.duration();
    _skipped_audio += _kept.dropped();
    drop_kept_audio();
    _configured = true;
}

void WebSocketTranscriptionClient::set_failure_handler(
    std::function<void(const std::string& reason)> handler) {
    _impl->_on_failure = std::move(handler);
}

bool WebSocketTranscriptionClient::has_failed() const {
    return _impl->_failed;
}

void WebSocketTranscriptionClient::Impl::report_failure(const std::string& reason) {
    if (_failed || _stop_requested) return;
    _failed = true;
    if (_on_failure) _on_failure(reason);
}

void WebSocketTranscriptionClient::Impl::drop_kept_audio() {
    _dropped_kept += _kept.dropped();
    _kept.clear();
    _kept_stop = false;
}

bool WebSocketTranscriptionClient::Impl::is_connected() const {
    return _websocket != nullptr && _websocket->state() == QAbstractSocket::ConnectedState;
}

void WebSocketTranscriptionClient::Impl::close_socket_now() {
    _ping_timer.reset();
    _pong_deadline.reset();
    _hooks.reset();  // nothing the socket still emits reaches this client
    if (_websocket) {
        if (_websocket->state() != QAbstractSocket::UnconnectedState) _websocket->abort();
        _websocket.release()->deleteLater();
    }
}

// Streaming-time reports of the socket, queued in order for the receive loop.
void WebSocketTranscriptionClient::Impl::wire_socket() {
    auto* ws = _websocket.get();
    QObject::connect(ws, &QWebSocket::textMessageReceived, _hooks.get(),
                     [this](const QString& text) { _incoming.put(TextMessage{text}); });
    QObject::connect(ws, &QWebSocket::aboutToClose, _hooks.get(),
                     [this] { _close_frame_seen = true; });
    QObject::connect(ws, &QWebSocket::pong, _hooks.get(), [this] {
        if (_pong_deadline) _pong_deadline->stop();
    });
    QObject::connect(ws, &QWebSocket::disconnected, _hooks.get(), [this, ws] {
        const auto code = ws->closeCode();
        const bool normal = _close_frame_seen && (code == QWebSocketProtocol::CloseCodeNormal ||
                                                  code == QWebSocketProtocol::CloseCodeGoingAway);
        std::string description =
            _close_frame_seen ? "close code " + std::to_string(int(code)) + " (" +
                                    ws->closeReason().toStdString() + ")"
                              : "no close frame received (" + ws->errorString().toStdString() + ")";
        _incoming.put(Closed{!normal, std::move(description)});
    });
}

// A ping every interval; no pong within the time-out counts as a lost connection.
void WebSocketTranscriptionClient::Impl::start_keepalive() {
    _ping_timer = std::make_unique<QTimer>();
    _pong_deadline = std::make_unique<QTimer>();
    _pong_deadline->setSingleShot(true);
    QObject::connect(_pong_deadline.get(), &QTimer::timeout, _hooks.get(), [this] {
        _incoming.put(Closed{true, "keepalive ping timeout: no pong within " +
                                       std::to_string(_timings.ping_timeout.count()) + " ms"});
        if (_websocket) _websocket->abort();
    });
    QObject::connect(_ping_timer.get(), &QTimer::timeout, _hooks.get(), [this] {
        if (!is_connected() || _pong_deadline->isActive()) return;
        _websocket->ping();
        _pong_deadline->start(_timings.ping_timeout);
    });
    _ping_timer->start(_timings.ping_interval);
}

Task<void> WebSocketTranscriptionClient::Impl::open_connection(std::string token) {
    _websocket = std::make_unique<QWebSocket>();
    _hooks = std::make_unique<QObject>();
    _close_frame_seen = false;
    _websocket->setSslConfiguration(net::tls_configuration());

    Opening opening;
    QObject opening_hooks;  // gone before `opening`, so late reports cannot reach it
    QObject::connect(_websocket.get(), &QWebSocket::connected, &opening_hooks, [&opening] {
        opening.connected = true;
        opening.changed.set();
    });
    // Qt 6.4 names the error signal error(), overloaded with the getter.
    QObject::connect(
        _websocket.get(), QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error),
        &opening_hooks, [&opening, ws = _websocket.get()](QAbstractSocket::SocketError error) {
            if (opening.failed) return;
            opening.failed = true;
            opening.error = error;
            opening.error_text = ws->errorString();
            opening.refused_status = refused_status(
                ws->findChild<QAbstractSocket*>(QString(), Qt::FindDirectChildrenOnly),
                opening.error_text);
            opening.changed.set();
        });
    wire_socket();

    QNetworkRequest request{QUrl(QString::fromStdString(_server_uri))};
    request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + token));
    _websocket->open(request);
    try {
        co_await async::wait_for(wait_until_set(&opening.changed), _timings.open_timeout);
    } catch (const async::TimeoutError&) {
        _websocket->abort();
        throw async::TimeoutError("timed out during the opening handshake after " +
                                  std::to_string(_timings.open_timeout.count()) + " ms");
    }
    if (opening.connected && !opening.failed) co_return;

    _websocket->abort();
    if (opening.refused_status) {
        const auto code = std::to_string(*opening.refused_status);
        VLOG_WARNING(_log, "WebSocket connection failed: Status {}. Check URI and auth.", code);
        throw TranscriptionRefusedError("WebSocket connection failed: Status " + code,
                                        *opening.refused_status);
    }
    if (opening.error == QAbstractSocket::ConnectionRefusedError) {
        VLOG_WARNING(_log, "Connection refused. Is the server running at {}?", _server_uri);
        throw TranscriptionRefusedError("WebSocket connection refused.", std::nullopt);
    }
    throw base::Error(opening.failed ? opening.error_text.toStdString()
                                     : "the connection closed during the opening handshake");
}

Task<void> WebSocketTranscriptionClient::start() {
    auto& d = *_impl;
    if (d.is_connected()) {
        VLOG_WARNING(d._log, "WebSocket client already started.");
        co_return;
    }
    d._stop_event = false;
    d._configured = false;
    d._audio_queue.clear();
    listen_for_audio();

    // Failures are logged where they are known, as warnings: the caller reports the error it
    // gets (with its trace and a log upload). Cleanup (which awaits) happens outside the
    // handlers, then the error is raised.
    std::exception_ptr failure;
    try {
        // The token call may wait for the API client's lock and an HTTP refresh: keep the
        // window painting meanwhile.
        auto* api = &d._request_handler;
        const auto token = co_await async::run_blocking([api] { return api->get_id_token(); });
        if (!token) {
            VLOG_WARNING(d._log, "Failed to get authentication token. Cannot connect.");
            throw ConnectionError("Authentication token unavailable.");
        }
        co_await d.open_connection(*token);

        try {
            const auto language =
                d._settings_handler.get_setting(backend::LANGUAGE_KEY, DEFAULT_LANGUAGE);
            const auto mode = d._settings_handler.get_setting(backend::ACTIVATION_MODE_KEY,
                                                              DEFAULT_ACTIVATION_MODE);
            const std::string message = configuration_message(
                language.is_string() ? language.get<std::string>() : language.dump(), d._session_id,
                mode.is_string() && mode.get<std::string>() == "direct_mic");
            const auto sent = d._websocket->sendTextMessage(QString::fromStdString(message));
            if (sent != static_cast<qint64>(message.size())) {
                throw base::Error("the configuration message could not be sent");
            }
        } catch (const std::exception& e) {
            // The cause, with its trace, is in this line only; callers show the text below as it
            // stands.
            VLOG_EXCEPTION_AT(d._log, spdlog::level::warn,
                              "Failed to send language configuration: {}", e.what());
            throw ConnectionError("Failed to send initial language configuration");
        }
    } catch (const ConnectionError&) {
        failure = std::current_exception();
    } catch (const std::exception& e) {
        VLOG_WARNING(d._log, "Error during WebSocket client start: {}", e.what());
        failure = std::current_exception();
    }
    if (failure) {
        co_await stop();
        std::rethrow_exception(failure);
    }

    d.send_kept_audio();
    d.start_keepalive();
    d._send_task = d._loops.start("WSSendLoop", _send_audio_loop(shared_from_this()));
    d._receive_task = d._loops.start("WSReceiveLoop", _receive_transcript_loop(shared_from_this()));
}

// The bus holds the handler, which must not keep a finished client alive.
void WebSocketTranscriptionClient::listen_for_audio() {
    if (_impl->_listening) return;
    _impl->_listening = true;
    std::weak_ptr<WebSocketTranscriptionClient> weak = weak_from_this();
    _impl->_event_bus.subscribe(
        _impl->_audio_topic,
        events::Handler{"_handle_audio_chunk", this, [weak](events::Value item) {
                            if (auto self = weak.lock()) {
                                return self->_handle_audio_chunk(std::move(item));
                            }
                            return ignore_item();
                        }});
}

Task<void> WebSocketTranscriptionClient::_handle_audio_chunk(events::Value item) {
    // The task keeps the client alive while it runs, even if the core dropped it meanwhile.
    auto self = shared_from_this();
    auto& d = *_impl;
    if (d._stop_event || d._audio_ended) co_return;
    const bool audio = std::holds_alternative<QByteArray>(item);
    if (events::is_stop_signal(item)) {
        VLOG_INFO(d._log, "Received STOP_SIGNAL on the audio topic.");
    } else if (!audio) {
        VLOG_WARNING(d._log, "Received unexpected data type on audio topic: {}", type_name(item));
        co_return;
    }
    if (d._configured) {
        d._audio_queue.put(std::move(item));
    } else {
        d.keep(std::move(item));
    }
}

Task<void> WebSocketTranscriptionClient::_send_audio_loop(
    std::shared_ptr<WebSocketTranscriptionClient> self) {
    auto& s = *self->_impl;
    bool audio_ended = false;
    while (!s._stop_event) {
        try {
            auto item = co_await s._audio_queue.get();
            if (s._stop_event) break;
            if (events::is_stop_signal(item)) {
                audio_ended = true;
                break;
            }
            if (!s.is_connected()) {
                VLOG_WARNING(s._log, "WebSocket not open, cannot send audio. Exiting send loop.");
                break;
            }
            const auto& bytes = std::get<QByteArray>(item);
            if (bytes.isEmpty()) continue;
            if (s._websocket->sendBinaryMessage(bytes) != bytes.size()) {
                VREPORT_ERROR_AT(s._log, spdlog::level::warn,
                                 "Send audio loop: Connection closed.");
                s.report_failure("the connection closed while audio was sent");
                break;
            }
            s._sent_bytes += bytes.size();
        } catch (const async::CancelledError&) {
            break;  // kept: a cancelled send loop still ends the stream and marks the stop below
        } catch (const std::exception& e) {
            VREPORT_ERROR(s._log, "Error in send audio loop: {}", e.what());
            break;
        }
    }
    if (s.is_connected() && !s._stop_event) {
        if (s._websocket->sendTextMessage(END_STREAM) <= 0) {
            VLOG_WARNING(s._log, "Could not send END_STREAM signal: {}",
                         "the connection refused it");
        }
    }
    // The end of the audio is not the end of the stream: the service's last transcripts follow,
    // and the receive loop goes on reading until the service closes.
    if (audio_ended && s.is_connected()) {
        s._audio_ended = true;
        co_return;
    }
    s._stop_event = true;
}

void WebSocketTranscriptionClient::Impl::handle_message(const QString& text, bool& leave) {
    const std::string raw = text.toStdString();
    // Nesting beyond the limit counts as malformed: such a value could not even be logged or
    // freed without exhausting the stack.
    const auto parsed = base::parse_json_limited(raw);
    if (!parsed) {
        VREPORT_ERROR(_log, "Received non-JSON message: {}", raw);
        return;
    }
    const nlohmann::json& message = *parsed;
    if (!message.is_object()) {
        VREPORT_ERROR(_log, "Error processing received message: {}",
                      "the message is not a JSON object");
        return;
    }
    if (auto error = message.find("error"); error != message.end()) {
        VREPORT_ERROR(_log, "Received error from server: {}", value_text(*error));
        return;
    }
    if (auto activated = message.find("activated"); activated != message.end()) {
        if (activated->is_boolean()) {
            _event_bus.publish(events::ACTIVATION_TOPIC, activated->get<bool>());
        } else {
            VLOG_WARNING(_log, "Received non-boolean 'activated' status: {}",
                         value_text(*activated));
        }
    }
    const std::string transcription = message.value("transcription", std::string());
    const bool is_final = message.value("isFinished", false);
    if (transcription.empty() || !is_final) return;  // interim results are not used

    VLOG_INFO(_log, "Final Transcript: {}", transcription);
    _final_positions.push_back(_skipped_audio + audio_duration(_sent_bytes));
    _event_bus.publish(_transcript_topic, transcription);
    if (contains_exit_keyword(transcription)) {
        VLOG_INFO(_log, "Exit keyword detected in transcript, signaling stop.");
        _stop_event = true;
        _event_bus.publish(_transcript_topic, events::STOP_SIGNAL);
        leave = true;
    }
}

Task<void> WebSocketTranscriptionClient::_receive_transcript_loop(
    std::shared_ptr<WebSocketTranscriptionClient> self) {
    auto& s = *self->_impl;
    if (!s.is_connected()) {
        VREPORT_ERROR(s._log, "WebSocket not connected at start of receive loop. Exiting.");
    } else {
        for (;;) {
            Impl::Incoming incoming;
            try {
                incoming = co_await s._incoming.get();
            } catch (const async::CancelledError&) {
                break;  // kept: a cancelled receive loop still runs its closing steps below
            }
            if (const auto* closed = std::get_if<Impl::Closed>(&incoming)) {
                if (closed->error) {
                    VREPORT_ERROR(s._log, "Connection closed with error: {}", closed->description);
                    s.report_failure(closed->description);
                } else {
                    VLOG_INFO(s._log, "Server closed the connection normally.");
                }
                break;
            }
            if (s._stop_event) break;
            bool leave = false;
            try {
                s.handle_message(std::get<Impl::TextMessage>(incoming).text, leave);
            } catch (const std::exception& e) {
                VREPORT_ERROR(s._log, "Error processing received message: {}", e.what());
            }
            if (leave) break;
        }
    }
    s._stop_event = true;
    s._event_bus.publish(s._transcript_topic, events::STOP_SIGNAL);
}

Task<void> WebSocketTranscriptionClient::finish(std::chrono::milliseconds limit) {
    auto self = shared_from_this();  // the owner may drop the client while this waits
    auto& d = *_impl;
    if (d._stop_requested || d._stop_event || !d._receive_task.valid() || d._receive_task.done()) {
        co_return;
    }
    // Through the bus, behind the blocks the microphone published before it stopped, so that
    // the end of the stream follows the last of them.
    if (!d._audio_ended) d._event_bus.publish(d._audio_topic, events::STOP_SIGNAL);
    VLOG_INFO(d._log, "Audio ended; waiting for the last transcripts.");
    try {
        co_await async::wait_for(d._receive_task, limit);
        VLOG_INFO(d._log, "The service ended the stream after the last transcripts.");
    } catch (const async::TimeoutError&) {
        VLOG_WARNING(d._log, "The service did not end the stream within {} ms.", limit.count());
    } catch (const std::exception& e) {
        VREPORT_ERROR(d._log, "Error while waiting for the last transcripts: {}", e.what());
    }
}

void WebSocketTranscriptionClient::stop_now() {
    auto& d = *_impl;
    auto self = weak_from_this().lock();  // the loops may hold the last references
    d._stop_requested = true;
    d._stop_event = true;
    d.drop_kept_audio();
    d._audio_queue.put(events::STOP_SIGNAL);
    d._loops.cancel_and_drain();
    d.close_socket_now();
    d._send_task = {};
    d._receive_task = {};
    VLOG_INFO(d._log, "WebSocketTranscriptionClient stopped at once, without closing handshake.");
}

Task<void> WebSocketTranscriptionClient::stop() {
    auto& d = *_impl;
    if (d._stop_requested) {
        VLOG_INFO(d._log, "WebSocket client stop already initiated.");
        co_return;
    }
    d._stop_requested = true;
    auto self = weak_from_this().lock();  // stay alive until the end, whoever drops the client
    VLOG_INFO(d._log, "Stopping WebSocketTranscriptionClient...");
    d._stop_event = true;
    d.drop_kept_audio();
    d._audio_queue.put(events::STOP_SIGNAL);

    std::vector<async::TaskRef> loops;
    for (const auto* task : {&d._send_task, &d._receive_task}) {
        if (task->valid() && !task->done()) {
            task->cancel();
            loops.push_back(*task);
        }
    }
    co_await async::wait_all(std::move(loops));
    d._ping_timer.reset();
    d._pong_deadline.reset();

    if (d._websocket) {
        if (d.is_connected()) {
            d._websocket->sendTextMessage(END_STREAM);
            d._websocket->close(QWebSocketProtocol::CloseCodeNormal, "Client stopping normally");
            if (d._websocket->state() != QAbstractSocket::UnconnectedState) {
                try {
                    co_await async::wait_signal(d._websocket.get(), &QWebSocket::disconnected,
                                                d._timings.close_timeout);
                } catch (const async::TimeoutError&) {
                    VLOG_WARNING(d._log, "The closing handshake did not finish in time.");
                } catch (const std::exception& e) {
                    VREPORT_ERROR(d._log, "Error while closing the WebSocket connection: {}",
                                  e.what());
                }
            }
        } else {
            VLOG_INFO(d._log, "WebSocket connection already closed.");
        }
    }
    d.close_socket_now();
    d._send_task = {};
    d._receive_task = {};
    VLOG_INFO(d._log, "WebSocketTranscriptionClient stopped.");
}

}  // namespace velmora::pipeline
