#pragma once

// Captures the default input device with PortAudio and publishes 100 ms chunks of 16 kHz mono
// 16-bit PCM on the event bus.

#include <portaudio.h>

#include <atomic>
#include <memory>
#include <string>

#include "async/async.h"
#include "diagnostics/log.h"
#include "events/event_bus.h"
#include "pipeline/handoff_queue.h"

namespace velmora::pipeline {

inline constexpr int RATE = 16000;
inline constexpr int CHUNK = RATE / 10;
using events::ACTIVATION_TOPIC;
using events::AUDIO_TOPIC;
using events::TRANSCRIPT_TOPIC;

// The audio device could not be opened or driven; the text is PortAudio's.
class DeviceError : public diagnostics::Error {
  public:
    using diagnostics::Error::Error;
};

class MicrophonePublisher {
  public:
    using CaptureProbe = void (*)();
    MicrophonePublisher(events::AsyncEventBus& event_bus, std::string audio_topic = AUDIO_TOPIC,
                        int rate = RATE, int chunk = CHUNK);
    MicrophonePublisher(const MicrophonePublisher&) = delete;
    MicrophonePublisher& operator=(const MicrophonePublisher&) = delete;
    virtual ~MicrophonePublisher();

    // Opens the default input device and starts publishing; throws DeviceError when the stream
    // cannot be opened (everything opened so far is released first); reporting it is the
    // caller's.
    virtual async::Task<void> start();
    // Stops capture and waits at most 2 s for the publish task; never throws.
    virtual async::Task<void> stop();

    bool is_active() const;

    // Measurement hook for the audio-path benchmark: called on the audio thread with every block
    // just before it is queued. Costs one atomic load per block when unset.
    void set_capture_probe(CaptureProbe probe) { _shared->probe.store(probe); }

  private:
    // What the audio callback and the publish task use; shared so that neither outlives it.
    struct Shared {
        events::AsyncEventBus* bus;
        std::string topic;
        diagnostics::Logger log;
        HandoffQueue buff;
        std::atomic<bool> closed{false};
        std::atomic<CaptureProbe> probe{nullptr};
    };

    static int _fill_buffer(const void* input, void* output, unsigned long frame_count,
                            const PaStreamCallbackTimeInfo* time_info,
                            PaStreamCallbackFlags status_flags, void* user_data);
    static async::Task<void> _publish_loop(std::shared_ptr<Shared> shared);
    void close_stream();

    std::shared_ptr<Shared> _shared;
    int _rate;
    int _chunk;
    bool _audio_interface = false;
    PaStream* _audio_stream = nullptr;
    async::Task<void> _publish_task;
};

}  // namespace velmora::pipeline
