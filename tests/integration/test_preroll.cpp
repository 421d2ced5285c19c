// Nothing said while the transcription connection opens is lost: the client keeps the audio
// that arrives before its connection is configured and sends it first, in order, then the live
// audio. Against the fake transcription service, behind a proxy that makes the opening slow, and
// through the whole core with real capture from a speech file.

#include <QElapsedTimer>
#include <QtTest>
#include <filesystem>
#include <fstream>

#include "backend/api_request_handler.h"
#include "backend/settings_handler.h"
#include "core/app_core.h"
#include "events/event_bus.h"
#include "fakes/fake_backend.h"
#include "fakes/fake_transcription_service.h"
#include "fakes/slow_opening_proxy.h"
#include "pipeline/transcription_client.h"
#include "support/alsa_capture.h"
#include "support/log_capture.h"
#include "support/raw_audio.h"
#include "support/test_pki.h"

using namespace velmora;
using namespace velmora::async;
using namespace std::chrono_literals;

namespace {

constexpr int CHUNK_BYTES = 3200;  // 100 ms of capture

// A chunk that names its place in the stream in its first four bytes.
QByteArray numbered_chunk(int i) {
    QByteArray c(CHUNK_BYTES, char(i % 251));
    for (int b = 0; b < 4; ++b) c[b] = char((i >> (8 * b)) & 0xff);
    return c;
}

QByteArray joined(const QList<QByteArray>& chunks) {
    QByteArray all;
    for (const auto& c : chunks) all += c;
    return all;
}

quint16 port_of(const QString& url) {
    return static_cast<quint16>(QUrl(url).port());
}

// The first block on the audio topic, timed from a start the test sets.
struct FirstBlock {
    QElapsedTimer since_switch_on;
    qint64 ms = -1;
    Task<void> on_audio(events::Value) {
        if (ms < 0) ms = since_switch_on.elapsed();
        co_return;
    }
};

}  // namespace

class PrerollTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    std::unique_ptr<FakeBackend> _backend;

  private slots:
    void initTestCase() {
        qputenv("VELMORA_EXTRA_CA_FILE", QByteArray::fromStdString(pki("trusted-ca.pem")));
        use_alsa_file_capture(_dir.path().toStdString(), VELMORA_TEST_SPEECH);
        _backend = std::make_unique<FakeBackend>(pki("trusted"));
        _backend->on("POST", "/refresh_id_token", 200,
                     R"({"id_token": "idt-preroll", "expires_in": 3600})");
        backend::ApiRequestHandler::get_instance(_backend->url(), "rt-preroll");
    }

    // What the service receives of chunks published before the start, while the opening is
    // under way, and after it: the kept ones first, in order, each once, then the live ones.
    void kept_audio_goes_first_data() {
        QTest::addColumn<int>("before");      // published after listening, before the start
        QTest::addColumn<int>("during");      // published while the start runs
        QTest::addColumn<int>("opening_ms");  // how long the proxy holds the connection
        QTest::addColumn<bool>("stop_kept");  // a stop marker follows the kept chunks
        QTest::addColumn<int>("dropped");     // the oldest chunks beyond the limit
        QTest::newRow("nothing kept") << 0 << 0 << 0 << false << 0;
        QTest::newRow("kept before the start") << 10 << 0 << 0 << false << 0;
        QTest::newRow("kept during a slow opening") << 3 << 20 << 800 << false << 0;
        QTest::newRow("exactly the limit") << 150 << 0 << 0 << false << 0;
        QTest::newRow("one second over the limit") << 160 << 0 << 0 << false << 10;
        QTest::newRow("stop marker after kept audio") << 5 << 0 << 0 << true << 0;
    }
    void kept_audio_goes_first() {
        QFETCH(int, before);
        QFETCH(int, during);
        QFETCH(int, opening_ms);
        QFETCH(bool, stop_kept);
        QFETCH(int, dropped);
        constexpr int LIVE = 5;
        LogCapture log;
        backend::SettingsHandler::get_instance().reset_for_testing();
        FakeTranscriptionService service(pki("trusted"));
        SlowOpeningProxy proxy(port_of(service.url()), std::chrono::milliseconds(opening_ms));
        events::AsyncEventBus bus;
        auto client = pipeline::WebSocketTranscriptionClient::create(
            bus, backend::ApiRequestHandler::get_instance(),
            backend::SettingsHandler::get_instance(), proxy.url().toStdString(),
            events::AUDIO_TOPIC, events::TRANSCRIPT_TOPIC, "session-preroll");

        client->listen_for_audio();
        int next = 0;
        for (; next < before; ++next) bus.publish(events::AUDIO_TOPIC, numbered_chunk(next));
        if (stop_kept) bus.publish(events::AUDIO_TOPIC, events::STOP_SIGNAL);
        auto starting = client->start();
        for (int i = 0; i < during; ++i, ++next) {
            bus.publish(events::AUDIO_TOPIC, numbered_chunk(next));
            QTest::qWait(40);
        }
        run_until_complete(starting);
        const int kept_total = next;
        for (int i = 0; i < LIVE; ++i, ++next) {
            bus.publish(events::AUDIO_TOPIC, numbered_chunk(next));
        }

        QList<QByteArray> expected;
        const int last = stop_kept ? kept_total : next;
        for (int i = dropped; i < last; ++i) expected << numbered_chunk(i);
        if (stop_kept) {
            QTRY_VERIFY(service.texts.size() >= 2);
            QCOMPARE(service.texts.last(), QString("END_STREAM"));
        } else {
            QTRY_COMPARE(service.binaries.size(), expected.size());
        }
        QTest::qWait(100);  // a duplicate or a late chunk would arrive meanwhile
        QCOMPARE(service.binaries.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            QVERIFY2(service.binaries[i] == expected[i], qPrintable(QString::number(i)));
        }

        const auto kept = client->kept_audio();
        QCOMPARE(kept.held, 0ms);
        QCOMPARE(kept.dropped, std::chrono::milliseconds(dropped * 100));
        // Chunks published before the start were surely kept; those published during it were
        // kept if the connection was not open yet.
        QVERIFY(kept.sent >= std::chrono::milliseconds((before - dropped) * 100));
        QVERIFY(kept.sent <= std::chrono::milliseconds((kept_total - dropped) * 100));
        QCOMPARE(log.has_message("Dropped " + std::to_string(dropped * 100) +
                                 " ms of audio kept while connecting (limit 15000 ms)."),
                 dropped > 0);
        qInfo("kept before the connection opened: %lld ms", qlonglong(kept.sent.count()));
        run_until_complete(client->stop());
        run_until_complete(bus.shutdown());
    }

    // A failed opening drops what was kept, and audio after it is not kept either.
    void failed_opening_drops_the_kept_audio() {
        LogCapture log;
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        const auto url = QString("wss://127.0.0.1:%1/").arg(probe.serverPort());
        probe.close();
        events::AsyncEventBus bus;
        auto client = pipeline::WebSocketTranscriptionClient::create(
            bus, backend::ApiRequestHandler::get_instance(),
            backend::SettingsHandler::get_instance(), url.toStdString(), events::AUDIO_TOPIC,
            events::TRANSCRIPT_TOPIC, "session-preroll");
        client->listen_for_audio();
        for (int i = 0; i < 4; ++i) bus.publish(events::AUDIO_TOPIC, numbered_chunk(i));
        QTRY_COMPARE(client->kept_audio().held, 400ms);
        try {
            run_until_complete(client->start());
            QFAIL("start did not raise");
        } catch (const std::exception& e) {
            QCOMPARE(std::string(e.what()), std::string("WebSocket connection refused."));
        }
        QCOMPARE(client->kept_audio().held, 0ms);
        bus.publish(events::AUDIO_TOPIC, numbered_chunk(4));
        QTest::qWait(50);
        QCOMPARE(client->kept_audio().held, 0ms);
        QCOMPARE(client->kept_audio().sent, 0ms);
        run_until_complete(bus.shutdown());
    }

    // Switching dictation on starts capture at once; the service opens its connection 1.5 s
    // later, and not before the first block was captured, and still receives the speech file
    // from its first sample. (The file plays from the opening of the capture: what this shows
    // is that capture no longer waits for the connection, and that what it captured meanwhile
    // arrives first, in order.)
    void first_word_survives_a_slow_opening() {
        const QByteArray speech = read_bytes(VELMORA_TEST_SPEECH);
        QVERIFY(speech.size() > 16 * CHUNK_BYTES);
        FakeTranscriptionService service(pki("trusted"));
        SlowOpeningProxy proxy(port_of(service.url()), 0ms);
        proxy.hold();
        qputenv("VELMORA_TRANSCRIPTION_URL", proxy.url().toUtf8());
        std::vector<std::string> gui;
        core::AppCoreCallbacks callbacks;
        callbacks.show_snackbar_callback = [&gui](const std::string& m) { gui.push_back(m); };
        callbacks.update_mic_button_callback = [&gui](bool on, const std::string&,
                                                      std::optional<std::string>) {
            gui.push_back(on ? "on" : "off");
        };
        core::AppCore core(callbacks);
        core.set_api_handler_for_testing(&backend::ApiRequestHandler::get_instance());
        run_until_complete(core.start_core_services());
        FirstBlock first;
        core.event_bus_for_testing()->subscribe(
            events::AUDIO_TOPIC, events::bind_handler(&first, &FirstBlock::on_audio, "on_audio"));

        first.since_switch_on.start();
        auto switching_on = core.toggle_mic();
        // A capture that waited for the connection would never get here.
        QTRY_VERIFY_WITH_TIMEOUT(first.ms >= 0, 20000);
        QTest::qWait(int(std::max<qint64>(0, 1500 - first.since_switch_on.elapsed())));
        proxy.release();
        QVERIFY(run_until_complete(switching_on));
        QCOMPARE(gui, std::vector<std::string>{"on"});
        QCOMPARE(proxy.connections, 1);
        QTRY_VERIFY_WITH_TIMEOUT(joined(service.binaries).size() >= speech.size(), 20000);
        const auto received = joined(service.binaries);
        QVERIFY2(received.left(speech.size()) == speech,
                 "the service did not receive the speech from its first sample");
        const auto kept = core.transcription_client_for_testing()->kept_audio();
        QCOMPARE(kept.dropped, 0ms);
        QVERIFY(kept.sent >= 100ms);  // at least the first block waited for the connection
        qInfo("microphone start latency (switch on to first captured block): %lld ms",
              qlonglong(first.ms));
        qInfo("audio kept before the connection opened: %lld ms", qlonglong(kept.sent.count()));
        run_until_complete(core.stop_all_services());
    }
};

QTEST_GUILESS_MAIN(PrerollTest)
#include "test_preroll.moc"
