#pragma once

// PortAudio for the whole process: initialised once, early, on a worker, and kept until the
// application ends, so that switching dictation on only opens and starts a stream (initialising
// takes about half a second, during which nothing would be captured).
//
// Everything that initialises or terminates PortAudio, lists its devices, or opens and closes a
// capture stream goes through here, under one lock: PortAudio is not safe to enter from two
// threads at once, and it must never be terminated while one of its streams is open. Code that
// calls PortAudio by itself (the permission checks) holds AudioLibraryLock while it does.
//
// PortAudio's ALSA host knows only the devices present when it was initialised. A listing, and an
// opening whose device is not found, therefore initialise it again first, so that a device
// plugged in since appears; while a stream is open they use the devices known already.
//
// Failures are thrown as AudioLibraryError; nothing here logs.

#include <portaudio.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::platform {

// PortAudio refused; the text is portaudio_error_text()'s.
class AudioLibraryError : public std::runtime_error {
  public:
    explicit AudioLibraryError(PaError code);
    PaError code() const { return _code; }

  private:
    PaError _code;
};

// Holds the lock of every use of PortAudio for the life of the object.
class AudioLibraryLock {
  public:
    AudioLibraryLock();

  private:
    std::unique_lock<std::mutex> _lock;
};

// Initialises PortAudio for the rest of the process unless it is already; the first call takes
// as long as PortAudio probes the devices, so the application makes it on a worker. After
// terminate_audio() it does nothing. Throws AudioLibraryError.
void initialise_audio();

// The application's end: terminates PortAudio if it is initialised and no stream is open. Later
// initialise_audio() calls do nothing; opening a stream still initialises.
void terminate_audio();

bool audio_is_initialised();

// For code that holds the lock and calls PortAudio itself: initialises PortAudio again, so that
// it sees the devices present now, when the process has it initialised and no stream is open.
// True when it did. Throws AudioLibraryError when the new initialisation fails.
bool initialise_audio_again(const AudioLibraryLock& held);

// The names of the devices with at least one input channel, each once, in PortAudio's order.
// Initialises PortAudio again first unless a stream is open. Throws AudioLibraryError.
std::vector<std::string> list_input_devices();

// What a capture stream is opened with.
struct CaptureFormat {
    int channels = 1;
    PaSampleFormat sample_format = paInt16;
    double sample_rate = 16000;
    unsigned long frames_per_buffer = 1600;
};

struct OpenedCapture {
    PaStream* stream = nullptr;
    // The name of the device that was opened.
    std::string device;
    // Set when the device asked for is not there and the default input device was opened
    // instead; `present` then lists the input devices that are.
    bool fell_back = false;
    std::vector<std::string> present;
};

// Opens a callback capture stream, not started, on the input device called `device_name`, or on
// the default input device when the name is empty or no device of that name is present. A
// device that is not found, or whose opening fails, is looked for once more after PortAudio was
// initialised again (unless another stream is open). Initialises PortAudio if it is not. Throws
// AudioLibraryError when no stream could be opened.
OpenedCapture open_capture_stream(const std::string& device_name, const CaptureFormat& format,
                                  PaStreamCallback* callback, void* user_data);

// Closes a stream opened by open_capture_stream (an active one is aborted by PortAudio first).
// The stream is gone afterwards even when PortAudio reports an error, which is thrown.
void close_capture_stream(PaStream* stream);

}  // namespace velmora::platform
