#pragma once

// Lookup of the files the program ships beside its code (fonts, images, icons, CA roots).

#include <filesystem>
#include <string>

namespace velmora::config {

// The resource directory given the running executable's directory and the current working
// directory: an installed package keeps its resources in a "resources" folder beside the
// executable; without one the program runs from a development tree, whose resources are found
// relative to the working directory.
std::filesystem::path choose_resource_dir(const std::filesystem::path& exe_dir,
                                          const std::filesystem::path& cwd);

// The resource directory of the running program.
std::filesystem::path resource_dir();

// The path of `file_name` in the folder `folder` of the resource directory (whether or not the
// file exists).
std::filesystem::path resource_path(const std::string& file_name, const std::string& folder);

}  // namespace velmora::config
