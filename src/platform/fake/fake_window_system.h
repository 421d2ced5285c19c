#pragma once

// Scripted windows for tests of the logic above the seam: every request is recorded with the
// native handle it named, and answered with what the test set (a window manager that refuses,
// a desktop without an X11 display, a native window that is not there yet). The keyboard focus
// is a window the test names; a handoff that the test lets succeed moves it there.

#include <cstdint>
#include <map>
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
    // Where the keyboard focus is; windows inside others are listed with their parents.
    FocusedWindow focus{true, 0};
    std::map<std::uintptr_t, std::uintptr_t> parents;
    // The answer to a handoff; a `requested` one moves the focus unless `handoff_moves_focus`
    // is false (a window manager that ignores the request).
    FocusHandoffResult handoff_answer;
    bool handoff_moves_focus = true;

    std::vector<DesktopJoinRequest> join_requests;
    std::vector<std::uintptr_t> focus_refusals;
    std::vector<std::uintptr_t> handoffs;

    DesktopJoinResult set_on_all_desktops(std::uintptr_t native_handle, bool join) override {
        join_requests.push_back({native_handle, join});
        return join_answer;
    }
    FocusRefusalResult refuse_focus(std::uintptr_t native_handle) override {
        focus_refusals.push_back(native_handle);
        return focus_answer;
    }
    FocusedWindow focused_window() override { return focus; }
    bool is_within(std::uintptr_t window, std::uintptr_t ancestor) override {
        for (; window != 0; window = parents.contains(window) ? parents.at(window) : 0) {
            if (window == ancestor) return true;
        }
        return false;
    }
    FocusHandoffResult give_focus(std::uintptr_t window) override {
        handoffs.push_back(window);
        FocusHandoffResult answer = handoff_answer;
        if (answer.status == FocusHandoffStatus::requested) {
            answer.arrives_in = window;
            if (handoff_moves_focus) focus = {true, window};
        }
        return answer;
    }
};

}  // namespace velmora::platform
