// The geolocation lookup against an in-process HTTP(S) stand-in, and the transcription service
// ping against in-process WebSocket and TCP peers, with TLS from test CAs the build makes.

#include <httplib.h>

#include <QCryptographicHash>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "async/run.h"
#include "diagnostics/geolocation.h"
#include "diagnostics/ping.h"
#include "support/capture_fd.h"
#include "support/log_capture.h"

using namespace velmora::diagnostics;
using namespace std::chrono_literals;

namespace {

// A CA and a server certificate (127.0.0.1 / localhost) issued by it.
struct TestPki {
    // The three members are paths of PEM files, not their contents; initTestCase() checks that
    // each file exists before a test uses it.
    QString ca_pem;
    QString server_cert;
    QString server_key;
};

// The certificates the build made for this test (see CMakeLists.txt).
TestPki test_pki(const QString& name) {
    // When the variable is unset this is empty and the paths start at the root directory, so the
    // existence check in initTestCase() is where a missing setup shows up.
    const QString dir = qEnvironmentVariable("VELMORA_TEST_PKI_DIR");
    return TestPki{dir + "/" + name + "-ca.pem", dir + "/" + name + "-server.pem",
                   dir + "/" + name + "-server.key"};
}

// Serves GET /json with a configurable answer, over HTTP or HTTPS.
class FakeGeolocation {
  public:
    // A null `tls` gives plain HTTP, anything else HTTPS with that certificate and key. `tls` is
    // read only here, so it need not outlive the constructor.
    explicit FakeGeolocation(const TestPki* tls) {
        if (tls != nullptr) {
            _server =
                std::make_unique<httplib::SSLServer>(tls->server_cert.toLocal8Bit().constData(),
                                                     tls->server_key.toLocal8Bit().constData());
        } else {
            _server = std::make_unique<httplib::Server>();
        }
        // The handler runs on the server's own threads while answer() is called from the test's,
        // so both take the lock. Only the exact path is served: a base URL ending in a slash finds
        // it only if the lookup does not double the slash.
        _server->Get("/json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(_mutex);
            res.status = _status;
            res.set_content(_body, "application/json; charset=utf-8");
        });
        // Binding happens before the thread starts, so the port the system picked is already known
        // and port() needs no lock.
        _port = _server->bind_to_any_port("127.0.0.1");
        // listen_after_bind() blocks until stop(), hence the thread. The constructor then waits
        // until the server runs, so that a request sent right afterwards is served and stop() has
        // something to end.
        _thread = std::thread([this] { _server->listen_after_bind(); });
        while (!_server->is_running()) std::this_thread::sleep_for(1ms);
    }
    // The handler and the thread hold `this`, so the object must stay where it was built.
    FakeGeolocation(const FakeGeolocation&) = delete;
    FakeGeolocation& operator=(const FakeGeolocation&) = delete;
    // stop() makes listen_after_bind() return, which lets join() finish. The join has to come
    // before the members go: the thread uses them, and destroying a joinable std::thread ends the
    // program.
    ~FakeGeolocation() {
        _server->stop();
        _thread.join();
    }
    // Sets what later requests get; before the first call that is status 200 with an empty body.
    void answer(int status, std::string body) {
        std::lock_guard lock(_mutex);
        _status = status;
        _body = std::move(body);
    }
    int port() const { return _port; }

  private:
    std::unique_ptr<httplib::Server> _server;
    int _port = 0;
    std::thread _thread;
    std::mutex _mutex;
    int _status = 200;
    std::string _body;
};

// Binding to port 0 lets the system choose a free port; closing the probe gives it up again, so a
// connection to the returned number meets no listener.
int closed_port() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const int port = probe.serverPort();
    probe.close();
    return port;
}

