#include "app/instance_channel.h"

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include "platform/paths.h"

namespace velmora::app {

QString instance_socket_path() {
    return QString::fromStdString((platform::user_runtime_dir() / "velmora.sock").string());
}

std::optional<QByteArray> ask_running_instance(const QString& socket_path,
                                               const QByteArray& command,
                                               std::chrono::milliseconds timeout) {
    QLocalSocket socket;
    socket.connectToServer(socket_path);
    const QDeadlineTimer deadline(timeout);
    if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) return std::nullopt;
    socket.write(command + '\n');
    if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) {
        return std::nullopt;
    }
    QByteArray answer;
    while (!answer.contains('\n')) {
        if (!socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            // The server closes right after its answer; what arrived before that counts.
            answer += socket.readAll();
            break;
        }
        answer += socket.readAll();
    }
    if (answer.isEmpty()) return std::nullopt;
    const qsizetype end = answer.indexOf('\n');
    return end < 0 ? answer : answer.left(end);
}

InstanceChannel::InstanceChannel(Handler handler, QObject* parent)
    : QObject(parent), _handler(std::move(handler)) {
    // Only this user may connect; the directory is private as well.
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&_server, &QLocalServer::newConnection, this, &InstanceChannel::_accept);
}

bool InstanceChannel::listen(const QString& socket_path, QString* error) {
    // Qt puts its socket in place with a rename, which would silently take the address of a
    // running instance: ask first. A file nobody answers on is what a crashed run left behind.
    if (ask_running_instance(socket_path, "ping", std::chrono::milliseconds(500))) {
        if (error != nullptr) *error = QStringLiteral("another instance listens there");
        return false;
    }
    QLocalServer::removeServer(socket_path);
    if (_server.listen(socket_path)) return true;
    if (error != nullptr) *error = _server.errorString();
    return false;
}

void InstanceChannel::_accept() {
    while (QLocalSocket* raw = _server.nextPendingConnection()) {
        QPointer<QLocalSocket> socket(raw);
        connect(raw, &QLocalSocket::disconnected, raw, &QObject::deleteLater);
        // A client that connects and says nothing is let go after a while.
        QTimer::singleShot(CLIENT_TIMEOUT_MS, raw, [socket] {
            if (socket) socket->abort();
        });
        connect(raw, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket) return;
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > MAX_COMMAND_BYTES) socket->abort();
                return;
            }
            const QByteArray command = socket->readLine(MAX_COMMAND_BYTES + 1).trimmed();
            // The handler may run a nested event loop (a window coming forward); the socket may
            // be gone when it returns.
            QByteArray answer = _handler ? _handler(command) : QByteArray("{}");
            if (!socket) return;
            socket->write(answer + '\n');
            socket->disconnectFromServer();
        });
    }
}

}  // namespace velmora::app
