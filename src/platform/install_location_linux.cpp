// The install-location calls of Linux: there is no Applications folder to move into, so the
// check above this seam stops at is_macos(); the file calls are the real ones all the same.

#include <QString>
#include <QUrl>
#include <atomic>

#include "platform/desktop.h"
#include "platform/install_location.h"
#include "platform/system_info.h"

namespace velmora::platform {
namespace {

class LinuxInstallLocationSystem : public InstallLocationSystem {
  public:
    bool is_macos() override { return system_info().is_macos(); }
    std::filesystem::path executable_dir() override {
        return std::filesystem::read_symlink("/proc/self/exe").parent_path();
    }
    std::filesystem::path applications_dir() override { return "/Applications"; }
    bool is_directory(const std::filesystem::path& path) override {
        std::error_code ec;
        return std::filesystem::is_directory(path, ec);
    }
    bool exists(const std::filesystem::path& path) override {
        std::error_code ec;
        return std::filesystem::exists(path, ec);
    }
    void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) override {
        // Without copy_symlinks (or skip_symlinks) a recursive copy follows every link it meets.
        std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
    }
    void remove_tree(const std::filesystem::path& path) override {
        std::filesystem::remove_all(path);
    }
    bool open_folder(const std::filesystem::path& path) override {
        const auto url = QUrl::fromLocalFile(QString::fromStdString(path.string()));
        return open_url(url.toString(QUrl::FullyEncoded).toStdString());
    }
};

std::atomic<InstallLocationSystem*> override_system{nullptr};

}  // namespace

InstallLocationSystem& install_location_system() {
    if (auto* replacement = override_system.load(); replacement != nullptr) return *replacement;
    static auto* system = new LinuxInstallLocationSystem();
    return *system;
}

void set_install_location_system(InstallLocationSystem* replacement) {
    override_system.store(replacement);
}

}  // namespace velmora::platform
