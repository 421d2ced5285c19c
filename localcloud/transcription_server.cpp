#include "localcloud/transcription_server.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "backend/json_text.h"
#include "base/json_limits.h"
#include "localcloud/recognizer.h"

namespace velmora::localcloud {
namespace {

constexpr int SAMPLE_RATE = 16000;
constexpr const char* END_STREAM = "END_STREAM";
// The opening request's head (request line and headers); far more than any client sends.
constexpr qsizetype MAX_REQUEST_HEAD = qsizetype{16} * 1024;
// One WebSocket message: a configuration or about 30 s of audio in one piece.
constexpr qint64 MAX_MESSAGE_BYTES = qint64{1024} * 1024;
constexpr qsizetype MAX_CONFIGURATION_BYTES = 4096;
// How long a refused client may take to read its answer, and a closing peer to answer the close.
constexpr int REFUSAL_LINGER_MS = 2000;
constexpr int CLOSE_LINGER_MS = 5000;
// The name of the timer that bounds a socket's time before its upgrade.
constexpr const char* OPENING_DEADLINE = "opening_deadline";

// Written like the application's own messages: ", " and ": " separators, \u escapes.
std::string message_text(const nlohmann::ordered_json& message) {
    return backend::to_reference_json(message);
}

std::string error_message(const std::string& text) {
    nlohmann::ordered_json message;
    message["error"] = text;
    return message_text(message);
}

// Little-endian 16-bit samples; an odd byte waits in `carry` for the next message.
std::vector<std::int16_t> samples_of(QByteArray& carry, const QByteArray& data) {
    QByteArray bytes = carry + data;
    carry.clear();
    if (bytes.size() % 2 != 0) {
        carry = bytes.right(1);
        bytes.chop(1);
    }
    std::vector<std::int16_t> samples;
    samples.reserve(static_cast<std::size_t>(bytes.size() / 2));
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2) {
        const auto lo = static_cast<std::uint8_t>(bytes[i]);
        const auto hi = static_cast<std::uint8_t>(bytes[i + 1]);
        samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8))));
    }
    return samples;
}

// The value of the Authorization header of an HTTP request head; absent when it has none.
std::optional<QByteArray> authorization(const QByteArray& head) {
    const auto lines = head.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const auto colon = line.indexOf(':');
        if (colon <= 0 || line.left(colon).trimmed().toLower() != "authorization") continue;
        return line.mid(colon + 1).trimmed();
    }
    return std::nullopt;
}

// The bearer token of an Authorization value, empty when it holds none.
std::string bearer_token(const QByteArray& value) {
    if (value.size() <= 7 || value.left(7).toLower() != "bearer ") return {};
    return value.mid(7).trimmed().toStdString();
}

// The path of the request line ("GET /path HTTP/1.1"), without its query.
QString request_path(const QByteArray& head) {
    const auto parts = head.left(head.indexOf('\r')).split(' ');
    if (parts.size() < 2) return QStringLiteral("?");
    QByteArray target = parts[1];
    if (const auto query = target.indexOf('?'); query >= 0) target.truncate(query);
    return QString::fromLatin1(target.left(200));
}

class Listener : public QTcpServer {
  public:
    std::function<void(qintptr)> on_incoming;

  protected:
    void incomingConnection(qintptr descriptor) override { on_incoming(descriptor); }
};

// What a recogniser's thread reports to its connection.
struct Report {
    std::vector<RecognizerEvent> events;
    std::string error;      // the recogniser failed; nothing else follows
    bool finished = false;  // the end of the stream has been recognised
    bool exited = false;    // the thread is about to end; its last report
};

// One recogniser on a thread of its own, fed through a bounded queue. `deliver` runs on that
// thread and must hand the report over to the connection's thread.
class RecognitionThread {
  public:
    using Deliver = std::function<void(Report)>;

    RecognitionThread(Recognizer::Config config, std::size_t max_queued_samples, Deliver deliver)
        : _config(std::move(config)),
          _max_queued(max_queued_samples),
          _deliver(std::move(deliver)),
          _thread([this] { run(); }) {}
    ~RecognitionThread() {
        stop();
        _thread.join();
    }
    RecognitionThread(const RecognitionThread&) = delete;
    RecognitionThread& operator=(const RecognitionThread&) = delete;

