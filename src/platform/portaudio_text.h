#pragma once

// PortAudio's own text for an error, with its code, e.g. "Invalid input device (PortAudio error
// -9996)"; for a host error the host's text follows. The one form every capture message uses.

#include <portaudio.h>

#include <string>

namespace velmora::platform {

std::string portaudio_error_text(PaError err);

}  // namespace velmora::platform
