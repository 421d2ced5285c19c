#include "pipeline/microphone.h"

#include <portaudio.h>

#include <atomic>
#include <chrono>

#include "async/async.h"
#include "diagnostics/log_upload.h"
#include "events/event_bus.h"
#include "logging/log.h"
#include "pipeline/handoff_queue.h"
#include "platform/audio_devices.h"
#include "platform/portaudio_text.h"

namespace velmora::pipeline {
namespace {

using namespace std::chrono_literals;
using logging::exception_text;

constexpr auto QUEUE_WAIT = 1000ms;
constexpr auto STOP_WAIT = 2000ms;
constexpr auto ERROR_PAUSE = 100ms;

void check(PaError err, base::ThrowSite where = {}) {
    if (err < 0) throw DeviceError(platform::portaudio_error_text(err), where);
}

// Runs a call of the audio module, its failure as a DeviceError.
template <class Call>
auto device_call(Call call, base::ThrowSite where = {}) {
    try {
        return call();
    } catch (const platform::AudioLibraryError& e) {
        throw DeviceError(e.what(), where);
    }
}

std::string quoted_list(const std::vector<std::string>& names) {
    if (names.empty()) return "none";
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "\"" : ", \"") + name + "\"";
    return text;
}

}  // namespace

struct MicrophonePublisher::Impl {
    // What the audio callback and the publish task use; shared so that neither outlives it.
    struct Shared {
        events::AsyncEventBus* bus;
        std::string topic;
        logging::Logger log;
        HandoffQueue buff;
        std::atomic<bool> closed{false};
        std::atomic<CaptureProbe> probe{nullptr};
        // When the latest start was asked for (loop thread only).
        std::chrono::steady_clock::time_point switched_on;
    };

    static int _fill_buffer(const void* input, void* output, unsigned long frame_count,
                            const PaStreamCallbackTimeInfo* time_info,
                            PaStreamCallbackFlags status_flags, void* user_data);
    static async::Task<void> _publish_loop(std::shared_ptr<Shared> shared);
    void close_stream();

    std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
    int _rate;
    int _chunk;
    std::string _device;
    std::function<void(const std::string&)> _fallback_handler;
    PaStream* _audio_stream = nullptr;
    async::Task<void> _publish_task;
};

MicrophonePublisher::MicrophonePublisher(events::AsyncEventBus& event_bus, std::string audio_topic,
                                         int rate, int chunk)
    : _impl(std::make_unique<Impl>()) {
    _impl->_rate = rate;
    _impl->_chunk = chunk;
    _impl->_shared->bus = &event_bus;
    _impl->_shared->topic = std::move(audio_topic);
    _impl->_shared->log = logging::get_logger("MicrophonePublisher");
}

MicrophonePublisher::~MicrophonePublisher() {
    // Normally stop() ran already; this only makes sure no callback can outlive the object.
    _impl->_shared->closed = true;
    _impl->close_stream();
    if (_impl->_publish_task.valid() && !_impl->_publish_task.done()) _impl->_publish_task.cancel();
}

bool MicrophonePublisher::is_active() const {
    return _impl->_audio_stream != nullptr && Pa_IsStreamActive(_impl->_audio_stream) == 1;
}

void MicrophonePublisher::set_capture_probe(CaptureProbe probe) {
    _impl->_shared->probe.store(probe);
}

void MicrophonePublisher::set_device(std::string name) {
    _impl->_device = std::move(name);
}

void MicrophonePublisher::set_fallback_handler(
    std::function<void(const std::string& missing_device)> handler) {
    _impl->_fallback_handler = std::move(handler);
}

async::Task<void> MicrophonePublisher::start() {
    auto& d = *_impl;
    auto& log = d._shared->log;
    if (is_active()) {
        VLOG_WARNING(log, "Microphone stream already active.");
        co_return;
    }
    d._shared->buff.clear();
    d._shared->closed = false;
    d._shared->switched_on = std::chrono::steady_clock::now();

    // A failure to initialise PortAudio itself reaches the caller as it is. Normally the
    // application initialised it at its start, and this returns at once.
    device_call([] { platform::initialise_audio(); });

    std::exception_ptr failure;
    bool fell_back = false;
    try {
        platform::CaptureFormat format;
        format.channels = 1;
        format.sample_format = paInt16;
        format.sample_rate = d._rate;
        format.frames_per_buffer = static_cast<unsigned long>(d._chunk);
        const auto opened = device_call([&] {
            return platform::open_capture_stream(d._device, format, &Impl::_fill_buffer,
                                                 d._shared.get());
        });
        d._audio_stream = opened.stream;
        if (opened.fell_back) {
            fell_back = true;
            VLOG_WARNING(log,
                         "The chosen microphone \"{}\" is not available (input devices present: "
                         "{}); capturing from the system default, \"{}\", instead.",
                         d._device, quoted_list(opened.present), opened.device);
        } else if (!d._device.empty()) {
            VLOG_INFO(log, "Capturing from the chosen microphone \"{}\".", opened.device);
        }
        check(Pa_StartStream(opened.stream));
        VLOG_INFO(log, "Microphone stream opened successfully.");
        d._publish_task = async::spawn("MicPublisherLoop", Impl::_publish_loop(d._shared));
    } catch (const std::exception& e) {
        // Not reported here: the error goes on to the caller, which reports it with its trace.
        VLOG_WARNING(log, "Error opening audio stream: {}", e.what());
        failure = std::current_exception();
    }
    if (failure) {
        co_await stop();
        std::rethrow_exception(failure);
    }
    if (fell_back && d._fallback_handler) d._fallback_handler(d._device);
}

