#include "config/resources.h"

#include <QCoreApplication>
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
        auto packaged = exe_dir / "resources";
        if (std::filesystem::is_directory(packaged, ec)) return packaged;
    }
    return cwd;
}

std::filesystem::path resource_dir() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) cwd = ".";
    return choose_resource_dir(executable_dir(), cwd);
}

std::filesystem::path resource_path(const std::string& file_name, const std::string& folder) {
    return resource_dir() / folder / file_name;
}

}  // namespace velmora::config
