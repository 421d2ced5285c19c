// The process's sound library against real ALSA devices: the default device and a second named
// one, each reading a file of its own through the JACK dummy server of the `jack` fixture, and a
// device that can only play. What a stream delivers shows which device it was opened on. The
// devices change under the library as a plugged or unplugged microphone would: by rewriting the
// ALSA configuration the library reads when it initialises.

#include <QtTest>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>

#include "platform/audio_devices.h"
#include "platform/permissions.h"
#include "support/alsa_capture.h"
#include "support/raw_audio.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

constexpr qsizetype BLOCK_BYTES = 3200;  // one 100 ms block of 16 kHz mono 16-bit

// What a stream's callback received, from the audio thread.
struct Received {
    std::mutex mutex;
    QByteArray bytes;

    static int callback(const void* input, void* /*output*/, unsigned long frames,
                        const PaStreamCallbackTimeInfo* /*time*/, PaStreamCallbackFlags /*flags*/,
                        void* user_data) {
        auto* self = static_cast<Received*>(user_data);
        if (input != nullptr) {
            const std::lock_guard lock(self->mutex);
            self->bytes.append(static_cast<const char*>(input),
                               static_cast<qsizetype>(frames * sizeof(std::int16_t)));
        }
        return paContinue;
    }
    qsizetype size() {
        const std::lock_guard lock(mutex);
        return bytes.size();
    }
    QByteArray first_block() {
        const std::lock_guard lock(mutex);
        return bytes.left(BLOCK_BYTES);
    }
};

platform::CaptureFormat dictation_format() {
    platform::CaptureFormat format;
    format.channels = 1;
    format.sample_format = paInt16;
    format.sample_rate = 16000;
    format.frames_per_buffer = 1600;
    return format;
}

