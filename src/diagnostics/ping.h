#pragma once

// Connectivity check of the transcription service, run once the main window is up.

#include <chrono>

#include "async/task.h"

namespace velmora::diagnostics {

inline constexpr std::chrono::milliseconds PING_OPEN_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds PING_CLOSE_TIMEOUT{5000};

// Opens a WebSocket connection to transcription_url() (no headers of its own, nothing sent),
// closes it at once and returns true. On failure logs one error line saying why and returns
// false; never throws (cancelling the task still ends it with the cancellation). Runs on the
// loop thread. The limits are parameters so tests need not wait the real five seconds.
velmora::async::Task<bool> ping_websocket_server(
    std::chrono::milliseconds open_timeout = PING_OPEN_TIMEOUT,
    std::chrono::milliseconds close_timeout = PING_CLOSE_TIMEOUT);

}  // namespace velmora::diagnostics