    // False when the queue would hold more than its bound.
    bool push(std::vector<std::int16_t> samples) {
        {
            std::lock_guard lock(_mutex);
            if (_queued + samples.size() > _max_queued) return false;
            _queued += samples.size();
            _queue.push_back(std::move(samples));
        }
        _wake.notify_one();
        return true;
    }
    void end_stream() {
        {
            std::lock_guard lock(_mutex);
            _ended = true;
        }
        _wake.notify_one();
    }
    // Drops what is queued; the thread ends after the piece it is working on.
    void stop() {
        {
            std::lock_guard lock(_mutex);
            _stopped = true;
            _queue.clear();
        }
        _wake.notify_one();
    }

  private:
    void run() {
        try {
            Recognizer recognizer(_config);
            std::vector<std::int16_t> piece;
            while (next(piece)) {
                auto events = recognizer.process(piece);
                if (!events.empty()) _deliver(Report{std::move(events), {}, false, false});
            }
            if (!stopped()) _deliver(Report{recognizer.finish(), {}, true, false});
        } catch (const std::exception& e) {
            if (!stopped()) _deliver(Report{{}, e.what(), false, false});
        }
        _deliver(Report{{}, {}, false, true});
    }

    // The next piece of audio; false at the end of the stream or on stop.
    bool next(std::vector<std::int16_t>& piece) {
        std::unique_lock lock(_mutex);
        _wake.wait(lock, [this] { return _stopped || _ended || !_queue.empty(); });
        if (_stopped || _queue.empty()) return false;
        piece = std::move(_queue.front());
        _queue.pop_front();
        _queued -= piece.size();
        return true;
    }
    bool stopped() {
        std::lock_guard lock(_mutex);
        return _stopped;
    }

    const Recognizer::Config _config;
    const std::size_t _max_queued;
    const Deliver _deliver;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::vector<std::int16_t>> _queue;
    std::size_t _queued = 0;
    bool _ended = false;
    bool _stopped = false;
    std::thread _thread;  // last: starts once everything it uses exists
};

// What a connection that showed no token is told when it asks for more than a reachability
// check.
constexpr const char* TOKEN_REQUIRED = "a bearer token is required to transcribe";

// One client connection after its upgrade, on the server's thread. A probe is one that came
// without any Authorization header: it only shows that the service answers.
class Connection : public QObject {
  public:
    using Done = std::function<void(Connection*)>;

    Connection(QWebSocket* socket, const TranscriptionServer::Limits& limits,
               std::filesystem::path model_dir, bool probe, Done done)
        : _socket(socket),
          _limits(limits),
          _model_dir(std::move(model_dir)),
          _done(std::move(done)),
          _path(socket->requestUrl().path()),
          _probe(probe) {
        _age.start();
        _socket->setParent(this);
        _socket->setMaxAllowedIncomingMessageSize(MAX_MESSAGE_BYTES);
        connect(_socket, &QWebSocket::textMessageReceived, this,
                [this](const QString& text) { on_text(text); });
        connect(_socket, &QWebSocket::binaryMessageReceived, this,
                [this](const QByteArray& data) { on_audio(data); });
        connect(_socket, &QWebSocket::disconnected, this, [this] { on_disconnected(); });
        _deadline.setSingleShot(true);
        connect(&_deadline, &QTimer::timeout, this, [this] {
            if (_state == State::AwaitingConfiguration && _probe) {
                close_with(QWebSocketProtocol::CloseCodeNormal, "reachability check answered");
            } else if (_state == State::AwaitingConfiguration) {
                fail(QWebSocketProtocol::CloseCodePolicyViolated,
                     "no configuration message within " +
                         std::to_string(_limits.configuration_timeout.count()) + " ms");
            } else {
                _socket->abort();  // the peer never answered our close
            }
        });
        _deadline.start(_probe ? _limits.probe_timeout : _limits.configuration_timeout);
    }
    ~Connection() override { _recognition.reset(); }  // joined before the socket goes
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Closes with "going away" and stops recognising.
    void shut_down() {
        if (_recognition) _recognition->stop();
        close_with(QWebSocketProtocol::CloseCodeGoingAway, "server shutting down");
    }

    // For the server's log: never the token, which is not kept.
    QString summary() const {
        const int code = _close_code ? *_close_code : int(_socket->closeCode());
        if (_probe) {
            return QStringLiteral("WSS %1 probe, close %2, %3 s")
                .arg(_path)
                .arg(code)
                .arg(double(_age.elapsed()) / 1000.0, 0, 'f', 2);
        }
        return QStringLiteral("WSS %1 101, close %2, %3 s, %4 s of audio")
            .arg(_path)
            .arg(code)
            .arg(double(_age.elapsed()) / 1000.0, 0, 'f', 2)
            .arg(double(_samples_received) / SAMPLE_RATE, 0, 'f', 2);
    }

