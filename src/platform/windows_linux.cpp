#include "platform/windows.h"

namespace velmora::platform {

// X11 has no per-window collection behaviour like the one macOS needs for its Spaces; workspace
// membership is the window manager's business. Every request therefore succeeds without changing
// anything, so callers run the same code path on every platform.
DesktopJoinResult set_window_on_all_desktops(std::uintptr_t native_handle, bool /*join*/) {
    DesktopJoinResult result;
    result.status =
        native_handle == 0 ? DesktopJoinStatus::no_native_window : DesktopJoinStatus::unchanged;
    return result;
}

}  // namespace velmora::platform