int MicrophonePublisher::Impl::_fill_buffer(const void* input, void* /*output*/,
                                            unsigned long frame_count,
                                            const PaStreamCallbackTimeInfo* /*time_info*/,
                                            PaStreamCallbackFlags /*status_flags*/,
                                            void* user_data) {
    auto* shared = static_cast<Shared*>(user_data);
    if (shared->closed.load(std::memory_order_acquire)) return paComplete;
    if (input != nullptr) {
        if (auto probe = shared->probe.load(std::memory_order_relaxed)) probe();
        shared->buff.put(QByteArray(static_cast<const char*>(input),
                                    static_cast<qsizetype>(frame_count * sizeof(int16_t))));
    }
    return paContinue;
}

async::Task<void> MicrophonePublisher::Impl::_publish_loop(std::shared_ptr<Shared> shared) {
    auto& log = shared->log;
    VLOG_INFO(log, "Starting audio publish loop...");
    bool first_block = true;
    try {
        while (!shared->closed) {
            bool failed = false;
            try {
                // NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
                auto entry =
                    co_await async::run_blocking([shared] { return shared->buff.get(QUEUE_WAIT); });
                // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
                if (!entry) continue;       // timed out: look at the flag again
                if (!*entry) break;         // the stop marker
                if (shared->closed) break;  // arrived while stopping: dropped
                if (first_block) {
                    first_block = false;
                    const auto waited = std::chrono::steady_clock::now() - shared->switched_on;
                    VLOG_INFO(
                        log,
                        "First audio block published {} ms after the microphone was switched on.",
                        std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
                }
                shared->bus->publish(shared->topic, std::move(**entry));
            } catch (const std::exception& e) {
                VREPORT_ERROR(log, "Error in publish loop: {}", e.what());
                failed = true;
            }
            if (failed) co_await async::sleep(ERROR_PAUSE);
        }
    } catch (const async::CancelledError&) {
        // Kept: a cancel ends the loop like the stop marker does, and the loop's end is logged.
    }
    VLOG_INFO(log, "Audio publish loop finished.");
}

void MicrophonePublisher::Impl::close_stream() {
    if (_audio_stream == nullptr) return;
    auto& log = _shared->log;
    try {
        // Stopped, not aborted, although a stop waits for the buffers under way: PortAudio's ALSA
        // back end aborts by cancelling its callback thread, wherever in the sound library that
        // thread is, which can leave the sound server with a client that no longer answers.
        if (Pa_IsStreamActive(_audio_stream) == 1) check(Pa_StopStream(_audio_stream));
    } catch (const std::exception& e) {
        VREPORT_ERROR(log, "Error stopping audio stream: {}", e.what());
    }
    try {
        platform::close_capture_stream(_audio_stream);
    } catch (const std::exception& e) {
        VREPORT_ERROR(log, "Error closing audio stream: {}", e.what());
    }
    _audio_stream = nullptr;
}

async::Task<void> MicrophonePublisher::stop() {
    auto& d = *_impl;
    auto& log = d._shared->log;
    if (d._shared->closed) {
        VLOG_INFO(log, "MicrophonePublisher already stopped or stopping.");
        co_return;
    }
    d._shared->closed = true;
    // PortAudio stays initialised for the next start; the application terminates it at its end.
    d.close_stream();
    // Only now: the stream has stopped, so no block can follow the marker.
    d._shared->buff.put(std::nullopt);

    if (d._publish_task.valid() && !d._publish_task.done()) {
        bool timed_out = false;
        try {
            co_await async::wait_for(d._publish_task, STOP_WAIT);
        } catch (const async::TimeoutError&) {
            timed_out = true;
        } catch (const async::CancelledError&) {
            // Kept: a loop cancelled before its first step is logged, not reported as a failure.
            VLOG_INFO(log, "Publish loop task was cancelled.");
        } catch (const std::exception& e) {
            VREPORT_ERROR(log, "Error waiting for publish loop task: {}", e.what());
        }
        if (timed_out) {
            VREPORT_ERROR_AT(log, spdlog::level::warn,
                             "Publish loop task did not finish in time, cancelling.");
            d._publish_task.cancel();
        }
    }
    d._publish_task = {};
    VLOG_INFO(log, "MicrophonePublisher stopped.");
}

}  // namespace velmora::pipeline
