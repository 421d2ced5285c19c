// A failed dictation is tried again without speaking again: the core keeps the recording's audio
// and, on Retry, sends it through a new transcription connection, or sends the kept transcript
// to the generate endpoint again. Real capture from a speech file, a fake transcription service
// and a fake backend.

#include <QtTest>
#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "backend/api_request_handler.h"
#include "core/app_core.h"
#include "events/event_bus.h"
#include "fakes/fake_backend.h"
#include "fakes/fake_transcription_service.h"
#include "pipeline/llm_service.h"
#include "pipeline/recording_audio.h"
#include "platform/fake/fake_text_input.h"
#include "platform/text_input.h"
#include "support/alsa_capture.h"
#include "support/log_capture.h"
#include "support/raw_audio.h"
#include "support/test_pki.h"

using namespace velmora;
using namespace velmora::async;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

constexpr const char* HEARD = "testing one two three";

std::string generate_answer(const std::string& content, const std::string& display) {
    Json data = Json::object();
    data["content"] = content;
    data["display_content"] = display;
    Json body = Json::object();
    body["data"] = data.dump();
    return body.dump();
}

// Blocks published on the live audio topic: a Retry must not capture anything new.
struct Captured {
    int blocks = 0;
    Task<void> on_audio(events::Value) {
        ++blocks;
        co_return;
    }
};

}  // namespace

class RetryTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    std::unique_ptr<FakeBackend> _backend;
    std::unique_ptr<FakeTranscriptionService> _service;
    std::unique_ptr<platform::FakeTextInput> _input;
    std::vector<std::string> _gui;
    std::unique_ptr<core::AppCore> _core;
    Captured _captured;
    qsizetype _answered_bytes = -1;  // audio the service had when it sent its first final

    std::vector<std::string> take_gui() { return std::exchange(_gui, {}); }
    std::string gui_text() const {
        std::string all;
        for (const auto& e : _gui) all += e + "\n";
        return all;
    }
    bool gui_has(const std::string& e) const {
        return std::find(_gui.begin(), _gui.end(), e) != _gui.end();
    }

    // The texts sent to the generate endpoint, in order.
    QStringList generated_texts() const {
        QStringList out;
        for (const auto& r : _backend->requests("/generate")) {
            out << QString::fromStdString(Json::parse(r.body).at("text_to_process"));
        }
        return out;
    }

    // How the first connection ends.
    enum class FirstConnection {
        kept,              // answered like any other
        dropped,           // dropped after 8 blocks of audio
        lost_after_send,   // a final transcript after 8 blocks; dropped once it went to /generate
        lost_before_send,  // a final transcript after 8 blocks; dropped 2 blocks later
    };

    // The service answers the end of a Retry's stream with the final transcript and closes; the
    // first connection ends as `first` says.
    void script_service(FirstConnection first) {
        connect(_service.get(), &FakeTranscriptionService::received, this, [this, first] {
            auto* client = _service->client();
            if (client == nullptr || _service->client_gone) return;
            if (_service->connections == 1 && first != FirstConnection::kept) {
                const auto blocks = _service->binaries.size();
                if (first != FirstConnection::dropped && blocks == 8 && _answered_bytes < 0) {
                    _answered_bytes = 0;
                    for (const auto& b : _service->binaries) _answered_bytes += b.size();
                    _service->send(R"({"transcription": "first words", "isFinished": true})");
                }
                const bool drop =
                    first == FirstConnection::dropped
                        ? blocks >= 8
                        : (first == FirstConnection::lost_before_send
                               ? blocks >= 10
                               : _answered_bytes >= 0 && _backend->count("/generate") > 0);
                if (drop) {
                    client->abort();
                    return;
                }
            }
            if (!_service->texts.isEmpty() && _service->texts.last() == "END_STREAM") {
                // The Retry's stream holds the words; the first one's end brings nothing new.
                if (_service->connections > 1) {
                    _service->send(
                        QString(R"({"transcription": "%1", "isFinished": true})").arg(HEARD));
                }
                _service->close_normally();
            }
        });
    }

    // The one answer the scripted backend gives, listed once among the recent dictations.
    void expect_one_recent_dictation() {
        const auto& entries = _core->recent_dictations().entries();
        QCOMPARE(entries.size(), std::size_t{1});
        QCOMPARE(entries.front().typed, std::string("Testing 1, 2, 3."));
        QCOMPARE(entries.front().shown, std::string("Shown 1 2 3"));
        QCOMPARE(int(std::count(_gui.begin(), _gui.end(), "recent")), 1);
    }

    void start_services() {
        _core->set_api_handler_for_testing(&backend::ApiRequestHandler::get_instance());
        run_until_complete(_core->start_core_services());
        _core->event_bus_for_testing()->subscribe(
            events::AUDIO_TOPIC, events::bind_handler(&_captured, &Captured::on_audio, "captured"));
    }

  private slots:
    void initTestCase() {
        qputenv("VELMORA_EXTRA_CA_FILE", QByteArray::fromStdString(pki("trusted-ca.pem")));
        use_alsa_file_capture(_dir.path().toStdString(), VELMORA_TEST_SPEECH);
        _backend = std::make_unique<FakeBackend>(pki("trusted"));
        _backend->on("POST", "/refresh_id_token", 200,
                     R"({"id_token": "idt-retry", "expires_in": 3600})");
        backend::ApiRequestHandler::get_instance(_backend->url(), "rt-retry");
    }
    void init() {
        _backend->on("POST", "/generate", 200, generate_answer("Testing 1, 2, 3.", "Shown 1 2 3"));
        _backend->clear_requests();
        pipeline::clear_chat_history_for_testing();
        _input = std::make_unique<platform::FakeTextInput>();
        platform::set_text_input(_input.get());
        _service = std::make_unique<FakeTranscriptionService>(pki("trusted"));
        qputenv("VELMORA_TRANSCRIPTION_URL", _service->url().toUtf8());
        _gui.clear();
        _captured = {};
        _answered_bytes = -1;
        core::AppCoreCallbacks cb;
        cb.show_snackbar_callback = [this](const std::string& m) {
            _gui.push_back("snackbar:" + m);
        };
        cb.update_display_callback = [this](const std::string& t) {
            _gui.push_back("display:" + t);
        };
        cb.retry_available_callback = [this](bool on) {
            _gui.push_back(on ? "retry:on" : "retry:off");
        };
        cb.recent_dictations_changed_callback = [this] { _gui.push_back("recent"); };
        _core = std::make_unique<core::AppCore>(cb);
    }
    void cleanup() {
        run_until_complete(_core->stop_all_services());
        _core.reset();
        _service.reset();
        platform::set_text_input(nullptr);
    }

    void recording_audio_is_bounded_data() {
        QTest::addColumn<int>("limit_ms");
        QTest::addColumn<int>("chunks");  // of 100 ms each, numbered from 0
        QTest::addColumn<int>("first_kept");
        QTest::newRow("under the limit") << 1000 << 4 << 0;
        QTest::newRow("at the limit") << 1000 << 10 << 0;
        QTest::newRow("over the limit") << 1000 << 13 << 3;
        QTest::newRow("five minutes and a second") << 300000 << 3010 << 10;
    }
    void recording_audio_is_bounded() {
        QFETCH(int, limit_ms);
        QFETCH(int, chunks);
        QFETCH(int, first_kept);
        pipeline::RecordingAudio kept(limit_ms == 300000 ? pipeline::MAX_RECORDING_AUDIO
                                                         : std::chrono::milliseconds(limit_ms));
        for (int i = 0; i < chunks; ++i) kept.add(QByteArray(3200, char(i % 256)));
        kept.add(QByteArray());  // nothing captured: nothing kept
        QCOMPARE(int(kept.chunks().size()), chunks - first_kept);
        QCOMPARE(kept.chunks().front(), QByteArray(3200, char(first_kept % 256)));
        QCOMPARE(kept.chunks().back(), QByteArray(3200, char((chunks - 1) % 256)));
        QCOMPARE(kept.duration(), std::chrono::milliseconds((chunks - first_kept) * 100));
        QCOMPARE(kept.dropped(), std::chrono::milliseconds(first_kept * 100));
        kept.clear();
        QVERIFY(kept.empty());
        QCOMPARE(kept.duration(), 0ms);
    }

    // The audio from a position of the recording on, with the first chunks already dropped by
    // the limit (chunks of 100 ms, each filled with its number).
    void recording_audio_from_a_position_data() {
        QTest::addColumn<int>("position_ms");
        QTest::addColumn<QByteArray>("expected");
        const auto chunk = [](int n, int bytes = 3200) { return QByteArray(bytes, char(n)); };
        QTest::newRow("from the start") << 0 << chunk(3) + chunk(4) + chunk(5);
        QTest::newRow("inside the dropped part") << 150 << chunk(3) + chunk(4) + chunk(5);
        QTest::newRow("at a chunk's start") << 400 << chunk(4) + chunk(5);
        QTest::newRow("inside a chunk") << 450 << chunk(4, 1600) + chunk(5);
        QTest::newRow("at the end") << 600 << QByteArray();
        QTest::newRow("past the end") << 5000 << QByteArray();
    }
    void recording_audio_from_a_position() {
        QFETCH(int, position_ms);
        QFETCH(QByteArray, expected);
        pipeline::RecordingAudio kept(300ms);
        for (int i = 0; i < 6; ++i) kept.add(QByteArray(3200, char(i)));
        QByteArray got;
        for (const auto& c : kept.from(std::chrono::milliseconds(position_ms))) got += c;
        QCOMPARE(got, expected);
    }

    // The service drops the first connection mid-stream; Retry ends the recording and sends the
    // kept audio through a new connection, without capturing anything new, and the text is
    // inserted and shown.
    void retry_after_a_dropped_connection() {
        LogCapture log;
        script_service(FirstConnection::dropped);
        start_services();
        QVERIFY(run_until_complete(_core->toggle_mic()));
        QTRY_VERIFY_WITH_TIMEOUT(gui_has("retry:on"), 10000);
        QCOMPARE(_core->retry_kind(), core::RetryKind::Transcription);
        // The loss ends the recording by itself; the audio stays kept.
        QTRY_VERIFY_WITH_TIMEOUT(!_core->is_mic_publishing(), 5000);
        const auto first_received = _service->binaries.size();

        QVERIFY2(run_until_complete(_core->retry()), gui_text().c_str());
        QVERIFY(!_core->is_mic_publishing());
        QCOMPARE(_service->connections, 2);
        // The new connection carried the kept recording, from its first sample, and nothing
        // was captured after the recording ended.
        QByteArray resent;
        for (qsizetype i = first_received; i < _service->binaries.size(); ++i) {
            resent += _service->binaries[i];
        }
        const auto& kept = _core->recording_audio_for_testing();
        QByteArray kept_bytes;
        for (const auto& c : kept.chunks()) kept_bytes += c;
        QVERIFY(resent == kept_bytes);
        QVERIFY(resent.size() >= 8 * 3200);
        QVERIFY(resent.startsWith(read_bytes(VELMORA_TEST_SPEECH).left(8 * 3200)));
        QCOMPARE(_captured.blocks * 3200, int(kept_bytes.size()));
        QCOMPARE(_service->texts.last(), QString("END_STREAM"));

        QCOMPARE(generated_texts(), QStringList{HEARD});
        QCOMPARE(_input->pasted, std::vector<std::string>{"Testing 1, 2, 3."});
        QTRY_VERIFY(gui_has("display:Shown 1 2 3"));
        QVERIFY(gui_has("retry:off"));
        expect_one_recent_dictation();
        QCOMPARE(_core->retry_kind(), core::RetryKind::None);
        QVERIFY(!run_until_complete(_core->retry()));  // gone once used
        QCOMPARE(_service->connections, 2);
    }

    // The lost connection had already answered the first words. Once they went to /generate
    // they are done with: Retry transcribes only the audio after them (less the silence that
    // ended them), so nothing is typed twice, and when their own request failed it sends them
    // again ahead of the new transcript. Still waiting in the assistant's buffer when the
    // connection was lost, they go out at once with the end of the stream, like any last words.
    void retry_sends_only_what_was_not_answered_data() {
        QTest::addColumn<int>("first_connection");
        QTest::addColumn<int>("first_generate");  // the status of the first words' request
        QTest::addColumn<QStringList>("generated");
        QTest::addColumn<int>("typed");
        const int after = int(FirstConnection::lost_after_send);
        const int before = int(FirstConnection::lost_before_send);
        QTest::newRow("the first words were typed")
            << after << 200 << QStringList{"first words", HEARD} << 2;
        QTest::newRow("the first words' request failed")
            << after << 502 << QStringList{"first words", QString("first words ") + HEARD} << 1;
        QTest::newRow("the first words still buffered")
            << before << 200 << QStringList{"first words", HEARD} << 2;
    }
    void retry_sends_only_what_was_not_answered() {
        QFETCH(int, first_connection);
        QFETCH(int, first_generate);
        QFETCH(QStringList, generated);
        QFETCH(int, typed);
        if (first_generate != 200) _backend->on("POST", "/generate", first_generate, "{}");
        script_service(FirstConnection(first_connection));
        start_services();
        QVERIFY(run_until_complete(_core->toggle_mic()));
        // Offered by the loss, and once more by a failed request.
        const auto offers = [this] {
            return int(std::count(_gui.begin(), _gui.end(), "retry:on"));
        };
        QTRY_COMPARE_WITH_TIMEOUT(offers(), first_generate == 200 ? 1 : 2, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(int(generated_texts().size()), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(int(_input->pasted.size()), typed - 1, 10000);
        QCOMPARE(_core->retry_kind(), core::RetryKind::Transcription);
        const auto first_received = _service->binaries.size();

        _backend->on("POST", "/generate", 200, generate_answer("Testing 1, 2, 3.", "Shown 1 2 3"));
        QVERIFY2(run_until_complete(_core->retry()), gui_text().c_str());
        QByteArray resent;
        for (qsizetype i = first_received; i < _service->binaries.size(); ++i) {
            resent += _service->binaries[i];
        }
        QByteArray kept_bytes;
        for (const auto& c : _core->recording_audio_for_testing().chunks()) kept_bytes += c;
        QVERIFY(!resent.isEmpty());
        // The end of the recording, from a whole sample on, and none of what the service had
        // heard when it answered, beyond the 300 ms (9600 bytes) stepped back.
        QVERIFY(kept_bytes.endsWith(resent));
        QCOMPARE((kept_bytes.size() - resent.size()) % 2, 0);
        QVERIFY2(kept_bytes.size() - resent.size() >= _answered_bytes - 9600,
                 qPrintable(QString("resent %1 of %2 bytes; answered %3")
                                .arg(resent.size())
                                .arg(kept_bytes.size())
                                .arg(_answered_bytes)));
        QCOMPARE(generated_texts(), generated);
        QCOMPARE(int(_input->pasted.size()), typed);
        QCOMPARE(_core->retry_kind(), core::RetryKind::None);
    }

    // The generate request fails once; Retry sends the same transcript again, without new
    // audio and without a new transcription connection.
    void retry_after_a_failed_generate() {
        script_service(FirstConnection::kept);
        _backend->on("POST", "/generate", 502, R"({"error": "upstream"})");
        start_services();
        QVERIFY(run_until_complete(_core->toggle_mic()));
        QTRY_VERIFY_WITH_TIMEOUT(_service->binaries.size() >= 2, 10000);
        _service->send(QString(R"({"transcription": "%1", "isFinished": true})").arg(HEARD));
        QTRY_VERIFY_WITH_TIMEOUT(gui_has("retry:on"), 10000);
        QCOMPARE(_core->retry_kind(), core::RetryKind::Generation);
        // A failed request produced nothing to list.
        QVERIFY(_core->recent_dictations().entries().empty());
        QVERIFY(!gui_has("recent"));
        QVERIFY(run_until_complete(_core->toggle_mic()));  // the user ends the recording
        const int blocks = _captured.blocks;
        const auto connections = _service->connections;

        _backend->on("POST", "/generate", 200, generate_answer("Testing 1, 2, 3.", "Shown 1 2 3"));
        QVERIFY(run_until_complete(_core->retry()));
        QCOMPARE(generated_texts(), (QStringList{HEARD, HEARD}));
        QCOMPARE(_service->connections, connections);
        QCOMPARE(_captured.blocks, blocks);
        QCOMPARE(_input->pasted, std::vector<std::string>{"Testing 1, 2, 3."});
        QTRY_VERIFY(gui_has("display:Shown 1 2 3"));
        QCOMPARE(_core->retry_kind(), core::RetryKind::None);
        expect_one_recent_dictation();
    }

    // A Retry that fails again stays on offer with its reason shown; the next recording and the
    // end of the services (as at logout) withdraw it.
    void retry_failing_again_stays_until_the_next_recording() {
        script_service(FirstConnection::kept);
        _backend->on("POST", "/generate", 500, "{}");
        start_services();
        QVERIFY(run_until_complete(_core->toggle_mic()));
        QTRY_VERIFY_WITH_TIMEOUT(_service->binaries.size() >= 2, 10000);
        _service->send(QString(R"({"transcription": "%1", "isFinished": true})").arg(HEARD));
        QTRY_VERIFY_WITH_TIMEOUT(gui_has("retry:on"), 10000);
        take_gui();

        QVERIFY(!run_until_complete(_core->retry()));
        QCOMPARE(take_gui(),
                 std::vector<std::string>{"snackbar:Retry error: the request for the text failed"});
        QVERIFY(_core->recent_dictations().entries().empty());
        QCOMPARE(_core->retry_kind(), core::RetryKind::Generation);
        QVERIFY(!_core->recording_audio_for_testing().empty());

        QVERIFY(run_until_complete(_core->toggle_mic()));  // off
        QVERIFY(run_until_complete(_core->toggle_mic()));  // the next recording
        QCOMPARE(_core->retry_kind(), core::RetryKind::None);
        QVERIFY(gui_has("retry:off"));
        take_gui();
        QTRY_VERIFY_WITH_TIMEOUT(!_core->recording_audio_for_testing().empty(), 10000);

        run_until_complete(_core->stop_all_services());
        QVERIFY(_core->recording_audio_for_testing().empty());
    }
};

QTEST_GUILESS_MAIN(RetryTest)
#include "test_retry.moc"