// Peers for the ping, all on the test's event loop.
enum class Peer {
    TrustedWss,      // secure WebSocket server, certificate from the trusted test CA
    OtherCaWss,      // same, certificate from a CA the program does not trust
    Refuses403,      // answers the upgrade request with 403 Forbidden
    Refuses403Bare,  // same without a reason phrase
    ClosedPort,      // nothing listens
    Silent,          // accepts the TCP connection and never says a word
    NeverCloses,     // completes the upgrade but ignores the closing handshake
};

// The key is read as an EC key, so the build has to make EC keys; another kind would load as a
// null key. VerifyNone means no certificate is asked of the client: what the test examines is the
// client's judgement of the server.
QSslConfiguration server_tls(const TestPki& pki) {
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificate(QSslCertificate::fromPath(pki.server_cert).value(0));
    QFile key_file(pki.server_key);
    key_file.open(QIODevice::ReadOnly);
    conf.setPrivateKey(QSslKey(key_file.readAll(), QSsl::Ec));
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    return conf;
}

// A raw TCP peer that answers an HTTP upgrade request with `answer(request)`.
class RawHttpPeer : public QObject {
  public:
    // `answer` gets everything received on the connection so far, at least the complete request
    // headers, and its result is sent once per connection. Port 0 lets the system choose; port()
    // tells which one it was.
    explicit RawHttpPeer(std::function<QByteArray(const QByteArray&)> answer)
        : _answer(std::move(answer)) {
        _server.listen(QHostAddress::LocalHost, 0);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several waiting connections, so the queue is
            // emptied each time.
            while (auto* s = _server.nextPendingConnection()) {
                // The sockets live as long as this object, so the pointers that serve as keys in
                // `_buffer` and `_answered` are not reused for another connection.
                s->setParent(this);
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    _buffer[s] += s->readAll();
                    // A request may arrive in pieces, so nothing is sent until the blank line that
                    // ends the headers is in the buffer. Whatever follows an answer is stored and
                    // ignored, which is how the NeverCloses peer leaves the client's closing frame
                    // without a reply.
                    if (_answered.contains(s) || !_buffer[s].contains("\r\n\r\n")) return;
                    _answered.insert(s);
                    if (_answer) s->write(_answer(_buffer[s]));
                });
            }
        });
    }
    int port() const { return _server.serverPort(); }

  private:
    QTcpServer _server;
    std::function<QByteArray(const QByteArray&)> _answer;
    QHash<QTcpSocket*, QByteArray> _buffer;
    QSet<QTcpSocket*> _answered;
};

// Builds the answer that completes a WebSocket upgrade: the client's key joined to the protocol's
// fixed GUID, hashed with SHA-1 and encoded as Base64. A client rejects the upgrade if this value
// does not match its key.
QByteArray switching_protocols(const QByteArray& request) {
    QByteArray key;
    for (const QByteArray& line : request.split('\n')) {
        // Header names ignore case, but the key does not, so only the comparison uses lower case.
        // The prefix is 18 characters long; trimmed() drops the space after it and the '\r' that
        // splitting at '\n' leaves behind.
        if (line.toLower().startsWith("sec-websocket-key:")) key = line.mid(18).trimmed();
    }
    const QByteArray accept = QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                                       QCryptographicHash::Sha1)
                                  .toBase64();
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           accept + "\r\n\r\n";
}

}  // namespace

