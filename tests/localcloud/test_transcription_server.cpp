// The local transcription service in-process over real TLS, driven by the application's own
// transcription client (and, for what that client never sends, by a bare QWebSocket): speech
// transcribed in direct and wake-word mode, with short and long silence in front, refused tokens, a
// language it cannot recognise, protocol errors, a client flooding audio, idle connections beside a
// working one, and closing. The time from the end of the stream to its final transcript is printed.

#include <QElapsedTimer>
#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpSocket>
#include <QWebSocket>
#include <QtTest>
#include <algorithm>
#include <atomic>

#include "backend/settings_handler.h"
#include "events/event_bus.h"
#include "fakes/fake_backend.h"
#include "localcloud/transcription_server.h"
#include "pipeline/transcription_client.h"
#include "support/log_capture.h"
#include "support/test_pki.h"

using namespace velmora;
using namespace velmora::async;
using localcloud::TranscriptionServer;
using namespace std::chrono_literals;

namespace {

const QString SPEECH_DIR = QStringLiteral(VELMORA_SPEECH_DIR);
const std::string VALID_TOKEN = "idt-valid";
constexpr qsizetype CHUNK_BYTES = 3200;  // 100 ms, as the microphone delivers it

QByteArray speech(const QString& name) {
    QFile file(SPEECH_DIR + "/" + name + ".raw");
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

QStringList spoken_words(const QString& name) {
    QFile file(SPEECH_DIR + "/" + name + ".txt");
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll()).split(' ', Qt::SkipEmptyParts);
}

QSslConfiguration server_tls() {
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    QFile cert(QString::fromStdString(pki("trusted-server.pem")));
    QFile key(QString::fromStdString(pki("trusted-server.key")));
    cert.open(QIODevice::ReadOnly);
    key.open(QIODevice::ReadOnly);
    conf.setLocalCertificate(QSslCertificate(&cert, QSsl::Pem));
    conf.setPrivateKey(QSslKey(&key, QSsl::Ec, QSsl::Pem));
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    return conf;
}

// What reached the bus's transcript and activation topics, in order, and when.
struct Events {
    std::vector<std::string> seen;
    QElapsedTimer clock;
    qint64 last_transcript_ms = -1;
    Events() { clock.start(); }
    Task<void> on_transcript(events::Value v) {
        if (events::is_stop_signal(v)) {
            seen.emplace_back("STOP");
        } else {
            seen.push_back("T:" + std::get<std::string>(v));
            last_transcript_ms = clock.elapsed();
        }
        co_return;
    }
    Task<void> on_activation(events::Value v) {
        seen.push_back(std::string("A:") + (std::get<bool>(v) ? "true" : "false"));
        co_return;
    }
    bool stopped() const { return std::find(seen.begin(), seen.end(), "STOP") != seen.end(); }
    QStringList heard_words() const {
        QStringList words;
        for (const auto& s : seen) {
            if (s.starts_with("T:"))
                words << QString::fromStdString(s.substr(2)).split(' ', Qt::SkipEmptyParts);
        }
        return words;
    }
};

// One recording's worth of wiring: a bus with recorders and the application's client on it.
struct Rig {
    events::AsyncEventBus bus;
    Events events;
    std::shared_ptr<pipeline::WebSocketTranscriptionClient> client;
    explicit Rig(const QString& url) {
        bus.subscribe(events::TRANSCRIPT_TOPIC,
                      events::bind_handler(&events, &Events::on_transcript, "on_transcript"));
        bus.subscribe(events::ACTIVATION_TOPIC,
                      events::bind_handler(&events, &Events::on_activation, "on_activation"));
        client = pipeline::WebSocketTranscriptionClient::create(
            bus, backend::ApiRequestHandler::get_instance(),
            backend::SettingsHandler::get_instance(), url.toStdString(), events::AUDIO_TOPIC,
            events::TRANSCRIPT_TOPIC, "session-1");
    }
    ~Rig() {
        run_until_complete(client->stop());
        run_until_complete(bus.shutdown());
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Publishes audio as the microphone does, 100 ms a chunk; `paced` waits 100 ms between them.
    void say(const QByteArray& audio, bool paced) {
        for (qsizetype at = 0; at < audio.size(); at += CHUNK_BYTES) {
            bus.publish(events::AUDIO_TOPIC, audio.mid(at, CHUNK_BYTES));
            if (paced) QTest::qWait(100);
        }
    }
    // The microphone's end: the client sends END_STREAM and keeps reading.
    void end() { bus.publish(events::AUDIO_TOPIC, events::STOP_SIGNAL); }
};

// A bare WebSocket client, for what the application's client never does.
struct RawClient {
    QWebSocket socket;
    QStringList texts;
    bool connected = false;
    bool gone = false;
    int close_code = -1;
    QString error;
    QElapsedTimer clock;
    qint64 first_text_ms = -1;  // on `clock`

