#pragma once

// An in-process stand-in of the transcription service: a secure WebSocket server on 127.0.0.1
// with a test certificate, recording what a client sends and answering with what the test
// scripts.

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <memory>
#include <string>
#include <vector>

// The fake's TLS identity: the certificate pair <prefix>-server.pem/.key made by the test build.
inline QSslConfiguration fake_service_tls(const QString& pki_prefix) {
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    QFile cert(pki_prefix + "-server.pem");
    QFile key(pki_prefix + "-server.key");
    cert.open(QIODevice::ReadOnly);
    key.open(QIODevice::ReadOnly);
    conf.setLocalCertificate(QSslCertificate(&cert, QSsl::Pem));
    conf.setPrivateKey(QSslKey(&key, QSsl::Ec, QSsl::Pem));
    if (conf.privateKey().isNull()) {
        key.seek(0);
        conf.setPrivateKey(QSslKey(&key, QSsl::Rsa, QSsl::Pem));
    }
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    return conf;
}

class FakeTranscriptionService : public QObject {
    Q_OBJECT

  public:
    // `pki_prefix` names a certificate pair made by the test build (<prefix>-server.pem/.key).
    explicit FakeTranscriptionService(const QString& pki_prefix)
        : _server("fake transcription", QWebSocketServer::SecureMode) {
        _server.setSslConfiguration(fake_service_tls(pki_prefix));
        _server.listen(QHostAddress::LocalHost, 0);
        connect(&_server, &QWebSocketServer::newConnection, this, [this] {
            while (auto* s = _server.nextPendingConnection()) adopt(s);
        });
    }

    explicit FakeTranscriptionService(const std::string& pki_prefix)
        : FakeTranscriptionService(QString::fromStdString(pki_prefix)) {}

    QString url() const { return QString("wss://127.0.0.1:%1/").arg(_server.serverPort()); }

    // What the last client sent.
    QByteArray authorization;
    QStringList texts;
    QList<QByteArray> binaries;
    int connections = 0;
    bool client_gone = false;
    int close_code = -1;
    QString close_reason;
    // Ends the stream after END_STREAM, as real services do once their last results are out;
    // off, the client's own stop ends it.
    bool close_after_end_stream = false;

    QWebSocket* client() const { return _client; }
    void send(const QString& text) {
        if (_client) _client->sendTextMessage(text);
    }
    void close_normally() {
        if (_client) _client->close(QWebSocketProtocol::CloseCodeNormal, "done");
    }

  signals:
    void received();

  private:
    void adopt(QWebSocket* s) {
        s->setParent(this);
        _client = s;
        ++connections;
        client_gone = false;
        authorization = s->request().rawHeader("Authorization");
        connect(s, &QWebSocket::textMessageReceived, this, [this, s](const QString& t) {
            texts << t;
            emit received();
            if (close_after_end_stream && t == QLatin1String("END_STREAM")) {
                s->close(QWebSocketProtocol::CloseCodeNormal, "stream ended");
            }
        });
        connect(s, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& b) {
            binaries << b;
            emit received();
        });
        connect(s, &QWebSocket::disconnected, this, [this, s] {
            client_gone = true;
            close_code = s->closeCode();
            close_reason = s->closeReason();
            emit received();
        });
    }

    QWebSocketServer _server;
    QWebSocket* _client = nullptr;
};

// A transcription service that refuses every opening handshake with an HTTP status, over TLS
// with the fake's certificate. It answers once the request's headers are in, then either keeps
// the connection open (the client must act on the status alone) or closes it at once, as
// common servers do.
class RefusingTranscriptionService : public QObject {
  public:
    enum class After { Wait, Close };

    RefusingTranscriptionService(const std::string& pki_prefix, int status, After after)
        : _status(status), _after(after) {
        _server.setSslConfiguration(fake_service_tls(QString::fromStdString(pki_prefix)));
        _server.listen(QHostAddress::LocalHost, 0);
        connect(&_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (auto* s = _server.nextPendingConnection()) adopt(s);
        });
    }

    QString url() const { return QString("wss://127.0.0.1:%1/").arg(_server.serverPort()); }
    int refused = 0;

  private:
    void adopt(QTcpSocket* s) {
        s->setParent(this);
        auto request = std::make_shared<QByteArray>();
        connect(s, &QIODevice::readyRead, this, [this, s, request] {
            request->append(s->readAll());
            if (!request->contains("\r\n\r\n")) return;
            request->clear();
            ++refused;
            const QByteArray reason = _status == 403 ? "Forbidden" : "Internal Server Error";
            QByteArray answer = "HTTP/1.1 " + QByteArray::number(_status) + " " + reason +
                                "\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n";
            if (_after == After::Close) answer += "Connection: close\r\n";
            answer += "\r\nrefused\n";
            s->write(answer);
            s->flush();
            if (_after == After::Close) s->disconnectFromHost();
        });
    }

    int _status;
    After _after;
    QSslServer _server;
};
