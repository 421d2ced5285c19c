#include "pipeline/microphone.h"

#include <portaudio.h>

#include <atomic>

#include "async/async.h"
#include "diagnostics/log_upload.h"
#include "events/event_bus.h"
#include "logging/log.h"
#include "pipeline/handoff_queue.h"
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
    };

    static int _fill_buffer(const void* input, void* output, unsigned long frame_count,
                            const PaStreamCallbackTimeInfo* time_info,
                            PaStreamCallbackFlags status_flags, void* user_data);
    static async::Task<void> _publish_loop(std::shared_ptr<Shared> shared);
    void close_stream();

    std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
    int _rate;
    int _chunk;
    bool _audio_interface = false;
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
    if (_impl->_audio_interface) Pa_Terminate();
    if (_impl->_publish_task.valid() && !_impl->_publish_task.done()) _impl->_publish_task.cancel();
}

bool MicrophonePublisher::is_active() const {
    return _impl->_audio_stream != nullptr && Pa_IsStreamActive(_impl->_audio_stream) == 1;
}

void MicrophonePublisher::set_capture_probe(CaptureProbe probe) {
    _impl->_shared->probe.store(probe);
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

    // A failure to initialise PortAudio itself reaches the caller as it is.
    check(Pa_Initialize());
    d._audio_interface = true;

    std::exception_ptr failure;
    try {
        PaStream* stream = nullptr;
        check(Pa_OpenDefaultStream(&stream, 1, 0, paInt16, d._rate, d._chunk, &Impl::_fill_buffer,
                                   d._shared.get()));
        d._audio_stream = stream;
        check(Pa_StartStream(stream));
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
        check(Pa_CloseStream(_audio_stream));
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
    d.close_stream();
    if (d._audio_interface) {
        try {
            check(Pa_Terminate());
        } catch (const std::exception& e) {
            VREPORT_ERROR(log, "Error terminating PortAudio: {}", e.what());
        }
        d._audio_interface = false;
    }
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
