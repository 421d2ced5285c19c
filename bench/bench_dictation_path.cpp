// The dictation hot path: from the last final transcript arriving on the bus to the paste chord
// being sent (the assistant request service with an instantly answering fake backend and a fake
// clipboard), reported beyond the fixed waits (1.0 s silence, 0.2 s copy check); and the cost of
// forwarding one audio chunk from the bus to the transcription socket.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdlib>

#include "backend/api_request_handler.h"
#include "backend/settings_handler.h"
#include "config/identifiers.h"
#include "events/event_bus.h"
#include "fakes/fake_backend.h"
#include "fakes/fake_transcription_service.h"
#include "pipeline/llm_service.h"
#include "pipeline/transcription_client.h"
#include "platform/fake/fake_text_input.h"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto SILENCE = std::chrono::milliseconds(1000);
constexpr auto COPY_WAIT = std::chrono::milliseconds(200);

// A fake clipboard that notes when the paste chord is sent.
struct TimedTextInput : platform::FakeTextInput {
    Clock::time_point pasted_at{};
    void send_shortcut(char letter) override {
        platform::FakeTextInput::send_shortcut(letter);
        if (letter == 'v') pasted_at = Clock::now();
    }
};

FakeBackend& backend() {
    static FakeBackend* b = [] {
        auto* fake = new FakeBackend();  // plain HTTP on loopback: no TLS cost in the figure
        fake->on("POST", "/refresh_id_token", 200,
                 R"({"id_token": "idt-bench", "expires_in": 3600})");
        fake->on(
            "POST", "/generate", 200,
            R"j({"data": "{\"content\": \"Hello there.\", \"display_content\": \"Hello\"}", "new_messages": "W10="})j");
        backend::ApiRequestHandler::get_instance(fake->url(), "rt-bench");
        return fake;
    }();
    return *b;
}

void BM_TranscriptToPasteChord(benchmark::State& state) {
    backend();
    TimedTextInput input;
    platform::set_text_input(&input);
    events::AsyncEventBus bus;
    pipeline::DisplayQueue queue;
    pipeline::LLMService llm(
        bus, events::TRANSCRIPT_TOPIC, queue, backend::ApiRequestHandler::get_instance(),
        backend::SettingsHandler::get_instance(), [] { return std::string("session-bench"); });
    async::run_until_complete(llm.start());
    std::vector<double> beyond_ms;
    for (auto _ : state) {
        input.pasted_at = {};
        const auto sent = Clock::now();
        bus.publish(events::TRANSCRIPT_TOPIC, std::string("hello there"));
        while (input.pasted_at == Clock::time_point{}) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        const auto total = input.pasted_at - sent;
        const double extra =
            std::chrono::duration<double, std::milli>(total - SILENCE - COPY_WAIT).count();
        beyond_ms.push_back(extra);
        state.SetIterationTime(std::chrono::duration<double>(total).count());
    }
    std::sort(beyond_ms.begin(), beyond_ms.end());
    state.counters["median_beyond_waits_ms"] = beyond_ms[beyond_ms.size() / 2];
    state.counters["max_beyond_waits_ms"] = beyond_ms.back();
    async::run_until_complete(llm.stop());
    async::run_until_complete(bus.shutdown());
    platform::set_text_input(nullptr);
}
BENCHMARK(BM_TranscriptToPasteChord)
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

// Chunks published on the bus until the service has received them all, per chunk.
void BM_ForwardAudioChunk(benchmark::State& state) {
    backend();
    const auto pki = qEnvironmentVariable("VELMORA_TEST_PKI_DIR");
    FakeTranscriptionService service(pki + "/trusted");
    events::AsyncEventBus bus;
    auto client = pipeline::WebSocketTranscriptionClient::create(
        bus, backend::ApiRequestHandler::get_instance(), backend::SettingsHandler::get_instance(),
        service.url().toStdString(), events::AUDIO_TOPIC, events::TRANSCRIPT_TOPIC,
        "session-bench");
    async::run_until_complete(client->start());
    const QByteArray chunk(3200, '\x11');
    constexpr int kBatch = 200;
    for (auto _ : state) {
        const auto before = service.binaries.size();
        for (int i = 0; i < kBatch; ++i) bus.publish(events::AUDIO_TOPIC, chunk);
        while (service.binaries.size() < before + kBatch) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    async::run_until_complete(client->stop());
    async::run_until_complete(bus.shutdown());
}
BENCHMARK(BM_ForwardAudioChunk)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("VELMORA_TEST_PKI_DIR")) {
        qputenv("VELMORA_TEST_PKI_DIR", VELMORA_TEST_PKI_DIR);
    }
    qputenv("VELMORA_EXTRA_CA_FILE", QByteArray(VELMORA_TEST_PKI_DIR) + "/trusted-ca.pem");
    qputenv("VELMORA_LOG_UPLOAD_URL", "http://127.0.0.1:9");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
