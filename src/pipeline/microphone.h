#pragma once

// Captures the chosen input device (or the system default) with PortAudio and publishes 100 ms
// chunks of 16 kHz mono 16-bit PCM on the event bus. PortAudio itself stays initialised between
// recordings (platform/audio_devices.h), so a start only opens and starts the stream.

#include <functional>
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

    // Opens the chosen input device and starts publishing; throws DeviceError when the stream
    // cannot be opened (everything opened so far is released first); reporting it is the
    // caller's. A chosen device that is not present is replaced by the system default, and the
    // fallback handler is told.
    virtual async::Task<void> start();
    // Stops capture and waits at most 2 s for the publish task; never throws.
    virtual async::Task<void> stop();

    bool is_active() const;

    // The input device the next start opens, by the name PortAudio gives it; empty for the
    // system default.
    void set_device(std::string name);
    // Called on the loop's thread when a start opened the system default because the chosen
    // device (its one argument) is not present.
    void set_fallback_handler(std::function<void(const std::string& missing_device)> handler);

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