  private:
    enum class State { AwaitingConfiguration, Streaming, Ending, Closing };

    void send(const std::string& message) {
        if (_state != State::Closing) _socket->sendTextMessage(QString::fromStdString(message));
    }

    void close_with(QWebSocketProtocol::CloseCode code, const std::string& reason) {
        if (_state == State::Closing) return;
        _state = State::Closing;
        _close_code = int(code);
        _socket->close(code, QString::fromStdString(reason));
        _deadline.start(CLOSE_LINGER_MS);
    }

    // Tells the client why, then closes.
    void fail(QWebSocketProtocol::CloseCode code, const std::string& why) {
        send(error_message(why));
        if (_recognition) _recognition->stop();
        close_with(code, why.substr(0, 100));  // a close reason is at most 123 bytes
    }

    // A probe is refused whatever it sends, before anything of it is read.
    bool refused_as_probe() {
        if (!_probe) return false;
        if (_state == State::AwaitingConfiguration) {
            fail(QWebSocketProtocol::CloseCodePolicyViolated, TOKEN_REQUIRED);
        }
        return true;
    }

    void on_text(const QString& text) {
        if (refused_as_probe()) return;
        if (_state == State::AwaitingConfiguration) {
            configure(text);
        } else if (text == QLatin1String(END_STREAM)) {
            if (_state != State::Streaming) return;  // repeated on the client's stop
            _state = State::Ending;
            _recognition->end_stream();
        } else if (_state == State::Streaming) {
            send(
                error_message("unexpected text message; only \"END_STREAM\" may follow the "
                              "configuration"));
        }
    }

    void configure(const QString& text) {
        // The only way to a recogniser; a connection that showed no token never takes it.
        if (refused_as_probe()) return;
        const QByteArray utf8 = text.toUtf8();
        if (utf8.size() > MAX_CONFIGURATION_BYTES) {
            fail(QWebSocketProtocol::CloseCodeProtocolError, "configuration message too large");
            return;
        }
        const auto parsed = base::parse_json_limited(std::string_view(utf8.data(), utf8.size()));
        if (!parsed || !parsed->is_object()) {
            fail(QWebSocketProtocol::CloseCodeProtocolError,
                 "the first message must be the configuration, a JSON object");
            return;
        }
        const auto& config = *parsed;
        const auto language = config.find("language_name");
        const auto force = config.find("force_transcribe");
        if ((language != config.end() && !language->is_string()) ||
            (force != config.end() && !force->is_boolean())) {
            fail(QWebSocketProtocol::CloseCodeProtocolError,
                 "configuration: \"language_name\" must be a string and \"force_transcribe\" a "
                 "boolean");
            return;
        }
        const std::string language_name =
            language != config.end() ? language->get<std::string>() : "English (United States)";
        if (!language_name.starts_with("English")) {
            send(error_message("offline recognition is English only; \"" +
                               language_name.substr(0, 100) + "\" is not available"));
            close_with(QWebSocketProtocol::CloseCodeNormal, "language not available");
            return;
        }
        _wake_word = force == config.end() || !force->get<bool>();
        _state = State::Streaming;
        _deadline.stop();
        const auto max_samples =
            static_cast<std::size_t>(_limits.max_queued_audio.count()) * SAMPLE_RATE;
        _recognition = std::make_unique<RecognitionThread>(
            Recognizer::Config{_model_dir, _wake_word}, max_samples, [this](Report report) {
                // The thread is joined before this object goes, so `this` is alive here; the
                // queued call is dropped if the object is gone by the time it would run.
                QMetaObject::invokeMethod(
                    this, [this, report = std::move(report)] { on_report(report); },
                    Qt::QueuedConnection);
            });
    }

    void on_audio(const QByteArray& data) {
        if (refused_as_probe()) return;
        if (_state == State::AwaitingConfiguration) {
            fail(QWebSocketProtocol::CloseCodeProtocolError,
                 "audio arrived before the configuration message");
            return;
        }
        if (_state != State::Streaming) return;
        auto samples = samples_of(_carry, data);
        _samples_received += samples.size();
        if (!_recognition->push(std::move(samples))) {
            fail(QWebSocketProtocol::CloseCodePolicyViolated,
                 "more than " + std::to_string(_limits.max_queued_audio.count()) +
                     " s of audio waiting for recognition; send it in real time");
        }
    }

