#pragma once

// Stands in front of a service on 127.0.0.1 and holds every new connection for a while (or, once
// held, until the test releases it) before it connects it through: the client's TLS and
// WebSocket opening handshake end that much later, and from then on the bytes pass unchanged in
// both directions.

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class SlowOpeningProxy : public QObject {
  public:
    SlowOpeningProxy(quint16 upstream_port, std::chrono::milliseconds delay)
        : _upstream_port(upstream_port), _delay(delay) {
        _server.listen(QHostAddress::LocalHost, 0);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (auto* s = _server.nextPendingConnection()) adopt(s);
        });
    }

    QString url() const { return QString("wss://127.0.0.1:%1/").arg(_server.serverPort()); }
    int connections = 0;

    // From now on connections wait, after the delay, for release().
    void hold() { _held = true; }
    void release() {
        _held = false;
        for (auto& connect_through : std::exchange(_waiting, {})) connect_through();
    }

  private:
    void adopt(QTcpSocket* client) {
        client->setParent(this);
        ++connections;
        auto* upstream = new QTcpSocket(this);
        auto pending = std::make_shared<QByteArray>();
        connect(client, &QTcpSocket::readyRead, this, [client, upstream, pending] {
            if (upstream->state() == QAbstractSocket::ConnectedState) {
                upstream->write(client->readAll());
            } else {
                pending->append(client->readAll());
            }
        });
        connect(upstream, &QTcpSocket::connected, this, [upstream, pending] {
            upstream->write(*pending);
            pending->clear();
        });
        connect(upstream, &QTcpSocket::readyRead, this,
                [client, upstream] { client->write(upstream->readAll()); });
        connect(client, &QTcpSocket::disconnected, upstream, &QTcpSocket::disconnectFromHost);
        connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        auto connect_through = [this, upstream, client = QPointer(client)] {
            if (client && client->state() == QAbstractSocket::ConnectedState) {
                upstream->connectToHost(QHostAddress::LocalHost, _upstream_port);
            }
        };
        QTimer::singleShot(_delay, upstream, [this, connect_through] {
            if (_held) {
                _waiting.push_back(connect_through);
            } else {
                connect_through();
            }
        });
    }

    quint16 _upstream_port;
    std::chrono::milliseconds _delay;
    bool _held = false;
    std::vector<std::function<void()>> _waiting;
    QTcpServer _server;
};