    RawClient(const QString& url, const QByteArray& authorization) {
        clock.start();
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setCaCertificates(
            QSslCertificate::fromPath(QString::fromStdString(pki("trusted-ca.pem"))));
        socket.setSslConfiguration(conf);
        QObject::connect(&socket, &QWebSocket::connected, [this] { connected = true; });
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& t) {
            if (texts.isEmpty()) first_text_ms = clock.elapsed();
            texts << t;
        });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] {
            gone = true;
            close_code = socket.closeCode();
        });
        QObject::connect(&socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error),
                         [this](QAbstractSocket::SocketError) { error = socket.errorString(); });
        QNetworkRequest request{QUrl(url)};
        if (!authorization.isEmpty()) request.setRawHeader("Authorization", authorization);
        socket.open(request);
    }

    // Sends the configuration, all of `audio` at once in the microphone's chunks and
    // END_STREAM; true once the service has closed the connection, so every answer is in.
    bool stream_until_closed(const std::string& language, bool direct, const QByteArray& audio) {
        socket.sendTextMessage(
            QString::fromStdString(pipeline::configuration_message(language, "raw", direct)));
        for (qsizetype at = 0; at < audio.size(); at += CHUNK_BYTES)
            socket.sendBinaryMessage(audio.mid(at, CHUNK_BYTES));
        socket.sendTextMessage(pipeline::END_STREAM);
        return QTest::qWaitFor([this] { return gone; }, 30000);
    }
    void configure(bool english = true) {
        socket.sendTextMessage(QString::fromStdString(pipeline::configuration_message(
            english ? "English (United States)" : "German (Germany)", "raw", true)));
    }
};

