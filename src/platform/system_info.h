#pragma once

// What the host reports about itself: the operating system's own name, the processor family the
// running process executes as, and whether it is macOS. On Linux these come from uname; on macOS
// (not built here) from uname/sysctl, where a process under translation reports the processor it
// is translated to. Implementations report failures by throwing; they never log.

#include <string>

namespace velmora::platform {

class SystemInfo {
  public:
    virtual ~SystemInfo() = default;
    // The operating system's name as the platform reports it ("Linux", "Darwin").
    virtual std::string os_name() = 0;
    // The processor family of the running process ("x86_64", "arm64", "aarch64").
    virtual std::string processor() = 0;
    virtual bool is_macos() = 0;
};

// The system's information; tests install a fake with set_system_info(). Callable from any
// thread.
SystemInfo& system_info();
// Replaces the system information (nullptr restores the system's). The caller keeps ownership
// and keeps the replacement alive while any thread may still use it.
void set_system_info(SystemInfo* replacement);

}  // namespace velmora::platform
