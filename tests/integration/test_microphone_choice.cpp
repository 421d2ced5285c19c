// This computer's microphone choice through the application core: a recording captures from the
// device the preferences name, and falls back to the system default, with one message to the
// user, when that device is not there. Real capture from two ALSA devices reading different files
// (paced by the `jack` fixture); what the fake transcription service receives shows which file
// was read.

#include <QtTest>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "async/async.h"
#include "backend/api_request_handler.h"
#include "config/local_preferences.h"
#include "core/app_core.h"
#include "fakes/fake_backend.h"
#include "fakes/fake_transcription_service.h"
#include "pipeline/recording_audio.h"
#include "platform/audio_devices.h"
#include "support/alsa_capture.h"
#include "support/log_capture.h"
#include "support/raw_audio.h"
#include "support/test_pki.h"

using namespace velmora;
using namespace velmora::async;
namespace fs = std::filesystem;

namespace {

constexpr qsizetype BLOCK_BYTES = 3200;

}  // namespace

class MicrophoneChoiceTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    std::string _conf;
    fs::path _speech_file;
    fs::path _tone_file;
    QByteArray _speech;
    QByteArray _tone;
    std::unique_ptr<FakeBackend> _backend;
    std::unique_ptr<FakeTranscriptionService> _service;
    std::vector<std::string> _snackbars;
    std::unique_ptr<core::AppCore> _core;

    // The default device reads speech, every named one the tone.
    void plug(const std::vector<std::string>& named) {
        std::vector<AlsaFileDevice> devices{{"default", _speech_file.string()}};
        for (const auto& name : named) devices.push_back({name, _tone_file.string()});
        write_alsa_config(_conf, alsa_file_devices_config(devices));
    }

    static void choose(const std::string& microphone) {
        auto preferences = config::LocalPreferencesStore::instance().get();
        preferences.microphone = microphone;
        config::LocalPreferencesStore::instance().set(preferences);
    }

  private slots:
    void initTestCase() {
        _speech = read_bytes(VELMORA_TEST_SPEECH);
        _tone = tone();
        QVERIFY(_speech.left(BLOCK_BYTES) != _tone.left(BLOCK_BYTES));
        const fs::path dir = _dir.path().toStdString();
        _speech_file = dir / "speech.raw";
        _tone_file = dir / "tone.raw";
        fs::copy_file(VELMORA_TEST_SPEECH, _speech_file);
        std::ofstream(_tone_file, std::ios::binary).write(_tone.data(), _tone.size());
        _conf = (dir / "asound.conf").string();
        qputenv("ALSA_CONFIG_PATH", QByteArray::fromStdString(_conf));

        qputenv("VELMORA_EXTRA_CA_FILE", QByteArray::fromStdString(pki("trusted-ca.pem")));
        _backend = std::make_unique<FakeBackend>(pki("trusted"));
        _backend->on("POST", "/refresh_id_token", 200,
                     R"({"id_token": "idt-mic", "expires_in": 3600})");
        backend::ApiRequestHandler::get_instance(_backend->url(), "rt-mic");
    }
    void init() {
        plug({"second_mic"});
        _service = std::make_unique<FakeTranscriptionService>(pki("trusted"));
        _service->close_after_end_stream = true;
        qputenv("VELMORA_TRANSCRIPTION_URL", _service->url().toUtf8());
        _snackbars.clear();
        core::AppCoreCallbacks callbacks;
        callbacks.show_snackbar_callback = [this](const std::string& m) {
            _snackbars.push_back(m);
        };
        _core = std::make_unique<core::AppCore>(std::move(callbacks));
        _core->set_api_handler_for_testing(&backend::ApiRequestHandler::get_instance());
        run_until_complete(_core->start_core_services());
    }
    void cleanup() {
        run_until_complete(_core->stop_all_services());
        _core.reset();
        _service.reset();
        choose("");
    }

    void a_recording_captures_from_the_chosen_microphone_data() {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<bool>("unplugged_after_listing");
        QTest::addColumn<bool>("tone");  // else the default device's speech
        QTest::addColumn<QString>("snackbar");
        const QString gone("The microphone \"%1\" is not available; using the system default.");
        QTest::newRow("system default") << "" << false << false << "";
        QTest::newRow("second device") << "second_mic" << false << true << "";
        QTest::newRow("never connected")
            << "usb_headset" << false << false << gone.arg("usb_headset");
        // The settings page listed it; it was unplugged before the recording started.
        QTest::newRow("unplugged since") << "second_mic" << true << false << gone.arg("second_mic");
    }
    void a_recording_captures_from_the_chosen_microphone() {
        QFETCH(QString, chosen);
        QFETCH(bool, unplugged_after_listing);
        QFETCH(bool, tone);
        QFETCH(QString, snackbar);
        LogCapture log;
        choose(chosen.toStdString());
        QVERIFY(platform::list_input_devices().size() >= 2);
        if (unplugged_after_listing) plug({});
        const auto saved = config::LocalPreferencesStore::instance().get();

        QVERIFY(run_until_complete(_core->toggle_mic()));
        QTRY_VERIFY_WITH_TIMEOUT(_service->binaries.size() >= 2, 10000);
        QVERIFY(_service->binaries[0] == (tone ? _tone : _speech).left(BLOCK_BYTES));
        QVERIFY(_service->binaries[1] == (tone ? _tone : _speech).mid(BLOCK_BYTES, BLOCK_BYTES));
        if (snackbar.isEmpty()) {
            QCOMPARE(_snackbars, std::vector<std::string>{});
        } else {
            QCOMPARE(_snackbars, std::vector<std::string>{snackbar.toStdString()});
            // Logged with what was there instead.
            const std::string text = log.text();
            const std::string head = "The chosen microphone \"" + chosen.toStdString() +
                                     "\" is not available (input devices present: ";
            const auto at = text.find(head);
            QVERIFY2(at != std::string::npos, text.c_str());
            const std::string present =
                text.substr(at + head.size(), text.find(')', at) - at - head.size());
            QVERIFY2(present.find("\"default\"") != std::string::npos, present.c_str());
            QVERIFY2(present.find("\"" + chosen.toStdString() + "\"") == std::string::npos,
                     present.c_str());
        }
        QVERIFY(run_until_complete(_core->toggle_mic()));

        // The choice stays for the next recording, in this run and on disk.
        QCOMPARE(config::LocalPreferencesStore::instance().get(), saved);
        config::LocalPreferencesStore::instance().reload();
        QCOMPARE(config::LocalPreferencesStore::instance().get(), saved);
    }

    // The choice is read at each switch-on: a device chosen or plugged in between two
    // recordings is used by the next one, without a restart. (What the core kept of each
    // recording shows the device; it starts empty with every recording.)
    void the_next_recording_follows_changes() {
        const auto first_chunk = [this]() -> QByteArray {
            const auto& chunks = _core->recording_audio_for_testing().chunks();
            return chunks.empty() ? QByteArray() : chunks.front();
        };
        choose("usb_headset");
        QVERIFY(run_until_complete(_core->toggle_mic()));
        QTRY_VERIFY_WITH_TIMEOUT(!first_chunk().isEmpty(), 10000);
        QVERIFY(first_chunk() == _speech.left(BLOCK_BYTES));
        QVERIFY(run_until_complete(_core->toggle_mic()));
        QCOMPARE(_snackbars.size(), std::size_t(1));

        plug({"second_mic", "usb_headset"});
        QVERIFY(run_until_complete(_core->toggle_mic()));
        QTRY_VERIFY_WITH_TIMEOUT(!first_chunk().isEmpty(), 10000);
        QVERIFY(first_chunk() == _tone.left(BLOCK_BYTES));
        QVERIFY(run_until_complete(_core->toggle_mic()));
        QCOMPARE(_snackbars.size(), std::size_t(1));

        choose("");
        QVERIFY(run_until_complete(_core->toggle_mic()));
        QTRY_VERIFY_WITH_TIMEOUT(!first_chunk().isEmpty(), 10000);
        QVERIFY(first_chunk() == _speech.left(BLOCK_BYTES));
        QCOMPARE(_snackbars.size(), std::size_t(1));
    }
};

QTEST_GUILESS_MAIN(MicrophoneChoiceTest)
#include "test_microphone_choice.moc"