    void on_report(const Report& report) {
        if (report.exited) {
            _recognition_exited = true;
            if (_socket_gone) _done(this);
            return;
        }
        if (!report.error.empty()) {
            fail(QWebSocketProtocol::CloseCodeBadOperation,
                 "speech recognition failed: " + report.error);
            return;
        }
        for (const auto& event : report.events) {
            nlohmann::ordered_json message;
            if (event.kind == RecognizerEvent::Kind::Activated) {
                message["activated"] = true;
                send(message_text(message));
                continue;
            }
            message["transcription"] = event.text;
            message["isFinished"] = true;
            send(message_text(message));
            if (_wake_word) send(R"({"activated": false})");  // listening for the wake word again
        }
        if (report.finished) close_with(QWebSocketProtocol::CloseCodeNormal, "end of stream");
    }

    void on_disconnected() {
        _socket_gone = true;
        _deadline.stop();
        if (_recognition) _recognition->stop();
        if (!_recognition || _recognition_exited) _done(this);
    }

    QWebSocket* _socket;  // a child
    const TranscriptionServer::Limits _limits;
    const std::filesystem::path _model_dir;
    const Done _done;
    const QString _path;
    const bool _probe;
    QElapsedTimer _age;
    QTimer _deadline;
    State _state = State::AwaitingConfiguration;
    bool _wake_word = true;
    QByteArray _carry;
    std::size_t _samples_received = 0;
    std::optional<int> _close_code;
    bool _socket_gone = false;
    bool _recognition_exited = false;
    std::unique_ptr<RecognitionThread> _recognition;
};

}  // namespace

struct TranscriptionServer::Impl {
    Impl(TranscriptionServer& owner, const QSslConfiguration& tls, Authorize authorize,
         std::filesystem::path model_dir)
        : _owner(owner),
          _tls(tls),
          _authorize(std::move(authorize)),
          _model_dir(std::move(model_dir)),
          _websockets(QStringLiteral("velmora-localcloud"), QWebSocketServer::NonSecureMode) {
        _listener.on_incoming = [this](qintptr descriptor) { accept(descriptor); };
        QObject::connect(&_websockets, &QWebSocketServer::newConnection, &_owner, [this] {
            while (auto* socket = _websockets.nextPendingConnection()) adopt(socket);
        });
    }

    void accept(qintptr descriptor);
    void read_request(QSslSocket* socket);
    void refuse(QSslSocket* socket, const QString& path, const char* why);
    void adopt(QWebSocket* socket);
    void finished(Connection* connection);
    void close();

    TranscriptionServer& _owner;
    const QSslConfiguration _tls;
    const Authorize _authorize;
    const std::filesystem::path _model_dir;
    Limits _limits;
    Listener _listener;
    QWebSocketServer _websockets;  // performs the upgrades our own TLS sockets hand it
    QObject _opening;              // parent of the sockets not yet upgraded
    struct Upgrading {
        QPointer<QSslSocket> socket;
        bool probe = true;
    };
    std::map<quint16, Upgrading> _upgrading;  // by the peer's port
    std::list<std::unique_ptr<Connection>> _connections;
};

void TranscriptionServer::Impl::accept(qintptr descriptor) {
    auto* socket = new QSslSocket(&_opening);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setSslConfiguration(_tls);
    auto* deadline = new QTimer(socket);
    deadline->setObjectName(QLatin1String(OPENING_DEADLINE));
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, socket, &QAbstractSocket::abort);
    deadline->start(_limits.handshake_timeout);
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QIODevice::readyRead, &_opening,
                     [this, socket] { read_request(socket); });
    socket->startServerEncryption();
}

