#include "config/resources.h"

#include <QCoreApplication>
#include <cstdlib>
#include <system_error>

namespace velmora::config {
namespace {

std::filesystem::path executable_dir() {
    if (QCoreApplication::instance() != nullptr) {
        return std::filesystem::path(QCoreApplication::applicationDirPath().toStdString());
    }
    // Before the application object exists (early start-up, command-line tools) Qt cannot tell.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

std::filesystem::path choose_resource_dir(const std::filesystem::path& exe_dir,
                                          const std::filesystem::path& cwd) {
    if (!exe_dir.empty()) {
        std::error_code ec;
        auto beside = exe_dir / "resources";
        if (std::filesystem::is_directory(beside, ec)) return beside;
        // ".." is resolved by the file system, not by trimming the text: with a merged /usr,
        // /bin/../share is /usr/share, and the canonical form keeps the log's paths readable.
        auto installed = exe_dir / ".." / "share" / "velmora";
        if (std::filesystem::is_directory(installed, ec)) {
            auto canonical = std::filesystem::canonical(installed, ec);
            return ec ? installed : canonical;
        }
    }
    return cwd;
}

std::filesystem::path resource_dir() {
    // A developer's (or a test's) choice wins over the lookup.
    if (const char* chosen = std::getenv("VELMORA_RESOURCE_DIR"); chosen != nullptr && *chosen) {
        return std::filesystem::path(chosen);
    }
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) cwd = ".";
    return choose_resource_dir(executable_dir(), cwd);
}

std::filesystem::path resource_path(const std::string& file_name, const std::string& folder) {
    return resource_dir() / folder / file_name;
}

}  // namespace velmora::config
