#pragma once

// The local transcription service: a secure WebSocket server on 127.0.0.1 that admits a client
// with a valid ID token as its bearer token, reads its configuration message, recognises the
// audio it streams with one recogniser per connection on a thread of that connection's own,
// and answers with the JSON messages the application reads ("transcription" with "isFinished",
// "activated", "error"). A request without any Authorization header is the application's
// reachability check: it is upgraded, so the check sees the service answer, and then refuses
// whatever it is sent; it never recognises anything.

#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace velmora::localcloud {

class TranscriptionServer : public QObject {
    Q_OBJECT

  public:
    // Decides whether a bearer token is a valid ID token. Called on the server's thread.
    using Authorize = std::function<bool(const std::string& bearer_token)>;

    // Bounds on what one connection may hold or leave waiting; tests shorten them.
    struct Limits {
        // From the TCP connection to the finished WebSocket upgrade (TLS and HTTP).
        std::chrono::milliseconds handshake_timeout{10000};
        // From the upgrade to the configuration message.
        std::chrono::milliseconds configuration_timeout{30000};
        // How long a reachability check may stay open; the application's closes at once.
        std::chrono::milliseconds probe_timeout{5000};
        // Audio received but not yet recognised; a client this far ahead of the recogniser is
        // dropped.
        std::chrono::seconds max_queued_audio{60};
    };

    TranscriptionServer(const QSslConfiguration& tls, Authorize authorize,
                        std::filesystem::path model_dir, QObject* parent = nullptr);
    // Closes every connection and joins every recogniser's thread.
    ~TranscriptionServer() override;
    TranscriptionServer(const TranscriptionServer&) = delete;
    TranscriptionServer& operator=(const TranscriptionServer&) = delete;

    // Applies to connections accepted afterwards.
    void set_limits(const Limits& limits);

    // Listens on 127.0.0.1 only; 0 picks any free port. False when the port cannot be bound.
    bool listen(quint16 port);
    quint16 port() const;

    // Stops listening, closes every connection (going away) and stops the recognisers.
    // Idempotent.
    void close();

  signals:
    // One line per connection when it ends: path, HTTP status or close code ("probe" for a
    // reachability check), duration.
    void request_logged(QString line);

  private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace velmora::localcloud
