// The streaming transcription client against a fake transcription service over wss with a test
// CA: what it sends (configuration bytes, audio, end of stream, close), what it makes of the
// service's messages, and how start fails.

#include <QProcess>
#include <QScopedValueRollback>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>
#include <optional>
#include <thread>

#include "backend/settings_handler.h"
#include "events/event_bus.h"
#include "fakes/fake_backend.h"
#include "fakes/fake_transcription_service.h"
#include "pipeline/transcription_client.h"
#include "support/log_capture.h"
#include "support/test_pki.h"

using namespace velmora;
using namespace velmora::async;
using namespace std::chrono_literals;

namespace {

// What reached the bus's transcript and activation topics, in order.
struct Events {
    std::vector<std::string> seen;
    Task<void> on_transcript(events::Value v) {
        seen.push_back(events::is_stop_signal(v) ? "STOP" : "T:" + std::get<std::string>(v));
        co_return;
    }
    Task<void> on_activation(events::Value v) {
        seen.push_back(std::string("A:") + (std::get<bool>(v) ? "true" : "false"));
        co_return;
    }
    int stops() const { return int(std::count(seen.begin(), seen.end(), "STOP")); }
};

// A raw TCP peer: refuses the upgrade with a status, or accepts and never says a word.
class RawPeer : public QObject {
  public:
    explicit RawPeer(QByteArray answer) : _answer(std::move(answer)) {
        _server.listen(QHostAddress::LocalHost, 0);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (auto* s = _server.nextPendingConnection()) {
                _sockets.push_back(s);
                if (_answer.isEmpty()) continue;
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    s->readAll();
                    s->write(_answer);
                    s->flush();
                });
            }
        });
    }
    QString url() const { return QString("ws://127.0.0.1:%1/").arg(_server.serverPort()); }

  private:
    QByteArray _answer;
    QTcpServer _server;
    std::vector<QTcpSocket*> _sockets;
};

// A standard WebSocket server of Debian's python3-websockets that refuses every handshake with
// one status and closes the connection at once, as such servers do. Its answer carries the given
// headers ("Name: value") and body; without a body it sends its own short text.
//
// With a busy client, the thread of the test (the client's) is kept busy while the server
// answers, as an application's is when it has other work: the status, the body and the end of
// the connection then reach the client together instead of one by one.
class StandardRefusingServer : public QObject {
    // How long the server may take to say something. Its start alone (an interpreter and the
    // library) took more than 10 s while a parallel build held both cores.
    static constexpr int PATIENCE_MS = 60000;

  public:
    StandardRefusingServer(int status, const QStringList& headers,
                           const std::optional<QString>& body, bool busy_client) {
        QStringList arguments{
            VELMORA_REFUSING_WS_SERVER, QString::fromStdString(pki("trusted-server.pem")),
            QString::fromStdString(pki("trusted-server.key")), QString::number(status)};
        for (const auto& header : headers) arguments << "--header" << header;
        if (body) arguments << "--body" << *body;
        if (busy_client) arguments << "--hold";
        _process.setProcessChannelMode(QProcess::SeparateChannels);
        _process.start(VELMORA_PYTHON3, arguments);
        if (!_process.waitForStarted(PATIENCE_MS)) return;
        _port = next_line().toInt();
        if (busy_client) {
            connect(&_process, &QProcess::readyReadStandardOutput, this,
                    [this] { answer_while_busy(); });
        }
    }
    ~StandardRefusingServer() {
        _process.closeWriteChannel();  // the server ends when its input does
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }
    bool listening() const { return _port > 0; }
    QString problem() { return QString::fromUtf8(_process.readAllStandardError()); }
    QString url() const { return QString("wss://127.0.0.1:%1/").arg(_port); }
    int answered_while_busy = 0;

  private:
    // The next line of the server's output, waited for without running the event loop.
    QByteArray next_line() {
        while (!_process.canReadLine() && _process.waitForReadyRead(PATIENCE_MS)) {
        }
        return _process.readLine().trimmed();
    }

    // The server holds each request until told to answer; this thread does not return to its
    // event loop (and so does not read the client's socket) until the answer and the close have
    // been sent.
    void answer_while_busy() {
        if (_busy) return;  // the wait below reports output too
        const QScopedValueRollback busy(_busy, true);
        while (_process.canReadLine()) {
            if (_process.readLine().trimmed() != "request") continue;
            _process.write("answer\n");
            _process.waitForBytesWritten(PATIENCE_MS);
            if (next_line() == "answered") ++answered_while_busy;
        }
    }

