#pragma once

namespace velmora::platform {

// Milliseconds since the running process was started by the system, with the resolution of the
// kernel's clock tick (10 ms on Linux); -1 when the system does not tell. For start-up figures
// that include what happens before main() (loading the libraries).
long long milliseconds_since_process_start();

}  // namespace velmora::platform
