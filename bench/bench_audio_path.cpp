// The audio path's cost on the GUI thread: one publish of a 100 ms chunk, the time from the
// PortAudio callback receiving a block to the subscriber's handler running, and the time from
// switching the microphone on to its first block, with real capture paced by a JACK dummy server
// (started and stopped here).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>

#include "events/event_bus.h"
#include "pipeline/microphone.h"
#include "platform/audio_devices.h"
#include "support/alsa_capture.h"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

struct Counter {
    int delivered = 0;
    async::Task<void> on_audio(events::Value) {
        ++delivered;
        co_return;
    }
};

void BM_PublishChunkOneSubscriber(benchmark::State& state) {
    events::AsyncEventBus bus;
    Counter c;
    bus.subscribe(events::AUDIO_TOPIC, events::bind_handler(&c, &Counter::on_audio, "on_audio"));
    const QByteArray chunk(3200, '\x01');
    for (auto _ : state) {
        const int before = c.delivered;
        bus.publish(events::AUDIO_TOPIC, chunk);
        while (c.delivered == before) QCoreApplication::processEvents();
    }
    async::run_until_complete(bus.shutdown());
}
BENCHMARK(BM_PublishChunkOneSubscriber);

constexpr std::size_t kMaxBlocks = 4096;
std::array<Clock::time_point, kMaxBlocks> captured_at;
std::atomic<std::size_t> captured{0};
void probe() {
    const auto i = captured.fetch_add(1, std::memory_order_relaxed);
    if (i < kMaxBlocks) captured_at[i] = Clock::now();
}

struct Timestamps {
    std::vector<Clock::time_point> handled;
    async::Task<void> on_audio(events::Value) {
        handled.push_back(Clock::now());
        co_return;
    }
};

double thread_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One iteration = `seconds` of JACK-paced capture. Reports the median and 90th percentile of
// callback-to-handler latency and the GUI thread's CPU share while recording.
void BM_CaptureToHandlerLatency(benchmark::State& state) {
    const auto seconds = state.range(0);
    for (auto _ : state) {
        events::AsyncEventBus bus;
        Timestamps t;
        bus.subscribe(events::AUDIO_TOPIC,
                      events::bind_handler(&t, &Timestamps::on_audio, "on_audio"));
        pipeline::MicrophonePublisher mic(bus);
        mic.set_capture_probe(&probe);
        captured = 0;
        async::run_until_complete(mic.start());
        const auto wall0 = Clock::now();
        const double cpu0 = thread_cpu_seconds();
        QEventLoop recording;
        QTimer::singleShot(std::chrono::seconds(seconds), &recording, &QEventLoop::quit);
        recording.exec();
        const double cpu = thread_cpu_seconds() - cpu0;
        const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
        async::run_until_complete(mic.stop());
        async::run_until_complete(bus.shutdown());

        const auto n = std::min({t.handled.size(), captured.load(), kMaxBlocks});
        std::vector<double> us;
        for (std::size_t i = 0; i < n; ++i) {
            us.push_back(
                std::chrono::duration<double, std::micro>(t.handled[i] - captured_at[i]).count());
        }
        std::sort(us.begin(), us.end());
        state.counters["blocks"] = double(n);
        state.counters["median_latency_us"] = us.empty() ? -1 : us[us.size() / 2];
        state.counters["p90_latency_us"] = us.empty() ? -1 : us[us.size() * 9 / 10];
        state.counters["gui_thread_cpu_percent"] = 100.0 * cpu / wall;
    }
}
BENCHMARK(BM_CaptureToHandlerLatency)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

// Switching the microphone on, as a click does: from the call of start() to the first block
// the capture callback receives, which is where the user's first word can begin. Also reported:
// how long start() itself held the loop's thread. PortAudio is initialised beforehand, as the
// application does once its window is on screen.
void BM_SwitchOnToFirstBlock(benchmark::State& state) {
    platform::initialise_audio();
    std::vector<double> returned_ms;
    std::vector<double> first_block_ms;
    for (auto _ : state) {
        events::AsyncEventBus bus;
        pipeline::MicrophonePublisher mic(bus);
        mic.set_capture_probe(&probe);
        captured = 0;
        const auto t0 = Clock::now();
        async::run_until_complete(mic.start());
        returned_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        while (captured.load() == 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        async::run_until_complete(mic.stop());
        async::run_until_complete(bus.shutdown());
        // Read once the stop has ended the audio thread, which wrote it.
        const auto first_block = captured_at[0] - t0;
        first_block_ms.push_back(std::chrono::duration<double, std::milli>(first_block).count());
        state.SetIterationTime(std::chrono::duration<double>(first_block).count());
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["first_block_median_ms"] = median(first_block_ms);
    state.counters["start_returned_median_ms"] = median(returned_ms);
}
BENCHMARK(BM_SwitchOnToFirstBlock)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const auto conf = dir.path().toStdString() + "/asound.conf";
    std::ofstream(conf) << alsa_file_capture_config(VELMORA_TEST_SPEECH);
    qputenv("ALSA_CONFIG_PATH", QByteArray::fromStdString(conf));
    qputenv("JACK_DEFAULT_SERVER", VELMORA_JACK_SERVER);
    qputenv("JACK_NO_START_SERVER", "1");
    const QStringList jack{"jack", "start", VELMORA_JACK_SERVER, VELMORA_TEST_STATE};
    if (QProcess::execute(VELMORA_TEST_ENV, jack) != 0) return 1;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    QProcess::execute(VELMORA_TEST_ENV, {"jack", "stop", VELMORA_JACK_SERVER, VELMORA_TEST_STATE});
    return 0;
}