    QProcess _process;
    int _port = 0;
    bool _busy = false;
};

}  // namespace

class TranscriptionClientTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeBackend> _backend;
    backend::SettingsHandler& settings() { return backend::SettingsHandler::get_instance(); }

    // One recording's worth of wiring: a bus with recorders and a client on it.
    struct Rig {
        events::AsyncEventBus bus;
        Events events;
        std::shared_ptr<pipeline::WebSocketTranscriptionClient> client;
        Rig(const QString& url, pipeline::TranscriptionTimings timings = {}) {
            bus.subscribe(events::TRANSCRIPT_TOPIC,
                          events::bind_handler(&events, &Events::on_transcript, "on_transcript"));
            bus.subscribe(events::ACTIVATION_TOPIC,
                          events::bind_handler(&events, &Events::on_activation, "on_activation"));
            client = pipeline::WebSocketTranscriptionClient::create(
                bus, backend::ApiRequestHandler::get_instance(),
                backend::SettingsHandler::get_instance(), url.toStdString(), events::AUDIO_TOPIC,
                events::TRANSCRIPT_TOPIC, "session-1", timings);
        }
        ~Rig() {
            run_until_complete(client->stop());
            run_until_complete(bus.shutdown());
        }
    };

    enum Match { Exact, Prefix, Cut };

    // The message of the first log line whose message begins with `start`; empty when none does.
    static std::string logged_message(const LogCapture& log, const std::string& start) {
        const auto text = log.text();
        const auto at = text.find(" - " + start);
        if (at == std::string::npos) return {};
        const auto end = text.find('\n', at);
        return text.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
    }

    std::string start_error(Rig& rig) {
        try {
            run_until_complete(rig.client->start());
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }

  private slots:
    void initTestCase() {
        qputenv("VELMORA_EXTRA_CA_FILE", QByteArray::fromStdString(pki("trusted-ca.pem")));
        _backend = std::make_unique<FakeBackend>(pki("trusted"));
        _backend->on("POST", "/refresh_id_token", 200,
                     R"({"id_token": "idt-ws", "expires_in": 3600})");
        backend::ApiRequestHandler::get_instance(_backend->url(), "rt-1");
    }
    void init() { settings().reset_for_testing(); }

    // The configuration goes first, byte for byte in the reference format.
    void configuration_bytes_data() {
        QTest::addColumn<QString>("language");  // empty: not set
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("expected");
        QTest::newRow("defaults")
            << ""
            << ""
            << R"j({"language_name": "English (United States)", "session_id": "session-1", "force_transcribe": false})j";
        QTest::newRow("Bokmal, direct_mic")
            << "Norwegian Bokmål (Norway)"
            << "direct_mic"
            << R"j({"language_name": "Norwegian Bokm\u00e5l (Norway)", "session_id": "session-1", "force_transcribe": true})j";
        QTest::newRow("wake_word")
            << "German (Germany)"
            << "wake_word"
            << R"j({"language_name": "German (Germany)", "session_id": "session-1", "force_transcribe": false})j";
    }
    void configuration_bytes() {
        QFETCH(QString, language);
        QFETCH(QString, mode);
        QFETCH(QString, expected);
        if (!language.isEmpty())
            settings().update_setting(backend::LANGUAGE_KEY, language.toStdString());
        if (!mode.isEmpty())
            settings().update_setting(backend::ACTIVATION_MODE_KEY, mode.toStdString());
        FakeTranscriptionService service(pki("trusted"));
        Rig rig(service.url());
        run_until_complete(rig.client->start());
        QTRY_COMPARE(service.texts.size(), 1);
        QCOMPARE(service.texts[0], expected);
        QCOMPARE(service.authorization, QByteArray("Bearer idt-ws"));
    }

    void audio_is_forwarded_in_order_then_end_and_close() {
        LogCapture log;
        FakeTranscriptionService service(pki("trusted"));
        Rig rig(service.url());
        run_until_complete(rig.client->start());
        std::vector<QByteArray> chunks;
        for (int i = 0; i < 20; ++i) chunks.push_back(QByteArray(3200, char(i)));
        for (const auto& c : chunks) rig.bus.publish(events::AUDIO_TOPIC, c);
        rig.bus.publish(events::AUDIO_TOPIC, std::string("not audio"));
        QTRY_COMPARE(service.binaries.size(), 20);
        for (int i = 0; i < 20; ++i) QVERIFY(service.binaries[i] == chunks[i]);
        QVERIFY(log.has_message("Received unexpected data type on audio topic: str"));

        run_until_complete(rig.client->stop());
        QTRY_VERIFY(service.client_gone);
        QCOMPARE(service.texts.last(), QString("END_STREAM"));
        QCOMPARE(service.close_code, 1000);
        QCOMPARE(service.close_reason, QString("Client stopping normally"));
        // After stop, audio is ignored.
        rig.bus.publish(events::AUDIO_TOPIC, chunks[0]);
        QTest::qWait(50);
        QCOMPARE(service.binaries.size(), 20);
        run_until_complete(rig.client->stop());
        QVERIFY(log.has_message("WebSocket client stop already initiated."));
        QVERIFY(log.has_message("WebSocketTranscriptionClient stopped."));
    }

    // What each service message puts on the bus.
    void messages_data() {
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QStringList>("published");
        QTest::addColumn<QString>("logged");
        QTest::newRow("final")
            << QStringList{R"({"transcription": "Hello there.", "isFinished": true})"}
            << QStringList{"T:Hello there."} << "Final Transcript: Hello there.";
        QTest::newRow("final not trimmed")
            << QStringList{R"({"transcription": "  two words ", "isFinished": true})"}
            << QStringList{"T:  two words "} << "";
        QTest::newRow("interim ignored")
            << QStringList{R"({"transcription": "Hel", "isFinished": false})",
                           R"({"transcription": "Hello"})"}
            << QStringList{} << "";
        QTest::newRow("empty final ignored")
            << QStringList{R"({"transcription": "", "isFinished": true})"} << QStringList{} << "";
        QTest::newRow("activation first, then transcript")
            << QStringList{R"({"activated": true, "transcription": "Go.", "isFinished": true})"}
            << QStringList{"A:true", "T:Go."} << "";
        QTest::newRow("activation false")
            << QStringList{R"({"activated": false})"} << QStringList{"A:false"} << "";
        QTest::newRow("non-boolean activation")
            << QStringList{R"({"activated": "yes"})"} << QStringList{}
            << "Received non-boolean 'activated' status: yes";
        QTest::newRow("error wins")
            << QStringList{R"({"error": "quota", "transcription": "x", "isFinished": true})"}
            << QStringList{} << "Received error from server: quota";
        QTest::newRow("not JSON") << QStringList{"hello?"} << QStringList{}
                                  << "Received non-JSON message: hello?";
        QTest::newRow("JSON not an object")
            << QStringList{"[1, 2]", R"({"transcription": "after", "isFinished": true})"}
            << QStringList{"T:after"}
            << "Error processing received message: the message is not a JSON object";
    }
    void messages() {
        QFETCH(QStringList, messages);
        QFETCH(QStringList, published);
        QFETCH(QString, logged);
        LogCapture log;
        FakeTranscriptionService service(pki("trusted"));
        Rig rig(service.url());
        run_until_complete(rig.client->start());
        for (const auto& m : messages) service.send(m);
        service.send(R"({"transcription": "marker", "isFinished": true})");
        QTRY_VERIFY(!rig.events.seen.empty() && rig.events.seen.back() == "T:marker");
        rig.events.seen.pop_back();
        QStringList got;
        for (const auto& s : rig.events.seen) got << QString::fromStdString(s);
        QCOMPARE(got, published);
        if (!logged.isEmpty()) QVERIFY2(log.has_message(logged.toStdString()), qPrintable(logged));
    }

    // Values nested too deep or too large for a log line. A message nested beyond the depth limit
    // is malformed, however it nests; a non-string value within the limit is logged as compact
    // JSON cut at a bounded length. The client goes on reading after each.
    void outsized_values_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("logged");  // the logged message, or how it begins
        QTest::addColumn<int>("match");       // Exact, Prefix, or Cut (the bounded rendering)
        const auto nested = [](int depth) {
            return QString(depth, '[') + "1" + QString(depth, ']');
        };
        // A message with one member (moc cannot read raw strings with unbalanced braces).
        const auto with = [](const char* member, const QString& value, const char* rest = "") {
            return QString("{\"%1\": %2%3}").arg(member, value, rest);
        };
        const QString zeros = "[" + QString("0,").repeated(50'000) + "0]";
        const QString nonjson = "Received non-JSON message: ";
        const QString error = "Received error from server: ";
        const QString activated = "Received non-boolean 'activated' status: ";
        QTest::newRow("error nested 50,000 deep")
            << with("error", nested(50'000)) << nonjson + "{\"error\": [[[" << int(Prefix);
        QTest::newRow("activated nested 50,000 deep")
            << with("activated", nested(50'000), ", \"transcription\": \"x\", \"isFinished\": true")
            << nonjson + "{\"activated\": [[[" << int(Prefix);
        QTest::newRow("top level nested 50,000 deep")
            << nested(50'000) << nonjson + "[[[" << int(Prefix);
        QTest::newRow("one level beyond the limit")
            << with("error", nested(64)) << nonjson + "{\"error\": [[[" << int(Prefix);
        QTest::newRow("at the limit")
            << with("error", nested(63)) << error + nested(63) << int(Exact);
        QTest::newRow("error object")
            << with("error", "{\"code\": 7, \"detail\": \"over quota\"}")
            << error + "{\"code\":7,\"detail\":\"over quota\"}" << int(Exact);
        QTest::newRow("error, 100 KB array")
            << with("error", zeros) << error + "[0,0,0," << int(Cut);
        QTest::newRow("error, 100 KB string")
            << with("error", "\"" + QString(100'000, 'e') + "\"") << error + "eeee" << int(Cut);
        QTest::newRow("activated number")
            << with("activated", "1") << activated + "1" << int(Exact);
        QTest::newRow("activated object")
            << with("activated", "{\"on\": true}") << activated + "{\"on\":true}" << int(Exact);
        QTest::newRow("activated, 100 KB array")
            << with("activated", zeros) << activated + "[0,0,0," << int(Cut);
    }
    void outsized_values() {
        QFETCH(QString, message);
        QFETCH(QString, logged);
        QFETCH(int, match);
        LogCapture log;
        FakeTranscriptionService service(pki("trusted"));
        Rig rig(service.url());
        run_until_complete(rig.client->start());
        service.send(message);
        service.send(R"({"transcription": "marker", "isFinished": true})");
        QTRY_VERIFY(!rig.events.seen.empty() && rig.events.seen.back() == "T:marker");
        QCOMPARE(rig.events.seen.size(), std::size_t(1));  // the odd message published nothing

        const auto line = logged_message(log, logged.toStdString());
        QVERIFY2(!line.empty(), qPrintable(logged));
        if (match == Exact) QCOMPARE(line, logged.toStdString());
        if (match == Cut) {
            const auto value_length = line.size() - line.find(": ") - 2;
            QVERIFY2(value_length <= 2000 + 3, qPrintable(QString::number(value_length)));
            QVERIFY(line.ends_with("..."));
        }
    }

    void exit_rule_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("stops");
        QTest::newRow("please exit.") << "Please exit." << true;
        QTest::newRow("QUIT in capitals") << "QUIT" << true;
        QTest::newRow("exiting") << "I am exiting now" << false;
        QTest::newRow("quitting") << "quitting time" << false;
        QTest::newRow("exit_joined by underscore") << "exit_now" << false;
        QTest::newRow("after a non-ASCII letter") << "éexit" << false;
        QTest::newRow("between punctuation") << "(quit)" << true;
    }
    void exit_rule() {
        QFETCH(QString, text);
        QFETCH(bool, stops);
        QCOMPARE(pipeline::contains_exit_keyword(text.toStdString()), stops);
    }

    void exit_keyword_ends_the_stream() {
        LogCapture log;
        FakeTranscriptionService service(pki("trusted"));
        Rig rig(service.url());
        run_until_complete(rig.client->start());
        service.send(R"({"transcription": "Please exit.", "isFinished": true})");
        QTRY_VERIFY(rig.events.stops() >= 1);
        QTest::qWait(50);
        QCOMPARE(rig.events.seen.front(), std::string("T:Please exit."));
        QCOMPARE(rig.events.seen[1], std::string("STOP"));
        QVERIFY(log.has_message("Exit keyword detected in transcript, signaling stop."));
        // Further audio is ignored; stop still closes the connection cleanly.
        rig.bus.publish(events::AUDIO_TOPIC, QByteArray(3200, 'x'));
        QTest::qWait(50);
        QCOMPARE(service.binaries.size(), 0);
        run_until_complete(rig.client->stop());
        QTRY_VERIFY(service.client_gone);
        QCOMPARE(service.close_code, 1000);
    }

    void server_closing_mid_stream() {
        LogCapture log;
        FakeTranscriptionService service(pki("trusted"));
        Rig rig(service.url());
        run_until_complete(rig.client->start());
        rig.bus.publish(events::AUDIO_TOPIC, QByteArray(3200, 'a'));
        QTRY_COMPARE(service.binaries.size(), 1);
        service.close_normally();
        QTRY_COMPARE(rig.events.stops(), 1);
        QVERIFY(log.has_message("Server closed the connection normally."));
        run_until_complete(rig.client->stop());  // ends the send loop, raises nothing
        QVERIFY(log.has_message("WebSocket connection already closed."));
        QVERIFY(log.has_message("WebSocketTranscriptionClient stopped."));
    }

    void start_failures_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("logged");
        QTest::newRow("handshake 403")
            << "403"
            << "WebSocket connection failed: Status 403"
            << "WebSocket connection failed: Status 403. Check URI and auth.";
        QTest::newRow("connection refused") << "refused"
                                            << "WebSocket connection refused."
                                            << "Connection refused. Is the server running at %1?";
        QTest::newRow("never opens") << "silent"
                                     << "timed out during the opening handshake after 300 ms"
                                     << "Error during WebSocket client start: timed out during the "
                                        "opening handshake after 300 ms";
        QTest::newRow("certificate from another CA") << "other-ca"
                                                     << ""
                                                     << "Error during WebSocket client start: ";
    }
    void start_failures() {
        QFETCH(QString, kind);
        QFETCH(QString, error);
        QFETCH(QString, logged);
        LogCapture log;
        std::unique_ptr<RawPeer> peer;
        std::unique_ptr<FakeTranscriptionService> stranger;
        QString url;
        if (kind == "403") {
            peer = std::make_unique<RawPeer>("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
            url = peer->url();
        } else if (kind == "refused") {
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            url = QString("wss://127.0.0.1:%1/").arg(probe.serverPort());
        } else if (kind == "silent") {
            peer = std::make_unique<RawPeer>(QByteArray());
            url = peer->url();
        } else {
            stranger = std::make_unique<FakeTranscriptionService>(pki("other"));
            url = stranger->url();
        }
        pipeline::TranscriptionTimings timings;
        timings.open_timeout = 300ms;
        Rig rig(url, timings);
        rig.client->listen_for_audio();
        rig.bus.publish(events::AUDIO_TOPIC, QByteArray(3200, 'k'));
        const auto got = QString::fromStdString(start_error(rig));
        if (error.isEmpty()) {
            QVERIFY(!got.isEmpty());
        } else {
            QCOMPARE(got, error);
        }
        const auto line = logged.contains("%1") ? logged.arg(url) : logged;
        QVERIFY2(log.text().find(line.toStdString()) != std::string::npos, qPrintable(line));
        QVERIFY(log.has_message("WebSocketTranscriptionClient stopped."));  // cleaned up
        // The audio kept while it tried is gone.
        QCOMPARE(rig.client->kept_audio().held, 0ms);
        QCOMPARE(rig.client->kept_audio().sent, 0ms);
        if (stranger) QCOMPARE(stranger->connections, 0);
    }

    // A refused opening handshake is reported with its status, whether the server waits after
    // its answer or closes the connection at once, whatever headers and body the answer has, and
    // whether the client reads the answer as it comes or finds it whole together with the close.
    void refused_handshake_reports_the_status_data() {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("headers");  // of the python3-websockets answer
        QTest::addColumn<QString>("body");         // of it; empty: the server's own text
        QTest::addColumn<bool>("busy_client");     // while python3-websockets answers
        const QStringList text_plain{"Content-Type: text/plain"};
        for (const int status : {403, 500}) {
            QTest::addRow("python3-websockets, %d", status)
                << "standard" << status << QStringList() << QString() << false;
            QTest::addRow("python3-websockets, text/plain body, %d", status)
                << "standard" << status << text_plain << "forbidden\n"
                << false;
            QTest::addRow("python3-websockets, client busy, %d", status)
                << "standard" << status << QStringList() << QString() << true;
            QTest::addRow("python3-websockets, text/plain body, client busy, %d", status)
                << "standard" << status << text_plain << "forbidden\n"
                << true;
            QTest::addRow("fake closing at once, %d", status)
                << "close" << status << QStringList() << QString() << false;
            QTest::addRow("fake waiting, %d", status)
                << "wait" << status << QStringList() << QString() << false;
        }
    }
    void refused_handshake_reports_the_status() {
        QFETCH(QString, peer);
        QFETCH(int, status);
        QFETCH(QStringList, headers);
        QFETCH(QString, body);
        QFETCH(bool, busy_client);
        LogCapture log;
        std::unique_ptr<StandardRefusingServer> standard;
        std::unique_ptr<RefusingTranscriptionService> fake;
        QString url;
        if (peer == "standard") {
            standard = std::make_unique<StandardRefusingServer>(
                status, headers, body.isEmpty() ? std::nullopt : std::optional<QString>(body),
                busy_client);
            QVERIFY2(standard->listening(), qPrintable(standard->problem()));
            url = standard->url();
        } else {
            fake = std::make_unique<RefusingTranscriptionService>(
                pki("trusted"), status,
                peer == "close" ? RefusingTranscriptionService::After::Close
                                : RefusingTranscriptionService::After::Wait);
            url = fake->url();
        }
        // Several times: whether the status survives depends on how the answer and the close
        // arrive, which varies from one connection to the next.
        for (int attempt = 0; attempt < 5; ++attempt) {
            Rig rig(url);
            rig.client->listen_for_audio();
            rig.bus.publish(events::AUDIO_TOPIC, QByteArray(3200, 'k'));
            const auto got = start_error(rig);
            QCOMPARE(got, "WebSocket connection failed: Status " + std::to_string(status));
            QCOMPARE(rig.client->kept_audio().held, 0ms);  // dropped with the failed start
        }
        QCOMPARE(log.count(" - WebSocket connection failed: Status " + std::to_string(status) +
                           ". Check URI and auth.\n"),
                 std::size_t(5));
        QCOMPARE(log.count(" - WebSocketTranscriptionClient stopped.\n"), std::size_t(5));
        if (fake) QCOMPARE(fake->refused, 5);
        if (busy_client) QCOMPARE(standard->answered_while_busy, 5);
    }

    void no_token_fails_start() {
        LogCapture log;
        FakeTranscriptionService service(pki("trusted"));
        _backend->on("POST", "/refresh_id_token", 500, "{}");
        backend::ApiRequestHandler::get_instance().reset();
        backend::ApiRequestHandler::get_instance(_backend->url(), "rt-1");
        Rig rig(service.url());
        QCOMPARE(start_error(rig), std::string("Authentication token unavailable."));
        QVERIFY(log.has_message("Failed to get authentication token. Cannot connect."));
        QCOMPARE(service.connections, 0);
        _backend->on("POST", "/refresh_id_token", 200,
                     R"({"id_token": "idt-ws", "expires_in": 3600})");
    }

    // A service whose event loop stands still answers no ping: the connection counts as lost.
    void missing_pong_ends_the_stream() {
        LogCapture log;
        QThread thread;
        QObject in_thread;
        in_thread.moveToThread(&thread);
        thread.start();
        FakeTranscriptionService* service = nullptr;
        QMetaObject::invokeMethod(
            &in_thread, [&] { service = new FakeTranscriptionService(pki("trusted")); },
            Qt::BlockingQueuedConnection);
        pipeline::TranscriptionTimings timings;
        timings.ping_interval = 200ms;
        timings.ping_timeout = 300ms;
        {
            Rig rig(service->url(), timings);
            run_until_complete(rig.client->start());
            // Freeze the service: no pong can be sent.
            QMetaObject::invokeMethod(
                service, [] { std::this_thread::sleep_for(1500ms); }, Qt::QueuedConnection);
            QTRY_COMPARE_WITH_TIMEOUT(rig.events.stops(), 1, 5000);
            QVERIFY(log.text().find(" - Connection closed with error: keepalive ping timeout") !=
                    std::string::npos);
        }
        QMetaObject::invokeMethod(
            service, [service] { delete service; }, Qt::BlockingQueuedConnection);
        QMetaObject::invokeMethod(
            &in_thread, [&] { in_thread.moveToThread(QCoreApplication::instance()->thread()); },
            Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
};

QTEST_GUILESS_MAIN(TranscriptionClientTest)
#include "test_transcription_client.moc"
