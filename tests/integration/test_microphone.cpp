/*
 * Runs the microphone publisher against real captures of a speech file and compares, byte for
 * byte, what reaches the audio topic with that file. The suite setup loads the expected bytes and
 * points ALSA at a private copy of the file, which is put back before each test because one test
 * deletes it. Each test builds its own bus, collector and publisher, starts the publisher, waits
 * with a time limit for chunks, then stops the publisher before shutting the bus down. Captured
 * log messages show which path a start or stop took.
 */
#include <portaudio.h>

#include <QtTest>
#include <filesystem>
#include <fstream>

#include "events/event_bus.h"
#include "pipeline/microphone.h"
#include "support/alsa_capture.h"
#include "support/log_capture.h"

using namespace velmora;
using namespace velmora::async;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty array, not an error; the size check in initTestCase
// catches that for the speech file.
QByteArray read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

// Collects what the publisher puts on the audio topic.
struct Collector {
    std::vector<QByteArray> chunks;
    Task<void> on_audio(events::Value v) {
        chunks.push_back(std::get<QByteArray>(v));
        co_return;
    }
    // Built anew on each call, so a polling check sees chunks that arrived since its last try.
    QByteArray joined() const {
        QByteArray all;
        for (const auto& c : chunks) all += c;
        return all;
    }
};

// A bus with a collecting subscriber and a publisher on it.
struct Rig {
    // The bus must be declared before the publisher that is constructed from it. The tests also
    // unpack these three members by position, so a reordering or a new member breaks their
    // bindings.
    events::AsyncEventBus bus;
    Collector collector;
    pipeline::MicrophonePublisher mic{bus};
    Rig() {
        bus.subscribe(events::AUDIO_TOPIC,
                      events::bind_handler(&collector, &Collector::on_audio, "on_audio"));
    }
};

}  // namespace

