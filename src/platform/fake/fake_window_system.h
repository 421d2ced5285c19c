#pragma once

// Scripted windows for tests of the logic above the seam: every request is recorded with the
// native handle it named, and answered with what the test set (a window manager that refuses,
// a desktop without an X11 display, a native window that is not there yet).

#include <cstdint>
#include <vector>

#include "platform/windows.h"

namespace velmora::platform {

class FakeWindowSystem : public WindowSystem {
  public:
    struct DesktopJoinRequest {
        std::uintptr_t native_handle = 0;
        bool join = false;
    };

    DesktopJoinResult join_answer;
    FocusRefusalResult focus_answer;

    std::vector<DesktopJoinRequest> join_requests;
    std::vector<std::uintptr_t> focus_refusals;

    DesktopJoinResult set_on_all_desktops(std::uintptr_t native_handle, bool join) override {
        join_requests.push_back({native_handle, join});
        return join_answer;
    }
    FocusRefusalResult refuse_focus(std::uintptr_t native_handle) override {
        focus_refusals.push_back(native_handle);
        return focus_answer;
    }
};

}  // namespace velmora::platform