// How many of the said words were heard, each heard word matching once.
qsizetype shared_words(const QStringList& said, QStringList heard) {
    qsizetype shared = 0;
    for (const auto& word : said) {
        if (heard.removeOne(word)) ++shared;
    }
    return shared;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

class TranscriptionServerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeBackend> _backend;
    std::shared_ptr<std::string> _id_token = std::make_shared<std::string>(VALID_TOKEN);
    std::shared_ptr<std::atomic<int>> _authorizations = std::make_shared<std::atomic<int>>(0);
    QStringList _log;

    std::unique_ptr<TranscriptionServer> make_server(
        const TranscriptionServer::Limits& limits = {}) {
        auto server = std::make_unique<TranscriptionServer>(
            server_tls(),
            [count = _authorizations](const std::string& token) {
                ++*count;
                return token == VALID_TOKEN;
            },
            "/usr/share/pocketsphinx/model/en-us");
        server->set_limits(limits);
        connect(server.get(), &TranscriptionServer::request_logged, this,
                [this](const QString& line) { _log << line; });
        if (!server->listen(0)) return nullptr;
        return server;
    }
    static QString url(const TranscriptionServer& server) {
        return QStringLiteral("wss://127.0.0.1:%1/transcribe").arg(server.port());
    }
    // The ID token the application's client will send from now on.
    void use_id_token(const std::string& token) {
        *_id_token = token;
        backend::ApiRequestHandler::get_instance(_backend->url(), "rt-1").reset();
        backend::ApiRequestHandler::get_instance(_backend->url(), "rt-1");
    }
    static void set_mode(bool direct, const std::string& language = "English (United States)") {
        auto& settings = backend::SettingsHandler::get_instance();
        settings.reset_for_testing();
        settings.update_setting(backend::LANGUAGE_KEY, language);
        settings.update_setting(backend::ACTIVATION_MODE_KEY, direct ? "direct_mic" : "wake_word");
    }

  private slots:
    void initTestCase() {
        qputenv("VELMORA_EXTRA_CA_FILE", QByteArray::fromStdString(pki("trusted-ca.pem")));
        _backend = std::make_unique<FakeBackend>(pki("trusted"));
        _backend->on("POST", "/refresh_id_token",
                     [token = _id_token](const FakeBackend::Request&, httplib::Response& res) {
                         res.status = 200;
                         res.set_content(R"({"id_token": ")" + *token + R"(", "expires_in": 3600})",
                                         "application/json");
                     });
        use_id_token(VALID_TOKEN);
        QVERIFY(!speech("report").isEmpty());
    }
    void init() {
        _log.clear();
        use_id_token(VALID_TOKEN);
    }

    // A recording through the application's client, which reads what arrives while it streams
    // (it stops reading once it has sent END_STREAM): the pause after the speech ends the
    // utterance, and its words arrive at once in direct mode, after the wake word between the
    // activation flags in wake-word mode. Then the stream ends with a normal close.
    void transcribes_speech_data() {
        QTest::addColumn<bool>("direct");
        QTest::addColumn<QString>("file");
        QTest::newRow("direct") << true << "report";
        QTest::newRow("direct, 1 s of silence first") << true << "dictation";
        QTest::newRow("direct, 3 s of silence first") << true << "dictation-3";
        QTest::newRow("wake word") << false << "wake";
    }
    void transcribes_speech() {
        QFETCH(bool, direct);
        QFETCH(QString, file);
        LogCapture log;
        auto server = make_server();
        QVERIFY(server);
        set_mode(direct);
        Rig rig(url(*server));
        run_until_complete(rig.client->start());
        rig.say(speech(file), false);
        const auto expected_last = direct ? std::string("T:") : std::string("A:false");
        QTRY_VERIFY_WITH_TIMEOUT(
            std::any_of(rig.events.seen.begin(), rig.events.seen.end(),
                        [&](const auto& s) { return s.starts_with(expected_last); }),
            30000);
        rig.end();
        QTRY_VERIFY_WITH_TIMEOUT(rig.events.stopped(), 30000);

        QStringList seen;
        for (const auto& s : rig.events.seen) seen << QString::fromStdString(s);
        qInfo("%s", qPrintable(seen.join(" | ")));
        QCOMPARE(seen.last(), QString("STOP"));
        if (direct) {
            QVERIFY(!seen.join(' ').contains("A:"));
        } else {
            QCOMPARE(seen.first(), QString("A:true"));
            QCOMPARE(seen.count("A:true"), 1);
            QVERIFY(seen.indexOf("A:false") > 1);  // the transcript lies between the flags
        }
        const QStringList heard = rig.events.heard_words();
        const auto said = spoken_words(file);
        // Which words the recogniser makes of the sentence after the wake word varies with where
        // the streamed pieces cut the audio; its accuracy is measured by the recogniser's test.
        if (direct) {
            // A fixed share rather than a comparison with the pocketsphinx_continuous program:
            // that program shares the decoder's front end, and with the same silence in front it
            // failed in the same way. Plain decoding of these sentences gets four or five of
            // their nine words; a front end that takes silence for speech gets none.
            const auto right = shared_words(said, heard);
            qInfo("%lld of %lld words heard", right, said.size());
            QVERIFY2(right * 3 >= said.size(), qPrintable(heard.join(' ')));
        } else {
            QVERIFY2(!heard.isEmpty(), "nothing transcribed after the wake word");
        }
        QVERIFY(log.has_message("Server closed the connection normally."));
        QTRY_COMPARE(_log.size(), 1);
        QVERIFY2(_log[0].startsWith("WSS /transcribe 101, close 1000"), qPrintable(_log[0]));
    }

    // What the service sends in answer to END_STREAM, read by a bare client: the utterance
    // still open, or nothing where the wake word was never said; then a normal close.
    void end_of_stream_results_data() {
        QTest::addColumn<bool>("direct");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("transcript");
        QTest::newRow("direct, speech cut off") << true << "meeting" << true;
        QTest::newRow("wake word never said") << false << "report" << false;
    }
    void end_of_stream_results() {
        QFETCH(bool, direct);
        QFETCH(QString, file);
        QFETCH(bool, transcript);
        auto server = make_server();
        QVERIFY(server);
        RawClient raw(url(*server), QByteArray::fromStdString("Bearer " + VALID_TOKEN));
        QTRY_VERIFY(raw.connected);
        QByteArray audio = speech(file);
        audio.chop(32000);  // the trailing second of silence
        QVERIFY(raw.stream_until_closed("English (Ireland)", direct, audio));
        QCOMPARE(raw.close_code, int(QWebSocketProtocol::CloseCodeNormal));
        qInfo("%s", qPrintable(raw.texts.join(" | ")));
        if (transcript) {
            QCOMPARE(raw.texts.size(), 1);
            QVERIFY2(raw.texts[0].startsWith(R"({"transcription": ")") &&
                         raw.texts[0].endsWith(R"(", "isFinished": true})") &&
                         raw.texts[0].contains("week"),
                     qPrintable(raw.texts[0]));
        } else {
            QCOMPARE(raw.texts.size(), 0);
        }
    }

    // The wake word after silence of different lengths: there is always some before a person
    // speaks, and the wake word must be heard after any amount of it. A sentence without the
    // wake word, after its own second of silence, activates nothing. Read by a bare client up to
    // the close that follows END_STREAM, so every answer to the audio is in.
    void wake_word_after_silence_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("activates");
        QTest::newRow("0.3 s of silence") << "wake" << true;
        QTest::newRow("1.5 s of silence") << "wake-1.5" << true;
        QTest::newRow("3 s of silence") << "wake-3" << true;
        QTest::newRow("6 s of silence") << "wake-6" << true;
        QTest::newRow("no wake word") << "dictation" << false;
    }
    void wake_word_after_silence() {
        QFETCH(QString, file);
        QFETCH(bool, activates);
        auto server = make_server();
        QVERIFY(server);
        RawClient raw(url(*server), QByteArray::fromStdString("Bearer " + VALID_TOKEN));
        QTRY_VERIFY(raw.connected);
        const QByteArray audio = speech(file);
        QVERIFY(!audio.isEmpty());
        QVERIFY(raw.stream_until_closed("English (United States)", false, audio));
        QCOMPARE(raw.close_code, int(QWebSocketProtocol::CloseCodeNormal));
        qInfo("%s", qPrintable(raw.texts.join(" | ")));
        const auto activation = raw.texts.indexOf(QStringLiteral("{\"activated\": true}"));
        QCOMPARE(activation >= 0, activates);
        if (activates) {
            // The sentence after the wake word is transcribed.
            QVERIFY2(activation + 1 < raw.texts.size() &&
                         raw.texts[activation + 1].startsWith(QStringLiteral("{\"transcription\"")),
                     qPrintable(raw.texts.join(" | ")));
        } else {
            QVERIFY2(raw.texts.isEmpty(), qPrintable(raw.texts.join(" | ")));
        }
    }

    // Speech streamed in real time, ending without a pause, so that its final transcript is
    // the answer to END_STREAM; and the same speech followed by its pause, whose transcript
    // comes while streaming. Both delays are printed, never checked.
    void transcript_delays() {
        auto server = make_server();
        QVERIFY(server);
        const QByteArray audio = speech("meeting");
        const QByteArray cut = audio.left(audio.size() - 32000);
        std::vector<double> after_end, after_speech;
        for (int run = 0; run < 3; ++run) {
            for (const bool with_pause : {false, true}) {
                RawClient raw(url(*server), QByteArray::fromStdString("Bearer " + VALID_TOKEN));
                QTRY_VERIFY(raw.connected);
                raw.configure();
                QTest::qWait(1000);  // the model loads
                const QByteArray& sent = with_pause ? audio : cut;
                qint64 speech_sent = -1;
                for (qsizetype at = 0; at < sent.size(); at += CHUNK_BYTES) {
                    raw.socket.sendBinaryMessage(sent.mid(at, CHUNK_BYTES));
                    if (at + CHUNK_BYTES >= cut.size() && speech_sent < 0)
                        speech_sent = raw.clock.elapsed();
                    QTest::qWait(100);
                }
                const qint64 ended = raw.clock.elapsed();
                raw.socket.sendTextMessage(pipeline::END_STREAM);
                QTRY_VERIFY_WITH_TIMEOUT(!raw.texts.isEmpty(), 30000);
                if (with_pause) {
                    // Whether the pause's final beats END_STREAM depends on the machine's speed
                    // (a sanitizer build decodes slower than real time), so it is not asserted.
                    after_speech.push_back(double(raw.first_text_ms - speech_sent));
                } else {
                    after_end.push_back(double(raw.first_text_ms - ended));
                }
                QTRY_VERIFY_WITH_TIMEOUT(raw.gone, 30000);
            }
        }
        qInfo("END_STREAM to final transcript: median %.0f ms (runs: %.0f, %.0f, %.0f ms)",
              median(after_end), after_end[0], after_end[1], after_end[2]);
        qInfo(
            "end of speech to final transcript while streaming (with the 0.5 s pause the "
            "voice-activity detection waits for): median %.0f ms",
            median(after_speech));
    }

    // With an Authorization header that holds no valid ID token there is no upgrade: the
    // handshake is answered 401, which the application's client reports with the status. (A
    // request without any such header is a reachability check: see the next test.)
    void refuses_without_valid_token_data() {
        QTest::addColumn<QByteArray>("authorization");  // empty: no header
        QTest::addColumn<bool>("app_client");
        QTest::newRow("forged token, application's client") << QByteArray("Bearer forged") << true;
        QTest::newRow("forged token") << QByteArray("Bearer forged") << false;
        QTest::newRow("another scheme") << QByteArray("Basic aWR0LXZhbGlk") << false;
        QTest::newRow("bearer without token") << QByteArray("Bearer ") << false;
    }
    void refuses_without_valid_token() {
        QFETCH(QByteArray, authorization);
        QFETCH(bool, app_client);
        auto server = make_server();
        QVERIFY(server);
        if (app_client) {
            use_id_token("forged");
            set_mode(true);
            Rig rig(url(*server));
            std::string error;
            try {
                run_until_complete(rig.client->start());
            } catch (const std::exception& e) {
                error = e.what();
            }
            QCOMPARE(error, std::string("WebSocket connection failed: Status 401"));
        } else {
            RawClient raw(url(*server), authorization);
            QTRY_VERIFY(!raw.error.isEmpty() || raw.connected);
            QVERIFY(!raw.connected);
        }
        QTRY_COMPARE(_log.size(), 1);
        QVERIFY2(_log[0].startsWith("WSS /transcribe 401"), qPrintable(_log[0]));
        QVERIFY(!_log[0].contains("forged"));  // the token is never logged
    }

    // A connection without any Authorization header is the application's reachability check
    // (its ping sends no header of its own). It is upgraded, so the check sees the service
    // answer, but it is never a recognition session: whatever it sends is refused with a
    // message saying why, one left open is closed after a short while, and no token is looked
    // at. Its line in the service's log says so and is no refusal.
    void connection_without_a_token_is_only_a_probe_data() {
        QTest::addColumn<QString>("then");  // "close" | "wait" | "configure" | "audio" | "end"
        QTest::addColumn<int>("close_code");
        QTest::newRow("closed by the client at once, as the ping does")
            << "close" << int(QWebSocketProtocol::CloseCodeNormal);
        QTest::newRow("left open") << "wait" << int(QWebSocketProtocol::CloseCodeNormal);
        QTest::newRow("sends a configuration")
            << "configure" << int(QWebSocketProtocol::CloseCodePolicyViolated);
        QTest::newRow("sends audio") << "audio" << int(QWebSocketProtocol::CloseCodePolicyViolated);
        QTest::newRow("sends END_STREAM")
            << "end" << int(QWebSocketProtocol::CloseCodePolicyViolated);
    }
    void connection_without_a_token_is_only_a_probe() {
        QFETCH(QString, then);
        QFETCH(int, close_code);
        TranscriptionServer::Limits limits;
        limits.probe_timeout = 300ms;
        auto server = make_server(limits);
        QVERIFY(server);
        const int authorizations_before = _authorizations->load();
        RawClient raw(url(*server), QByteArray());
        QTRY_VERIFY(raw.connected);
        if (then == "close") raw.socket.close();
        if (then == "configure") raw.configure();
        if (then == "audio") raw.socket.sendBinaryMessage(speech("one").left(CHUNK_BYTES));
        if (then == "end") raw.socket.sendTextMessage(pipeline::END_STREAM);
        QTRY_VERIFY(raw.gone);
        QCOMPARE(raw.close_code, close_code);
        if (close_code == int(QWebSocketProtocol::CloseCodeNormal)) {
            QCOMPARE(raw.texts, QStringList{});
        } else {
            // Told why, and nothing else: no transcript, no activation.
            QCOMPARE(raw.texts.size(), 1);
            QVERIFY2(raw.texts[0].startsWith(R"({"error":)") &&
                         raw.texts[0].contains("bearer token is required"),
                     qPrintable(raw.texts[0]));
        }
        QCOMPARE(_authorizations->load(), authorizations_before);
        QTRY_COMPARE(_log.size(), 1);
        QVERIFY2(
            _log[0].startsWith(QStringLiteral("WSS /transcribe probe, close %1, ").arg(close_code)),
            qPrintable(_log[0]));
        QVERIFY2(!_log[0].contains("401") && !_log[0].contains("audio"), qPrintable(_log[0]));
    }

    // A language it cannot recognise: the client hears why, and the connection ends normally.
    void other_languages_are_declined() {
        LogCapture log;
        auto server = make_server();
        QVERIFY(server);
        set_mode(true, "German (Germany)");
        Rig rig(url(*server));
        run_until_complete(rig.client->start());
        QTRY_VERIFY_WITH_TIMEOUT(rig.events.stopped(), 10000);
        QVERIFY(log.text().find("Received error from server: offline recognition is English only; "
                                "\"German (Germany)\" is not available") != std::string::npos);
        QVERIFY(log.has_message("Server closed the connection normally."));
        QTRY_COMPARE(_log.size(), 1);
        QVERIFY2(_log[0].contains("close 1000"), qPrintable(_log[0]));
    }

    // Whatever comes instead of the configuration ends the connection with a protocol error,
    // after an error message that says why.
    void first_message_must_be_the_configuration_data() {
        QTest::addColumn<QString>("text");  // empty: a chunk of audio
        QTest::addColumn<QString>("error");
        QTest::newRow("audio") << ""
                               << "audio arrived before the configuration message";
        QTest::newRow("END_STREAM") << "END_STREAM"
                                    << "the first message must be the configuration";
        QTest::newRow("not JSON") << "hello"
                                  << "the first message must be the configuration";
        QTest::newRow("language not text") << R"({"language_name": 5, "force_transcribe": true})"
                                           << "must be a string";
        QTest::newRow("nested too deep")
            << "{\"language_name\": " + QString(100, '[') + QString(100, ']') + "}"
            << "the first message must be the configuration";
    }
    void first_message_must_be_the_configuration() {
        QFETCH(QString, text);
        QFETCH(QString, error);
        auto server = make_server();
        QVERIFY(server);
        RawClient raw(url(*server), QByteArray::fromStdString("Bearer " + VALID_TOKEN));
        QTRY_VERIFY(raw.connected);
        if (text.isEmpty()) {
            raw.socket.sendBinaryMessage(speech("one").left(CHUNK_BYTES));
        } else {
            raw.socket.sendTextMessage(text);
        }
        QTRY_VERIFY(raw.gone);
        QCOMPARE(raw.close_code, int(QWebSocketProtocol::CloseCodeProtocolError));
        QCOMPARE(raw.texts.size(), 1);
        QVERIFY2(raw.texts[0].startsWith(R"({"error":)") && raw.texts[0].contains(error),
                 qPrintable(raw.texts[0]));
    }

    // A client far ahead of real time is dropped once the queue would exceed its bound.
    void audio_flood_is_refused() {
        TranscriptionServer::Limits limits;
        limits.max_queued_audio = 2s;
        auto server = make_server(limits);
        QVERIFY(server);
        RawClient raw(url(*server), QByteArray::fromStdString("Bearer " + VALID_TOKEN));
        QTRY_VERIFY(raw.connected);
        raw.configure();
        // 20 s of audio at once, while the recogniser is still loading its model.
        for (int i = 0; i < 200; ++i) raw.socket.sendBinaryMessage(QByteArray(CHUNK_BYTES, 0));
        QTRY_VERIFY_WITH_TIMEOUT(raw.gone, 10000);
        QCOMPARE(raw.close_code, int(QWebSocketProtocol::CloseCodePolicyViolated));
        QVERIFY(!raw.texts.isEmpty());
        QVERIFY2(raw.texts.last().contains("audio waiting for recognition"),
                 qPrintable(raw.texts.last()));
    }

    // Connections that never say anything hold no one up, and are closed after the
    // configuration's time limit.
    void idle_connections_do_not_block_others() {
        TranscriptionServer::Limits limits;
        limits.configuration_timeout = 20s;
        auto server = make_server(limits);
        QVERIFY(server);
        // 25 that never start TLS, 25 upgraded that never configure.
        std::vector<std::unique_ptr<QTcpSocket>> silent;
        std::vector<std::unique_ptr<RawClient>> idle;
        for (int i = 0; i < 25; ++i) {
            silent.push_back(std::make_unique<QTcpSocket>());
            silent.back()->connectToHost(QHostAddress::LocalHost, server->port());
            idle.push_back(std::make_unique<RawClient>(
                url(*server), QByteArray::fromStdString("Bearer " + VALID_TOKEN)));
        }
        QTRY_VERIFY(
            std::all_of(idle.begin(), idle.end(), [](const auto& c) { return c->connected; }));

        set_mode(true);
        Rig rig(url(*server));
        run_until_complete(rig.client->start());
        rig.say(speech("one"), false);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.events.heard_words().isEmpty(), 30000);
        rig.end();
        QTRY_VERIFY_WITH_TIMEOUT(rig.events.stopped(), 30000);
        for (const auto& c : idle) QVERIFY(!c->gone);
    }

    void silent_connection_is_closed() {
        TranscriptionServer::Limits limits;
        limits.configuration_timeout = 300ms;
        auto server = make_server(limits);
        QVERIFY(server);
        RawClient raw(url(*server), QByteArray::fromStdString("Bearer " + VALID_TOKEN));
        QTRY_VERIFY(raw.connected);
        QTRY_VERIFY(raw.gone);
        QCOMPARE(raw.close_code, int(QWebSocketProtocol::CloseCodePolicyViolated));
        QVERIFY2(!raw.texts.isEmpty() && raw.texts[0].contains("no configuration message"),
                 qPrintable(raw.texts.join('\n')));
    }

    // Closing the service mid-stream: every client hears "going away", which the
    // application's client takes as a normal end; the recognisers' threads are joined.
    void close_ends_every_connection() {
        LogCapture log;
        auto server = make_server();
        QVERIFY(server);
        set_mode(true);
        Rig rig(url(*server));
        run_until_complete(rig.client->start());
        RawClient raw(url(*server), QByteArray::fromStdString("Bearer " + VALID_TOKEN));
        QTRY_VERIFY(raw.connected);
        raw.configure();
        rig.say(speech("report").left(20 * CHUNK_BYTES), false);
        QTest::qWait(200);
        server->close();
        server->close();  // idempotent
        QTRY_VERIFY(rig.events.stopped());
        QTRY_VERIFY(raw.gone);
        QCOMPARE(raw.close_code, int(QWebSocketProtocol::CloseCodeGoingAway));
        QVERIFY(log.has_message("Server closed the connection normally."));
        // No new connections either.
        RawClient late(url(*server), QByteArray::fromStdString("Bearer " + VALID_TOKEN));
        QTRY_VERIFY(!late.error.isEmpty());
        QVERIFY(!late.connected);
        server.reset();
    }
};

QTEST_GUILESS_MAIN(TranscriptionServerTest)
#include "test_transcription_server.moc"
