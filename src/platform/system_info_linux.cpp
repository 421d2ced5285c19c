// The system information of Linux: uname's system name and machine.

#include "platform/system_info.h"

#include <sys/utsname.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace velmora::platform {
namespace {

utsname read_uname() {
    utsname names{};
    if (uname(&names) != 0) {
        throw std::system_error(errno, std::generic_category(), "uname");
    }
    return names;
}

class LinuxSystemInfo : public SystemInfo {
  public:
    // The string is copied out of the temporary utsname before that is destroyed.
    std::string os_name() override { return read_uname().sysname; }
    std::string processor() override { return read_uname().machine; }
    bool is_macos() override { return false; }
};

std::atomic<SystemInfo*> override_info{nullptr};

}  // namespace

SystemInfo& system_info() {
    // Loaded once, so a concurrent reset to nullptr cannot fall between the test and the
    // dereference.
    if (auto* replacement = override_info.load(); replacement != nullptr) return *replacement;
    // Built on the first call that finds no replacement, and not deleted, so references to it stay
    // valid during exit.
    static auto* system = new LinuxSystemInfo();
    return *system;
}

void set_system_info(SystemInfo* replacement) {
    override_info.store(replacement);
}

}  // namespace velmora::platform
