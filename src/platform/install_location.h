#pragma once

// What the install-location check needs from the operating system: where the running
// executable lies, where the system's Applications folder is, whole-tree copies and deletions,
// and showing a folder in the file manager. Implementations report failures by throwing; they
// never log.

#include <filesystem>

namespace velmora::platform {

class InstallLocationSystem {
  public:
    virtual ~InstallLocationSystem() = default;
    virtual bool is_macos() = 0;
    // The directory of the running executable.
    virtual std::filesystem::path executable_dir() = 0;
    // The system's Applications folder ("/Applications" on macOS).
    virtual std::filesystem::path applications_dir() = 0;
    virtual bool is_directory(const std::filesystem::path& path) = 0;
    virtual bool exists(const std::filesystem::path& path) = 0;
    // Copies the whole tree `from` to `to`. Symbolic links inside `from` are followed, so the copy
    // holds the content they point to. Failures throw std::filesystem::filesystem_error (or
    // another std::exception) carrying the reason; what was copied before stays.
    virtual void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Deletes the whole tree at `path`; failures throw as copy_tree does.
    virtual void remove_tree(const std::filesystem::path& path) = 0;
    // Shows the folder in the system's file manager. False when the system refused.
    virtual bool open_folder(const std::filesystem::path& path) = 0;
};

// The system's implementation; tests install a fake with set_install_location_system().
InstallLocationSystem& install_location_system();
// Replaces the system's implementation (nullptr restores it). The caller keeps ownership and
// keeps the replacement alive while it is installed.
void set_install_location_system(InstallLocationSystem* replacement);

}  // namespace velmora::platform
