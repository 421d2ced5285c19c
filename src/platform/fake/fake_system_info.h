#pragma once

// A host of the test's choosing, so the macOS rows of the logic above the seam run on Linux.

#include <string>
#include <utility>

#include "platform/system_info.h"

namespace velmora::platform {

class FakeSystemInfo : public SystemInfo {
  public:
    FakeSystemInfo(std::string os, std::string machine, bool macos)
        : os(std::move(os)), machine(std::move(machine)), macos(macos) {}

    std::string os;
    std::string machine;
    bool macos;

    std::string os_name() override { return os; }
    std::string processor() override { return machine; }
    bool is_macos() override { return macos; }
};

}  // namespace velmora::platform
