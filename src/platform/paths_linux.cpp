#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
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

std::filesystem::path user_config_dir() {
    return xdg_dir("XDG_CONFIG_HOME", ".config") / "Velmora";
}

std::filesystem::path user_log_dir() {
    return xdg_dir("XDG_STATE_HOME", ".local/state") / "Velmora" / "log";
}

std::filesystem::path user_runtime_dir() {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v != nullptr && v[0] == '/') {
        return std::filesystem::path(v);
    }
    std::filesystem::path dir = "/tmp/velmora-" + std::to_string(::getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot create " + dir.string() + ": " + std::strerror(errno));
    }
    // lstat: a symbolic link planted by someone else must not redirect us.
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        throw std::runtime_error("cannot inspect " + dir.string() + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 0077) != 0) {
        throw std::runtime_error(dir.string() + " is not a private directory of this user");
    }
    return dir;
}

}  // namespace velmora::platform
