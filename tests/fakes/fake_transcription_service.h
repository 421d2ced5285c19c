#pragma once

// An in-process stand-in of the transcription service: a secure WebSocket server on 127.0.0.1
// with a test certificate, recording what a client sends and answering with what the test
// scripts.

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QWebSocket>
#include <QWebSocketServer>
#include <memory>
#include <string>

class FakeTranscriptionService : public QObject {
    Q_OBJECT

  public:
    // `pki_prefix` names a certificate pair made by the test build (<prefix>-server.pem/.key).
    explicit FakeTranscriptionService(const QString& pki_prefix)
        : _server("fake transcription", QWebSocketServer::SecureMode) {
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
        _server.setSslConfiguration(conf);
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
        connect(s, &QWebSocket::textMessageReceived, this, [this](const QString& t) {
            texts << t;
            emit received();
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
