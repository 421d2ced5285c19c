#pragma once

// Lookup of the files the program ships beside its code (fonts, images, icons, CA roots).

#include <filesystem>
#include <string>

namespace velmora::config {

// The resource directory given the running executable's directory and the current working
// directory, first found of:
// - a "resources" folder beside the executable (a build tree, or a self-contained bundle);
// - <exe_dir>/../share/velmora, where `cmake --install` and the Debian package put them
//   (<prefix>/bin/velmora beside <prefix>/share/velmora);
// - the working directory (a development run from the resources folder, as the tests do).
std::filesystem::path choose_resource_dir(const std::filesystem::path& exe_dir,
                                          const std::filesystem::path& cwd);

// The resource directory of the running program: the environment variable VELMORA_RESOURCE_DIR
// when it is set, otherwise as choose_resource_dir finds it.
std::filesystem::path resource_dir();

// The path of `file_name` in the folder `folder` of the resource directory (whether or not the
// file exists).
std::filesystem::path resource_path(const std::string& file_name, const std::string& folder);

}  // namespace velmora::config
