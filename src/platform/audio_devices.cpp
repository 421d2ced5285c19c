#include "platform/audio_devices.h"

#include <algorithm>

#include "platform/portaudio_text.h"

namespace velmora::platform {
namespace {

struct AudioLibrary {
    std::mutex mutex;
    // Our own initialisation of PortAudio; the permission checks nest theirs inside the lock.
    bool initialised = false;
    bool ended = false;
    int open_streams = 0;
};

// Never destroyed: a worker may still be inside PortAudio when the process ends.
AudioLibrary& library() {
    static auto* instance = new AudioLibrary();
    return *instance;
}

void check(PaError err) {
    if (err < 0) throw AudioLibraryError(err);
}

// The functions below run with the lock held.

void initialise(AudioLibrary& lib) {
    if (lib.initialised) return;
    check(Pa_Initialize());
    lib.initialised = true;
}

// Only with no stream open: PortAudio closes every open stream when it terminates.
void initialise_again(AudioLibrary& lib) {
    if (lib.initialised) {
        lib.initialised = false;
        // Whatever the end of the old session reports, the new one decides.
        Pa_Terminate();
    }
    initialise(lib);
}

std::vector<std::string> input_device_names() {
    std::vector<std::string> names;
    const PaDeviceIndex count = Pa_GetDeviceCount();
    check(count);
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info == nullptr || info->maxInputChannels < 1 || info->name == nullptr) continue;
        // The same name under two host APIs is one choice: a choice is kept by name.
        if (std::find(names.begin(), names.end(), info->name) == names.end()) {
            names.emplace_back(info->name);
        }
    }
    return names;
}

PaDeviceIndex find_input_device(const std::string& name) {
    const PaDeviceIndex count = Pa_GetDeviceCount();
    check(count);
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info != nullptr && info->maxInputChannels > 0 && info->name != nullptr &&
            name == info->name) {
            return i;
        }
    }
    return paNoDevice;
}

// The device `name` stands for now: the default input device for an empty name.
PaDeviceIndex resolve(const std::string& name) {
    return name.empty() ? Pa_GetDefaultInputDevice() : find_input_device(name);
}

// The parameters Pa_OpenDefaultStream would choose for that device: the high default latency,
// because a capture that works matters more here than the lowest delay.
PaError open_on(PaDeviceIndex device, const CaptureFormat& format, PaStreamCallback* callback,
                void* user_data, PaStream** stream) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (info == nullptr) return paInvalidDevice;
    PaStreamParameters input{};
    input.device = device;
    input.channelCount = format.channels;
    input.sampleFormat = format.sample_format;
    input.suggestedLatency = info->defaultHighInputLatency;
    input.hostApiSpecificStreamInfo = nullptr;
    return Pa_OpenStream(stream, &input, nullptr, format.sample_rate, format.frames_per_buffer,
                         paNoFlag, callback, user_data);
}

}  // namespace

AudioLibraryError::AudioLibraryError(PaError code)
    : std::runtime_error(portaudio_error_text(code)), _code(code) {}

AudioLibraryLock::AudioLibraryLock() : _lock(library().mutex) {}

void initialise_audio() {
    auto& lib = library();
    const std::lock_guard lock(lib.mutex);
    if (lib.ended) return;
    initialise(lib);
}

void terminate_audio() {
    auto& lib = library();
    const std::lock_guard lock(lib.mutex);
    lib.ended = true;
    // Terminating would close a stream under its owner; the process's end releases it instead.
    if (!lib.initialised || lib.open_streams > 0) return;
    lib.initialised = false;
    check(Pa_Terminate());
}

bool audio_is_initialised() {
    auto& lib = library();
    const std::lock_guard lock(lib.mutex);
    return lib.initialised;
}

bool initialise_audio_again(const AudioLibraryLock& /*held*/) {
    auto& lib = library();
    if (!lib.initialised || lib.open_streams > 0) return false;
    initialise_again(lib);
    return true;
}

std::vector<std::string> list_input_devices() {
    auto& lib = library();
    const std::lock_guard lock(lib.mutex);
    if (lib.open_streams == 0) {
        initialise_again(lib);
    } else {
        initialise(lib);
    }
    return input_device_names();
}

OpenedCapture open_capture_stream(const std::string& device_name, const CaptureFormat& format,
                                  PaStreamCallback* callback, void* user_data) {
    auto& lib = library();
    const std::lock_guard lock(lib.mutex);
    initialise(lib);

    OpenedCapture opened;
    PaDeviceIndex device = resolve(device_name);
    PaError err = paNoError;
    if (device != paNoDevice) {
        err = open_on(device, format, callback, user_data, &opened.stream);
        if (err == paNoError) {
            opened.device = Pa_GetDeviceInfo(device)->name;
            ++lib.open_streams;
            return opened;
        }
    }
    // Not there, or gone since PortAudio listed it: a fresh look, if no stream forbids it.
    if (lib.open_streams == 0) {
        initialise_again(lib);
        device = resolve(device_name);
    } else if (device != paNoDevice) {
        throw AudioLibraryError(err);
    }
    if (device == paNoDevice && !device_name.empty()) {
        opened.fell_back = true;
        opened.present = input_device_names();
        device = Pa_GetDefaultInputDevice();
    }
    // What Pa_OpenDefaultStream answers when there is no default input device.
    if (device == paNoDevice) throw AudioLibraryError(paDeviceUnavailable);
    check(open_on(device, format, callback, user_data, &opened.stream));
    opened.device = Pa_GetDeviceInfo(device)->name;
    ++lib.open_streams;
    return opened;
}

void close_capture_stream(PaStream* stream) {
    auto& lib = library();
    const std::lock_guard lock(lib.mutex);
    --lib.open_streams;
    check(Pa_CloseStream(stream));
}

}  // namespace velmora::platform
