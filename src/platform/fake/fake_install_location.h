#pragma once

// An install location of the test's choosing, so the macOS branches of the check run on Linux
// against a temporary folder: the host, the executable's folder and the Applications folder are
// set by the test; copies and deletions are the real file calls, except that they fail for the
// paths the test names. Every request to show a folder is recorded.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/install_location.h"

namespace velmora::platform {

class FakeInstallLocationSystem : public InstallLocationSystem {
  public:
    bool macos = true;
    std::filesystem::path exe_dir;
    std::filesystem::path apps_dir;
    // copy_tree from this path fails after creating the (empty) target, as a copy that ran out
    // of space would: what was copied stays.
    std::optional<std::filesystem::path> copy_fails_from;
    // remove_tree of this path fails and leaves the tree whole.
    std::optional<std::filesystem::path> remove_fails_for;
    // The text of the last failure thrown.
    std::string last_error;
    std::vector<std::filesystem::path> opened_folders;
    bool open_succeeds = true;

    bool is_macos() override { return macos; }
    std::filesystem::path executable_dir() override { return exe_dir; }
    std::filesystem::path applications_dir() override { return apps_dir; }
    bool is_directory(const std::filesystem::path& path) override {
        std::error_code ec;
        return std::filesystem::is_directory(path, ec);
    }
    bool exists(const std::filesystem::path& path) override {
        std::error_code ec;
        return std::filesystem::exists(path, ec);
    }
    void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (copy_fails_from == from) {
            std::filesystem::create_directories(to);
            fail("cannot copy", from, to, std::errc::no_space_on_device);
        }
        std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
    }
    void remove_tree(const std::filesystem::path& path) override {
        if (remove_fails_for == path) {
            fail("cannot remove all", path, {}, std::errc::permission_denied);
        }
        std::filesystem::remove_all(path);
    }
    bool open_folder(const std::filesystem::path& path) override {
        opened_folders.push_back(path);
        return open_succeeds;
    }

  private:
    [[noreturn]] void fail(const std::string& what, const std::filesystem::path& first,
                           const std::filesystem::path& second, std::errc code) {
        const std::filesystem::filesystem_error error(what, first, second,
                                                      std::make_error_code(code));
        last_error = error.what();
        throw error;
    }
};

}  // namespace velmora::platform
