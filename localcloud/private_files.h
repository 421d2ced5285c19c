#pragma once

// Files the local cloud keeps to itself (keys, the environment file, uploaded objects): read
// without trusting what sits at their name, written whole or not at all, with their permissions
// from the start.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::localcloud {

// What read_private_file found at a name.
struct PrivateFile {
    bool found = false;
    bool oversized = false;  // more than the limit; `content` is empty then
    std::string content;     // wiped when the object goes away
    PrivateFile() = default;
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;
    ~PrivateFile();
};

// Reads at most `max_bytes` of a small file without trusting what sits at its name: a symbolic
// link is not followed and anything but a regular file is refused
// (std::filesystem::filesystem_error either way, as for any other failure but a missing file, which
// only leaves `found` false).
void read_private_file(const std::filesystem::path& path, std::size_t max_bytes, PrivateFile& out);

// Writes the whole file under a temporary name in the same folder with `permissions` from its
// creation, flushes it and only then renames it to `path`: a reader sees the previous content or
// the new one, never a part. With `replace` false a file that exists already at `path` wins and
// false is returned. Throws std::filesystem::filesystem_error.
bool write_file_atomically(const std::filesystem::path& path, std::string_view data,
                           std::filesystem::perms permissions = std::filesystem::perms::owner_read |
                                                                std::filesystem::perms::owner_write,
                           bool replace = true);

}  // namespace velmora::localcloud
