#pragma once

// One running application per user: the first start listens on a local socket in the user's
// private runtime directory; a later start finds it there, asks it to bring its window forward
// and ends. The same socket answers a read-only description of the windows when the program was
// started for automated tests (see state_probe.h).
//
// Protocol: a client connects, sends one command line ("raise", "state"), and reads one line of
// compact JSON; the server then closes the connection.

#include <QByteArray>
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

namespace velmora::app {

// The socket's path: "velmora.sock" in platform::user_runtime_dir(). Throws when there is no
// private runtime directory.
QString instance_socket_path();

// Sends `command` to the instance listening at `socket_path` and returns its answer line;
// std::nullopt when none listens there or it did not answer within `timeout`.
std::optional<QByteArray> ask_running_instance(
    const QString& socket_path, const QByteArray& command,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

class InstanceChannel : public QObject {
    Q_OBJECT

  public:
    // Answers one command line with one line (without its line break).
    using Handler = std::function<QByteArray(const QByteArray& command)>;

    explicit InstanceChannel(Handler handler, QObject* parent = nullptr);

    // Listens at `socket_path`, replacing a socket file that no instance answers on (the
    // remains of a run that crashed). False with the reason in `error` when that failed, or
    // when an instance answers there already.
    bool listen(const QString& socket_path, QString* error);
    QString socket_path() const { return _server.fullServerName(); }

    // The longest command line a client may send, and how long it may take to send it.
    static constexpr qsizetype MAX_COMMAND_BYTES = 64;
    static constexpr int CLIENT_TIMEOUT_MS = 2000;

  private:
    void _accept();

    Handler _handler;
    QLocalServer _server;
};

}  // namespace velmora::app