// The bearer check happens here, before the upgrade, so that a refusal is an HTTP status the
// client can report. A request without any Authorization header is no failed sign-in but the
// application's reachability check (it sends no header of its own): it is upgraded as a probe,
// which recognises nothing, so that neither side logs a refusal for it.
void TranscriptionServer::Impl::read_request(QSslSocket* socket) {
    const QByteArray head = socket->peek(MAX_REQUEST_HEAD + 1);
    const auto end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        if (head.size() > MAX_REQUEST_HEAD) refuse(socket, QStringLiteral("?"), nullptr);
        return;
    }
    const QString path = request_path(head);
    const auto credentials = authorization(head.left(end));
    if (credentials) {
        const std::string token = bearer_token(*credentials);
        if (token.empty()) {
            refuse(socket, path, "a bearer token is required");
            return;
        }
        if (!_authorize(token)) {
            refuse(socket, path, "the ID token is not valid");
            return;
        }
    }
    // Hand the socket, its request still unread, to the WebSocket server.
    QObject::disconnect(socket, nullptr, &_opening, nullptr);
    QObject::disconnect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    delete socket->findChild<QTimer*>(QLatin1String(OPENING_DEADLINE));
    std::erase_if(_upgrading, [](const auto& entry) { return entry.second.socket.isNull(); });
    _upgrading[socket->peerPort()] = Upgrading{socket, !credentials.has_value()};
    _websockets.handleConnection(socket);
}

void TranscriptionServer::Impl::refuse(QSslSocket* socket, const QString& path, const char* why) {
    QObject::disconnect(socket, &QIODevice::readyRead, &_opening, nullptr);
    const bool too_large = why == nullptr;
    const QByteArray body =
        too_large ? QByteArray("request header too large\n") : QByteArray(why) + "\n";
    QByteArray answer = too_large ? "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                  : "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\n";
    answer += "Content-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body;
    socket->write(answer);
    socket->flush();
    // The client reads the status and closes; one that does not is closed after a while.
    if (auto* deadline = socket->findChild<QTimer*>(QLatin1String(OPENING_DEADLINE))) {
        QObject::disconnect(deadline, nullptr, socket, nullptr);
        QObject::connect(deadline, &QTimer::timeout, socket, &QAbstractSocket::disconnectFromHost);
        deadline->start(REFUSAL_LINGER_MS);
    }
    emit _owner.request_logged(QStringLiteral("WSS %1 %2 (%3)")
                                   .arg(path)
                                   .arg(too_large ? 431 : 401)
                                   .arg(QString::fromLatin1(body.trimmed())));
}

void TranscriptionServer::Impl::adopt(QWebSocket* socket) {
    // The TLS socket under the WebSocket goes with it. One that came some other way showed no
    // token here, so it is a probe.
    bool probe = true;
    if (auto it = _upgrading.find(socket->peerPort()); it != _upgrading.end()) {
        if (it->second.socket) it->second.socket->setParent(socket);
        probe = it->second.probe;
        _upgrading.erase(it);
    }
    _connections.push_back(std::make_unique<Connection>(socket, _limits, _model_dir, probe,
                                                        [this](Connection* c) { finished(c); }));
}

// A connection whose socket and recogniser have both ended; removed once its own handler has
// returned.
void TranscriptionServer::Impl::finished(Connection* connection) {
    emit _owner.request_logged(connection->summary());
    QMetaObject::invokeMethod(
        &_owner,
        [this, connection] {
            _connections.remove_if([connection](const auto& c) { return c.get() == connection; });
        },
        Qt::QueuedConnection);
}

void TranscriptionServer::Impl::close() {
    _listener.close();
    for (auto* socket : _opening.findChildren<QSslSocket*>(QString(), Qt::FindDirectChildrenOnly)) {
        socket->abort();
    }
    for (auto& connection : _connections) connection->shut_down();
}

TranscriptionServer::TranscriptionServer(const QSslConfiguration& tls, Authorize authorize,
                                         std::filesystem::path model_dir, QObject* parent)
    : QObject(parent),
      _impl(std::make_unique<Impl>(*this, tls, std::move(authorize), std::move(model_dir))) {}

TranscriptionServer::~TranscriptionServer() {
    _impl->close();
    _impl->_connections.clear();  // joins every recogniser's thread
}

void TranscriptionServer::set_limits(const Limits& limits) {
    _impl->_limits = limits;
    _impl->_websockets.setHandshakeTimeout(limits.handshake_timeout);
}

bool TranscriptionServer::listen(quint16 port) {
    _impl->_websockets.setHandshakeTimeout(_impl->_limits.handshake_timeout);
    return _impl->_listener.listen(QHostAddress::LocalHost, port);
}

quint16 TranscriptionServer::port() const {
    return _impl->_listener.serverPort();
}

void TranscriptionServer::close() {
    _impl->close();
}

}  // namespace velmora::localcloud
