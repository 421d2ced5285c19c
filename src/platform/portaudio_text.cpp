#include "platform/portaudio_text.h"

namespace velmora::platform {

std::string portaudio_error_text(PaError err) {
    std::string text =
        std::string(Pa_GetErrorText(err)) + " (PortAudio error " + std::to_string(err) + ")";
    if (err == paUnanticipatedHostError) {
        if (const auto* info = Pa_GetLastHostErrorInfo(); info != nullptr && info->errorText) {
            text += std::string(": ") + info->errorText;
        }
    }
    return text;
}

}  // namespace velmora::platform
