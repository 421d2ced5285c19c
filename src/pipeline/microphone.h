#pragma once

// Captures the default input device with PortAudio and publishes 100 ms chunks of 16 kHz mono
// 16-bit PCM on the event bus.

#include <memory>
#include <string>

#include "async/task.h"
#include "base/error.h"
#include "events/topics.h"

namespace velmora::events {
class AsyncEventBus;
}  // namespace velmora::events

namespace velmora::pipeline {

inline constexpr int RATE = 16000;
inline constexpr int CHUNK = RATE / 10;
using events::ACTIVATION_TOPIC;
using events::AUDIO_TOPIC;
using events::TRANSCRIPT_TOPIC;

// The audio device could not be opened or driven; the text is PortAudio's.
class DeviceError : public base::Error {
  public:
    using base::Error::Error;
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
    void set_capture_probe(CaptureProbe probe);

  private:
    // The PortAudio stream and the state its callback shares; kept out of this header so that
    // its users need neither PortAudio nor the log.
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace velmora::pipeline
