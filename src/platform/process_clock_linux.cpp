#include "platform/process_clock.h"

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace velmora::platform {

long long milliseconds_since_process_start() {
    std::ifstream stat("/proc/self/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it are counted from its closing ')'.
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos || end + 2 >= text.size()) return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long start_ticks = 0;
    // Field 22 is the start time in clock ticks since boot; field 3 is the first after the name.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) start_ticks = std::stoull(field);
    }
    timespec now{};
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (start_ticks == 0 || ticks_per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
        return -1;
    }
    const long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
    return now_ms - static_cast<long long>(start_ticks * 1000 /
                                           static_cast<unsigned long long>(ticks_per_second));
}

}  // namespace velmora::platform