// Captures real audio through PortAudio from ALSA's default device, which a per-process ALSA
// configuration turns into a reader of a speech file, paced in real time by a JACK dummy server.
class MicrophoneTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    fs::path _infile;
    QByteArray _speech;

    void provide_input() {
        // The copy from the previous test is usually still there; without overwrite_existing,
        // copy_file would throw.
        fs::copy_file(VELMORA_TEST_SPEECH, _infile, fs::copy_options::overwrite_existing);
    }

  private slots:
    void initTestCase() {
        _speech = read_bytes(VELMORA_TEST_SPEECH);
        // The tests index whole 3200-byte blocks of the speech, so a file that is too short must
        // fail here.
        QVERIFY(_speech.size() > 3 * 3200);
        _infile = fs::path(_dir.path().toStdString()) / "mic.raw";
        const auto conf = _dir.path() + "/asound.conf";
        // The temporary stream closes at the end of this statement, so the configuration is
        // complete on disk before the variable names it.
        std::ofstream(conf.toStdString()) << alsa_file_capture_config(_infile.string());
        qputenv("ALSA_CONFIG_PATH", conf.toUtf8());
    }

    void init() { provide_input(); }

    void chunks_are_the_captured_samples_in_order() {
        LogCapture log;
        Rig rig;
        auto& [bus, c, mic] = rig;
        run_until_complete(mic.start());
        QVERIFY(mic.is_active());

        // A second start leaves the running capture alone.
        run_until_complete(mic.start());
        QVERIFY(log.has_message("Microphone stream already active."));

        QTRY_VERIFY_WITH_TIMEOUT(c.joined().size() >= _speech.size(), 20000);
        run_until_complete(mic.stop());
        for (const auto& chunk : c.chunks) QCOMPARE(chunk.size(), qsizetype(3200));
        // Capture ends on a block boundary, usually past the end of the speech: 10000 bytes of
        // speech would need four chunks, 12800 bytes, of which the first 10000 are compared.
        QVERIFY(c.joined().left(_speech.size()) == _speech);
        run_until_complete(bus.shutdown());

        for (const char* m :
             {"Microphone stream opened successfully.", "Starting audio publish loop...",
              "Audio publish loop finished.", "MicrophonePublisher stopped."}) {
            QVERIFY2(log.has_message(m), m);
        }
        // Still one opening after two starts.
        QCOMPARE(log.count("Microphone stream opened successfully."), std::size_t(1));
        QVERIFY(!log.has_message("Publish loop task did not finish in time, cancelling."));
    }

    // After a stop, nothing more is published, and the next run starts from its own first block.
    void restart_publishes_nothing_from_the_earlier_run() {
        LogCapture log;
        Rig rig;
        auto& [bus, c, mic] = rig;
        run_until_complete(mic.start());
        QTRY_VERIFY_WITH_TIMEOUT(c.chunks.size() >= 5, 10000);
        run_until_complete(mic.stop());
        const auto after_stop = c.chunks.size();
        // qWait keeps processing events, so a chunk delivered late would be collected and change
        // the count.
        QTest::qWait(400);
        QCOMPARE(c.chunks.size(), after_stop);

        c.chunks.clear();
        run_until_complete(mic.start());
        QTRY_VERIFY_WITH_TIMEOUT(c.chunks.size() >= 2, 10000);
        // A block left over from the first run would sit at index 0 and fail this comparison.
        QVERIFY(c.chunks[0] == _speech.left(3200));
        QVERIFY(c.chunks[1] == _speech.mid(3200, 3200));
        run_until_complete(mic.stop());
        run_until_complete(bus.shutdown());
        QCOMPARE(log.count("MicrophonePublisher stopped."), std::size_t(2));
    }

    void failed_start_raises_and_a_later_start_works() {
        LogCapture log;
        Rig rig;
        auto& [bus, c, mic] = rig;

        fs::remove(_infile);  // the capture device cannot be opened
        try {
            run_until_complete(mic.start());
            // Reached only if start returns normally; an exception of another type is not caught
            // here.
            QFAIL("start did not raise");
        } catch (const pipeline::DeviceError& e) {
            QVERIFY2(log.has_message(std::string("Error opening audio stream: ") + e.what()),
                     e.what());
            // PortAudio's own text with its code.
            static const QRegularExpression form(R"(^(.+) \(PortAudio error (-\d+)\)(: .+)?$)");
            const auto m = form.match(QString::fromStdString(e.what()));
            QVERIFY2(m.hasMatch(), e.what());
            // Looks the text up again from the captured code: "Invalid device (PortAudio error
            // -9996)" must carry the text PortAudio gives for -9996.
            QCOMPARE(m.captured(1), QString(Pa_GetErrorText(m.captured(2).toInt())));
        }
        QVERIFY(!mic.is_active());
        QVERIFY(log.has_message("MicrophonePublisher stopped."));  // the failed start cleaned up
        run_until_complete(mic.stop());
        QVERIFY(log.has_message("MicrophonePublisher already stopped or stopping."));

        provide_input();
        run_until_complete(mic.start());
        QTRY_VERIFY_WITH_TIMEOUT(c.chunks.size() >= 1, 10000);
        QVERIFY(c.chunks[0] == _speech.left(3200));
        run_until_complete(mic.stop());
        run_until_complete(bus.shutdown());
    }

    void stop_before_start_and_stop_twice() {
        LogCapture log;
        Rig rig;
        auto& [bus, c, mic] = rig;
        run_until_complete(mic.stop());  // in the created state: queues a stop marker
        QCOMPARE(log.count("MicrophonePublisher stopped."), std::size_t(1));
        run_until_complete(mic.stop());
        QCOMPARE(log.count("MicrophonePublisher already stopped or stopping."), std::size_t(1));

        // The earlier stop marker must not end the new run's loop.
        run_until_complete(mic.start());
        QTRY_VERIFY_WITH_TIMEOUT(c.chunks.size() >= 3, 10000);
        QVERIFY(c.chunks[0] == _speech.left(3200));
        run_until_complete(mic.stop());
        run_until_complete(mic.stop());
        // One refusal from before the start and one from the second stop just above; the first
        // stop after the capture was a real one.
        QCOMPARE(log.count("MicrophonePublisher already stopped or stopping."), std::size_t(2));
        run_until_complete(bus.shutdown());
    }
};

QTEST_GUILESS_MAIN(MicrophoneTest)
#include "test_microphone.moc"