// Each row starts its own peer, puts the peer's address in an environment variable, runs the
// lookup or the ping, and then checks both the result and the log lines it left.
class GeolocationPingTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        _trusted = test_pki("trusted");
        _other = test_pki("other");
        for (const auto* pki : {&_trusted, &_other}) {
            for (const auto& file : {pki->ca_pem, pki->server_cert, pki->server_key}) {
                QVERIFY2(QFile::exists(file), qPrintable(file));
            }
        }
        // Only the trusted CA is announced. The other one stays unknown to the program, which is
        // what makes the rows with its certificate fail.
        qputenv("VELMORA_EXTRA_CA_FILE", _trusted.ca_pem.toLocal8Bit());
    }

    // Qt Test calls init() and cleanup() around every data row, so the counts of log lines below
    // concern one row alone.
    void init() { _log = std::make_unique<LogCapture>(); }
    void cleanup() { _log.reset(); }

    void get_loc_data() {
        QTest::addColumn<QString>("server");  // http, https, https-other-ca, down
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("trailing_slash");
        QTest::addColumn<bool>("found");
        // The exact message of the failure's log line, with %1 standing for the service's base
        // URL; empty for "any failure line".
        QTest::addColumn<QString>("message");

        const QString json = R"({"ip": "203.0.113.7", "city": "Lisbon", "loc": "38.7,-9.1"})";
        QTest::newRow("json answer") << "http" << 200 << json << false << true << "";
        QTest::newRow("base URL with a slash") << "http" << 200 << json << true << true << "";
        QTest::newRow("over TLS from the extra CA")
            << "https" << 200 << json << false << true << "";
        QTest::newRow("rate limited")
            << "http" << 429 << R"({"error": "rate limit"})" << false << false
            << "Error fetching geolocation: 429 Client Error: Too Many Requests for url: "
               "%1/json";
        QTest::newRow("service failing")
            << "http" << 503 << "oops" << false << false
            << "Error fetching geolocation: 503 Server Error: Service Unavailable for url: "
               "%1/json";
        QTest::newRow("not JSON") << "http" << 200 << "<html>busy</html>" << false << false << "";
        // Deep enough to overflow the stack where the sign-in copies the answer on; refused like
        // an answer that is not JSON. Within the limit a nested member is kept as it came.
        const auto nested = [](int depth) {
            // A depth of 3 gives [[[1]]].
            return QString(depth, '[') + "1" + QString(depth, ']');
        };
        // The brackets are balanced, so the text is well-formed JSON and only its depth can be the
        // reason to refuse it.
        QTest::newRow("nested too deep")
            << "http" << 200
            << R"({"ip": "203.0.113.7", "city": "Lisbon", "asn": )" + nested(50'000) + "}" << false
            << false << "";
        // 63 arrays inside the outer object make 64 levels in all, which must still be accepted.
        QTest::newRow("nested to the limit")
            << "http" << 200
            << R"({"ip": "203.0.113.7", "city": "Lisbon", "asn": )" + nested(63) + "}" << false
            << true << "";
        QTest::newRow("untrusted certificate")
            << "https-other-ca" << 200 << json << false << false << "";
        // No server is started for this row, so its status and body go unused.
        QTest::newRow("service down") << "down" << 200 << json << false << false << "";
    }
    void get_loc() {
        QFETCH(QString, server);
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(bool, trailing_slash);
        QFETCH(bool, found);
        QFETCH(QString, message);

        // Declared outside the branch so that the server keeps running until the slot ends, also
        // when a failed check returns early.
        std::unique_ptr<FakeGeolocation> fake;
        int port = 0;
        if (server == "down") {
            port = closed_port();
        } else {
            fake = std::make_unique<FakeGeolocation>(
                server == "http" ? nullptr : (server == "https" ? &_trusted : &_other));
            fake->answer(status, body.toStdString());
            port = fake->port();
        }
        const QString base =
            QString("%1://127.0.0.1:%2").arg(server == "http" ? "http" : "https").arg(port);
        qputenv("VELMORA_GEOLOCATION_URL", (base + (trailing_slash ? "/" : "")).toUtf8());

        // Descriptor 1 is standard output. The capture covers just the lookup and its text is
        // taken before the comparisons, because Qt Test writes its own results there by default.
        CaptureFd out(1);
        std::optional<nlohmann::json> loc;
        // The full name is needed: inside this class a plain get_loc() would mean the test slot.
        QVERIFY_THROWS_NO_EXCEPTION(loc = velmora::diagnostics::get_loc());
        const std::string printed = out.finish();

        QCOMPARE(loc.has_value(), found);
        // Library code prints nothing; a failure is one warning in the log, with no upload (the
        // lookup is optional).
        QCOMPARE(printed, std::string());
        const std::string log = _log->text();
        if (found) {
            QCOMPARE(loc->value("city", ""), std::string("Lisbon"));
            QCOMPARE(loc->value("ip", ""), std::string("203.0.113.7"));
            // The sign-in sends the object on as its text.
            QCOMPARE(nlohmann::json::parse(loc->dump()), *loc);
            // The search minds case: it would find the lower-case word in a failure message, but
            // not the component name "Geolocation".
            QVERIFY2(log.find("geolocation") == std::string::npos, log.c_str());
        } else {
            QCOMPARE(_log->count(" - Geolocation - WARNING - "), std::size_t(1));
            QCOMPARE(_log->count("Error fetching geolocation: "), std::size_t(1));
            if (!message.isEmpty()) {
                QVERIFY2(_log->has_message(message.arg(base).toStdString()), log.c_str());
            } else {
                // Without an expected message, the line must still give some reason after the
                // prefix. The prefix has 31 characters, so if it starts at 40 the line must end
                // beyond 71.
                const std::string prefix = " - Error fetching geolocation: ";
                const auto at = log.find(prefix);
                QVERIFY2(at != std::string::npos, log.c_str());
                const auto end = log.find('\n', at);
                QVERIFY2(end > at + prefix.size(), log.c_str());
            }
        }
        QCOMPARE(_log->count(" - ERROR - "), std::size_t(0));
        QCOMPARE(_log->count("Initiated non-blocking upload"), std::size_t(0));
    }

    void ping_data() {
        // The peer travels through the table as an int, which Qt's metatypes already know; ping()
        // casts it back.
        QTest::addColumn<int>("peer");
        QTest::addColumn<bool>("reachable");
        // The one error line's message, %1 standing for the address; empty: any WebSocket error.
        QTest::addColumn<QString>("error");

        QTest::newRow("secure server") << int(Peer::TrustedWss) << true << "";
        QTest::newRow("certificate from another CA") << int(Peer::OtherCaWss) << false << "";
        QTest::newRow("upgrade refused")
            << int(Peer::Refuses403) << false
            << "Failed to connect to %1 for ping (Invalid Status): 403 - Forbidden";
        QTest::newRow("upgrade refused without reason")
            << int(Peer::Refuses403Bare) << false
            << "Failed to connect to %1 for ping (Invalid Status): 403 - No reason provided";
        QTest::newRow("connection refused")
            << int(Peer::ClosedPort) << false << "Connection refused by server at %1 during ping.";
        QTest::newRow("no answer to the opening")
            << int(Peer::Silent) << false << "Timeout during ping connection/disconnection to %1.";
        // Closing does not wait for the peer's half of the closing handshake.
        QTest::newRow("peer ignores the closing") << int(Peer::NeverCloses) << true << "";
    }
    void ping() {
        QFETCH(int, peer);
        QFETCH(bool, reachable);
        QFETCH(QString, error);
        const auto kind = static_cast<Peer>(peer);

        // The peers are declared ahead of the switch because they must outlive it: the ping runs
        // only afterwards.
        std::unique_ptr<QWebSocketServer> wss;
        std::unique_ptr<RawHttpPeer> raw;
        std::unique_ptr<QTcpServer> silent;
        QList<QWebSocket*> accepted;
        QList<QByteArray> authorization;
        QString url;
        switch (kind) {
            case Peer::TrustedWss:
            case Peer::OtherCaWss: {
                wss = std::make_unique<QWebSocketServer>("fake transcription",
                                                         QWebSocketServer::SecureMode);
                // The certificate is the sole difference between the two secure peers, so a
                // different outcome comes from the trust decision.
                wss->setSslConfiguration(server_tls(kind == Peer::TrustedWss ? _trusted : _other));
                QVERIFY(wss->listen(QHostAddress::LocalHost, 0));
                connect(wss.get(), &QWebSocketServer::newConnection, this, [&] {
                    while (auto* s = wss->nextPendingConnection()) {
                        // The server owns the sockets, so the pointers kept in `accepted` stay
                        // valid while `wss` exists.
                        s->setParent(wss.get());
                        accepted << s;
                        authorization << s->request().rawHeader("Authorization");
                    }
                });
                url = QString("wss://127.0.0.1:%1/").arg(wss->serverPort());
                break;
            }
            case Peer::Refuses403:
                raw = std::make_unique<RawHttpPeer>([](const QByteArray&) {
                    return QByteArray(
                        "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                });
                url = QString("ws://127.0.0.1:%1/").arg(raw->port());
                break;
            case Peer::Refuses403Bare:
                raw = std::make_unique<RawHttpPeer>([](const QByteArray&) {
                    // The status line ends right after the code and a space, so the log has to
                    // supply its own words for the reason.
                    return QByteArray("HTTP/1.1 403 \r\nContent-Length: 0\r\n\r\n");
                });
                url = QString("ws://127.0.0.1:%1/").arg(raw->port());
                break;
            case Peer::NeverCloses:
                // RawHttpPeer speaks no TLS, hence the ws scheme here and for the two refusals.
                raw = std::make_unique<RawHttpPeer>(switching_protocols);
                url = QString("ws://127.0.0.1:%1/").arg(raw->port());
                break;
            case Peer::ClosedPort:
                url = QString("wss://127.0.0.1:%1/").arg(closed_port());
                break;
            case Peer::Silent:
                // The system completes the TCP connection for a listening socket by itself. Nobody
                // reads from it, so the client's TLS opening stays unanswered and only the time
                // limit ends the attempt.
                silent = std::make_unique<QTcpServer>();
                QVERIFY(silent->listen(QHostAddress::LocalHost, 0));
                url = QString("wss://127.0.0.1:%1/").arg(silent->serverPort());
                break;
        }
        qputenv("VELMORA_TRANSCRIPTION_URL", url.toUtf8());

        // Short limits keep the time-out cases quick; the rest finish well within them.
        auto task = ping_websocket_server(1500ms, 1500ms);
        // Starts as the opposite of what is expected, so the comparison cannot pass unless the
        // ping really delivered a result.
        bool result = !reachable;
        QVERIFY_THROWS_NO_EXCEPTION(result = velmora::async::run_until_complete(task));
        QCOMPARE(result, reachable);

        QVERIFY(_log->has_message("Attempting to ping WebSocket server at " + url.toStdString()));
        QCOMPARE(_log->count(" - Diagnostics - ERROR - "), std::size_t(reachable ? 0 : 1));
        if (!error.isEmpty()) {
            QVERIFY2(_log->has_message(error.arg(url).toStdString()), _log->text().c_str());
        } else if (!reachable) {
            // Of the rows, only the certificate from another CA gets here.
            QVERIFY2(_log->text().find("WebSocket error during ping to " + url.toStdString() +
                                       ": ") != std::string::npos,
                     _log->text().c_str());
        }
        // Exactly one connection means the ping neither retried nor opened a second one. The state
        // is polled because the server's socket notices the closing only once the event loop has
        // run.
        if (kind == Peer::TrustedWss) {
            QCOMPARE(accepted.size(), 1);
            QVERIFY(authorization.value(0).isEmpty());  // no header of its own
            // The ping closed the connection again.
            QTRY_COMPARE_WITH_TIMEOUT(accepted.value(0)->state(), QAbstractSocket::UnconnectedState,
                                      10'000);
        }
        // Holds for failures too: a failed ping is logged as an error but starts no upload.
        QCOMPARE(_log->count("Initiated non-blocking upload"), std::size_t(0));
    }

  private:
    // Filled once in initTestCase() and shared by all rows; FakeGeolocation receives pointers to
    // these two.
    TestPki _trusted;
    TestPki _other;
    std::unique_ptr<LogCapture> _log;
};

// A main without GUI still supplies the event loop the Qt peers need, and the test runs without a
// display.
QTEST_GUILESS_MAIN(GeolocationPingTest)
#include "test_geolocation_ping.moc"
