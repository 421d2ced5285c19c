#include <cstdlib>
#include <string>

#include "platform/paths.h"

namespace velmora::platform {
namespace {

std::filesystem::path xdg_dir(const char* variable, const char* fallback_under_home) {
    if (const char* v = std::getenv(variable); v != nullptr && v[0] == '/') {
        return std::filesystem::path(v);
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : "/tmp") / fallback_under_home;
}

}  // namespace

std::filesystem::path user_data_dir() {
    return xdg_dir("XDG_DATA_HOME", ".local/share") / "Velmora";
}

std::filesystem::path user_log_dir() {
    return xdg_dir("XDG_STATE_HOME", ".local/state") / "Velmora" / "log";
}

}  // namespace velmora::platform
