// Nothing a person says is lost and nothing crashes: the recording toggled quickly from any
// source, and a stop right after the last words. The real core against the real local cloud,
// with speech captured in real time from a file.

#include <QtTest>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "async/async.h"
#include "backend/api_request_handler.h"
#include "backend/settings_handler.h"
#include "core/app_core.h"
#include "localcloud/local_cloud_process.h"
#include "pipeline/recording_audio.h"
#include "pipeline/transcription_client.h"
#include "platform/fake/fake_text_input.h"
#include "platform/text_input.h"
#include "support/alsa_capture.h"
#include "support/log_capture.h"

using namespace velmora;
using namespace velmora::async;
using namespace std::chrono_literals;

namespace {

// What the core told the window, in order.
struct WindowRecorder {
    std::vector<std::string> events;

    core::AppCoreCallbacks callbacks() {
        core::AppCoreCallbacks cb;
        cb.update_status_callback = [this](const std::string& m, std::optional<std::string> c) {
            events.push_back("status:" + m + ":" + c.value_or(""));
        };
        cb.update_mic_button_callback = [this](bool on, const std::string& tip,
                                               std::optional<std::string> colour) {
            events.push_back(std::string("button:") + (on ? "on" : "off") + ":" + tip + ":" +
                             colour.value_or(""));
        };
        cb.show_snackbar_callback = [this](const std::string& m) {
            events.push_back("snackbar:" + m);
        };
        cb.schedule_coro_callback = [](std::function<void()> fn) {
            QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn),
                                      Qt::QueuedConnection);
        };
        cb.update_display_callback = [this](const std::string& t) {
            events.push_back("display:" + t);
        };
        return cb;
    }
    std::vector<std::string> starting_with(const std::string& prefix) const {
        std::vector<std::string> out;
        std::copy_if(events.begin(), events.end(), std::back_inserter(out),
                     [&](const std::string& e) { return e.starts_with(prefix); });
        return out;
    }
};

const std::string BUTTON_ON = "button:on:Stop Recording:red";
const std::string BUTTON_OFF = "button:off:Start Recording:black_opacity_50";

std::chrono::milliseconds speech_file_duration() {
    return pipeline::audio_duration(
        static_cast<std::int64_t>(std::filesystem::file_size(VELMORA_TEST_SPEECH)));
}

}  // namespace

class LostWordsTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    std::unique_ptr<localcloud_test::LocalCloud> _cloud;
    std::unique_ptr<WindowRecorder> _window;
    std::unique_ptr<core::AppCore> _core;
    // The focused application the answers are typed into.
    platform::FakeTextInput _typing;

  private slots:
    void initTestCase() {
        use_alsa_file_capture(_dir.path().toStdString(), VELMORA_TEST_SPEECH);
        platform::set_text_input(&_typing);
        _cloud = std::make_unique<localcloud_test::LocalCloud>(_dir.path() + "/cloud");
        QVERIFY2(_cloud->wait_ready(), qPrintable(_cloud->log()));
        for (const auto& [name, value] : _cloud->env) {
            qputenv(name.c_str(), QByteArray::fromStdString(value));
        }
        const std::string token = localcloud_test::sign_in(*_cloud, "ada");
        QVERIFY(!token.empty());
        auto& api =
            backend::ApiRequestHandler::get_instance(_cloud->env["CLOUD_FUNCTION_URL"], token);
        // Direct mode: the service transcribes without waiting for the wake word.
        auto& settings = backend::SettingsHandler::get_instance();
        settings.initialize(&api);
        settings.update_setting(backend::ACTIVATION_MODE_KEY, "direct_mic");
    }
    void cleanupTestCase() { platform::set_text_input(nullptr); }
    void init() {
        _window = std::make_unique<WindowRecorder>();
        _core = std::make_unique<core::AppCore>(_window->callbacks());
        _core->set_api_handler_for_testing(&backend::ApiRequestHandler::get_instance());
        run_until_complete(_core->start_core_services());
    }
    void cleanup() {
        run_until_complete(_core->stop_all_services());
        _core.reset();
        _window.reset();
    }

    // Presses in quick succession, from the button, the circle or the shortcut (each ends in
    // the core's toggle): one toggle runs at a time, a press meanwhile is the latest wish, and
    // the end state is what the presses add up to, with the button showing it.
    void toggle_sequences_end_consistent_data() {
        QTest::addColumn<int>("presses");
        QTest::addColumn<int>("gap_ms");
        for (const int presses : {2, 3, 7}) {
            for (const int gap : {0, 50, 150, 400}) {
                QTest::addRow("%d presses %d ms apart", presses, gap) << presses << gap;
            }
        }
    }
    void toggle_sequences_end_consistent() {
        QFETCH(int, presses);
        QFETCH(int, gap_ms);
        LogCapture log;
        std::vector<async::Task<bool>> toggles;
        for (int i = 0; i < presses; ++i) {
            if (i > 0) QTest::qWait(gap_ms);
            toggles.push_back(_core->toggle_mic());
        }
        for (const auto& toggle : toggles) run_until_complete(toggle);
        QTRY_VERIFY_WITH_TIMEOUT(!_core->is_toggle_under_way(), 30000);

        const bool on = presses % 2 == 1;
        QCOMPARE(_core->is_mic_publishing(), on);
        const auto* client = _core->transcription_client_for_testing();
        QCOMPARE(client != nullptr, on);
        if (on) QVERIFY(client->is_connected());
        const auto buttons = _window->starting_with("button:");
        QVERIFY(!buttons.empty());
        QCOMPARE(buttons.back(), on ? BUTTON_ON : BUTTON_OFF);
        // Every recording that was started was ended, but the one still on: one client at most.
        const auto started =
            static_cast<std::size_t>(std::count(buttons.begin(), buttons.end(), BUTTON_ON));
        QCOMPARE(log.count(" - WebSocketTranscriptionClient stopped."), started - (on ? 1 : 0));
        QCOMPARE(_window->starting_with("snackbar:"), std::vector<std::string>{});
    }

    // Hold to talk, let go right after the last word: the service's last transcript comes after
    // the end of the audio; it is still generated and shown, without a further pause.
    void stop_right_after_speaking_keeps_the_last_words() {
        LogCapture log;
        const auto typed_before = _typing.pasted.size();
        QVERIFY(run_until_complete(_core->toggle_mic()));
        // The file ends in half a second of silence: stop as the speech ends, long before the
        // recogniser's own end of the utterance.
        const auto speech_end = speech_file_duration() - 500ms;
        QTRY_VERIFY_WITH_TIMEOUT(_core->recording_audio_for_testing().duration() >= speech_end,
                                 20000);
        QVERIFY(log.count(" - Final Transcript: ") == 0);
        QVERIFY(run_until_complete(_core->toggle_mic()));
        QTRY_VERIFY_WITH_TIMEOUT(!_window->starting_with("display:").empty(), 20000);
        QCOMPARE(log.count(" - Final Transcript: "), 1);
        QCOMPARE(_core->recent_dictations().entries().size(), std::size_t{1});
        QCOMPARE(_typing.pasted.size(), typed_before + 1);
        QCOMPARE(_typing.pasted.back(), _core->recent_dictations().entries().front().typed);
    }

    // The cloud dies mid-dictation (SIGKILL): the recording ends at once and says why; when the
    // cloud is back, Retry transcribes all of the recording the service had not answered, far
    // beyond the allowance for audio said while a connection opens. The speech: a sentence
    // (answered before the loss), a long pause, and a last sentence said just before it.
    void lost_connection_ends_the_recording_and_retry_sends_all_of_it() {
        const std::string speech = localcloud_test::read_file(VELMORA_TEST_SPEECH);
        const std::string recording_file = _dir.path().toStdString() + "/long_recording.raw";
        const auto pause = pipeline::MAX_KEPT_AUDIO;
        std::ofstream(recording_file, std::ios::binary)
            << speech << std::string(static_cast<std::size_t>(pipeline::audio_bytes(pause)), '\0')
            << speech;
        write_alsa_config(_dir.path().toStdString() + "/asound.conf",
                          alsa_file_capture_config(recording_file));
        const auto restore_capture = qScopeGuard([this] {
            write_alsa_config(_dir.path().toStdString() + "/asound.conf",
                              alsa_file_capture_config(VELMORA_TEST_SPEECH));
        });
        LogCapture log;
        QVERIFY(run_until_complete(_core->toggle_mic()));
        const auto last_word = 2 * speech_file_duration() + pause - 500ms;
        QTRY_VERIFY_WITH_TIMEOUT(_core->recording_audio_for_testing().duration() >= last_word,
                                 60000);
        const int https = _cloud->https_port;
        const int wss = _cloud->wss_port;
        _cloud->process().kill();
        QVERIFY(_cloud->process().waitForFinished(10000));

        QTRY_VERIFY_WITH_TIMEOUT(!_core->is_mic_publishing(), 5000);
        QCOMPARE(_window->starting_with("button:").back(), BUTTON_OFF);
        const auto snackbars = _window->starting_with("snackbar:");
        QCOMPARE(snackbars.size(), std::size_t{1});
        QVERIFY(snackbars.front().find("Connection to the transcription service lost") !=
                std::string::npos);
        QCOMPARE(_core->retry_kind(), core::RetryKind::Transcription);
        const auto shown_before = _window->starting_with("display:").size();

        // The same cloud again, on the same addresses.
        _cloud = std::make_unique<localcloud_test::LocalCloud>(
            _dir.path() + "/cloud", QStringList{"--ports", QString("%1,%2").arg(https).arg(wss)});
        QVERIFY2(_cloud->wait_ready(), qPrintable(_cloud->log()));
        QVERIFY(run_until_complete(_core->retry()));
        const auto text = log.text();
        const std::string retried = " - Retrying the transcription of ";
        const auto at = text.find(retried);
        QVERIFY(at != std::string::npos);
        const auto resent = std::chrono::milliseconds(std::stoll(text.substr(at + retried.size())));
        QVERIFY(resent > pause);
        QVERIFY(text.find("audio kept while connecting (limit") == std::string::npos);
        QVERIFY(text.find("dropping the oldest") == std::string::npos);
        QTRY_VERIFY_WITH_TIMEOUT(_window->starting_with("display:").size() > shown_before, 20000);
    }
};

QTEST_GUILESS_MAIN(LostWordsTest)
#include "test_lost_words.moc"