bool lists(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

class AudioDevicesTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    std::string _conf;
    fs::path _speech_file;
    fs::path _tone_file;
    QByteArray _speech;
    QByteArray _tone;

    // The devices present from now on: the default (speech), the ones named (a tone each), and
    // a device without a capture side.
    void plug(const std::vector<std::string>& named) {
        std::vector<AlsaFileDevice> devices{{"default", _speech_file.string()}};
        for (const auto& name : named) devices.push_back({name, _tone_file.string()});
        write_alsa_config(_conf,
                          alsa_file_devices_config(devices) +
                              "pcm.speaker_only {\n  type asym\n  playback.pcm { type null }\n}\n");
    }

    // Opens `name`, captures its first block and closes it again.
    void capture_first_block(const std::string& name, platform::OpenedCapture* opened,
                             QByteArray* first) {
        Received received;
        *opened =
            platform::open_capture_stream(name, dictation_format(), &Received::callback, &received);
        QCOMPARE(Pa_StartStream(opened->stream), paNoError);
        QTRY_VERIFY_WITH_TIMEOUT(received.size() >= BLOCK_BYTES, 10000);
        Pa_StopStream(opened->stream);
        platform::close_capture_stream(opened->stream);
        *first = received.first_block();
    }

  private slots:
    void initTestCase() {
        _speech = read_bytes(VELMORA_TEST_SPEECH);
        _tone = tone();
        QVERIFY(_speech.size() > BLOCK_BYTES);
        QVERIFY(_speech.left(BLOCK_BYTES) != _tone.left(BLOCK_BYTES));
        const fs::path dir = _dir.path().toStdString();
        _speech_file = dir / "speech.raw";
        _tone_file = dir / "tone.raw";
        fs::copy_file(VELMORA_TEST_SPEECH, _speech_file);
        std::ofstream(_tone_file, std::ios::binary).write(_tone.data(), _tone.size());
        _conf = (dir / "asound.conf").string();
        qputenv("ALSA_CONFIG_PATH", QByteArray::fromStdString(_conf));
    }

    void init() { plug({"second_mic"}); }

    // Every device that can capture, once, and nothing that only plays.
    void lists_the_input_devices() {
        const auto names = platform::list_input_devices();
        QVERIFY(platform::audio_is_initialised());
        QVERIFY(lists(names, "default"));
        QVERIFY(lists(names, "second_mic"));
        QVERIFY(!lists(names, "speaker_only"));
        for (const auto& name : names) QCOMPARE(std::count(names.begin(), names.end(), name), 1);
    }

    // A device plugged in, or unplugged, after the library started shows in the next listing.
    void a_listing_sees_devices_changed_since() {
        QVERIFY(!lists(platform::list_input_devices(), "usb_headset"));
        plug({"second_mic", "usb_headset"});
        QVERIFY(lists(platform::list_input_devices(), "usb_headset"));
        plug({});
        const auto names = platform::list_input_devices();
        QVERIFY(!lists(names, "usb_headset"));
        QVERIFY(!lists(names, "second_mic"));
        QVERIFY(lists(names, "default"));
    }

    // The device a name stands for, as the audio it delivers shows; a name that is not there
    // falls back to the default device and says which devices are.
    void opens_the_device_by_name_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("unplugged_after_listing");
        QTest::addColumn<QString>("opened");
        QTest::addColumn<bool>("fell_back");
        QTest::addColumn<bool>("tone");  // else the default device's speech
        QTest::newRow("system default") << "" << false << "default" << false << false;
        QTest::newRow("default by its name") << "default" << false << "default" << false << false;
        QTest::newRow("second device") << "second_mic" << false << "second_mic" << false << true;
        QTest::newRow("never there") << "usb_headset" << false << "default" << true << false;
        // Known from the last listing, gone when the recording starts.
        QTest::newRow("unplugged since") << "second_mic" << true << "default" << true << false;
    }
    void opens_the_device_by_name() {
        QFETCH(QString, name);
        QFETCH(bool, unplugged_after_listing);
        QFETCH(QString, opened);
        QFETCH(bool, fell_back);
        QFETCH(bool, tone);
        QVERIFY(lists(platform::list_input_devices(), "second_mic"));
        if (unplugged_after_listing) plug({});

        platform::OpenedCapture capture;
        QByteArray first;
        capture_first_block(name.toStdString(), &capture, &first);
        if (QTest::currentTestFailed()) return;
        QCOMPARE(QString::fromStdString(capture.device), opened);
        QCOMPARE(capture.fell_back, fell_back);
        QVERIFY(first == (tone ? _tone : _speech).left(BLOCK_BYTES));
        if (fell_back) {
            QVERIFY(lists(capture.present, "default"));
            QVERIFY(!lists(capture.present, name.toStdString()));
        } else {
            QVERIFY(capture.present.empty());
        }
    }

    // A listing while a stream is open must not initialise the library again, which would end
    // the stream: it answers with the devices known, and the stream goes on delivering.
    void a_listing_leaves_an_open_stream_alone() {
        QVERIFY(!lists(platform::list_input_devices(), "usb_headset"));
        Received received;
        const auto capture = platform::open_capture_stream("second_mic", dictation_format(),
                                                           &Received::callback, &received);
        QCOMPARE(Pa_StartStream(capture.stream), paNoError);
        QTRY_VERIFY_WITH_TIMEOUT(received.size() >= BLOCK_BYTES, 10000);

        plug({"second_mic", "usb_headset"});
        QVERIFY(!lists(platform::list_input_devices(), "usb_headset"));
        // A second stream opened meanwhile cannot look again either: it falls back at once.
        Received other;
        const auto fallback = platform::open_capture_stream("usb_headset", dictation_format(),
                                                            &Received::callback, &other);
        QVERIFY(fallback.fell_back);
        QCOMPARE(fallback.device, std::string("default"));
        platform::close_capture_stream(fallback.stream);

        const auto delivered = received.size();
        QTRY_VERIFY_WITH_TIMEOUT(received.size() >= delivered + 2 * BLOCK_BYTES, 10000);
        QCOMPARE(Pa_IsStreamActive(capture.stream), 1);
        QVERIFY(received.first_block() == _tone.left(BLOCK_BYTES));
        Pa_StopStream(capture.stream);
        platform::close_capture_stream(capture.stream);

        QVERIFY(lists(platform::list_input_devices(), "usb_headset"));
    }

    // The settings page lists on a worker while a recording may start on the loop's thread:
    // every capture gets its device's audio from its first block on, and every listing sees
    // the devices, however the two interleave.
    void listings_on_another_thread_beside_captures() {
        std::vector<std::vector<std::string>> listings;
        std::thread lister([&listings] {
            for (int i = 0; i < 4; ++i) listings.push_back(platform::list_input_devices());
        });
        for (int i = 0; i < 6; ++i) {
            const std::string name = i % 2 == 0 ? "second_mic" : "";
            platform::OpenedCapture capture;
            QByteArray first;
            capture_first_block(name, &capture, &first);
            if (QTest::currentTestFailed()) break;
            QVERIFY(!capture.fell_back);
            QVERIFY(first == (name.empty() ? _speech : _tone).left(BLOCK_BYTES));
        }
        lister.join();
        QCOMPARE(listings.size(), std::size_t(4));
        for (const auto& names : listings) {
            QVERIFY(lists(names, "default"));
            QVERIFY(lists(names, "second_mic"));
        }
    }

    // The permission check before a recording: the default device must open. A microphone
    // plugged in after PortAudio started (none was there before) is found, not reported missing
    // from the devices PortAudio knew.
    void the_capture_check_sees_a_device_plugged_in_since() {
        write_alsa_config(_conf,
                          "pcm.!default {\n  type asym\n  playback.pcm { type null }\n"
                          "  capture.pcm { type hw card 7 device 0 }\n}\n");
        QVERIFY(!lists(platform::list_input_devices(), "default"));
        const auto problem = platform::permission_system().capture_device_problem();
        QVERIFY(problem.has_value());

        plug({});
        const auto none = platform::permission_system().capture_device_problem();
        QVERIFY2(!none.has_value(), none.value_or("").c_str());
        QVERIFY(lists(platform::list_input_devices(), "default"));
    }

    // The application's end: the library is terminated once, but not under a stream that is
    // still open, and a late start-up initialisation no longer brings it back.
    void terminating_at_the_end() {
        platform::initialise_audio();
        Received received;
        const auto capture =
            platform::open_capture_stream("", dictation_format(), &Received::callback, &received);
        platform::terminate_audio();
        QVERIFY(platform::audio_is_initialised());
        QCOMPARE(Pa_StartStream(capture.stream), paNoError);
        QTRY_VERIFY_WITH_TIMEOUT(received.size() >= BLOCK_BYTES, 10000);
        Pa_StopStream(capture.stream);
        platform::close_capture_stream(capture.stream);

        platform::terminate_audio();
        QVERIFY(!platform::audio_is_initialised());
        platform::initialise_audio();
        QVERIFY(!platform::audio_is_initialised());
    }
};

QTEST_GUILESS_MAIN(AudioDevicesTest)
#include "test_audio_devices.moc"
