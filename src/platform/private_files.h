#pragma once

// Small files that belong to this user alone (the token vault's key and token, settings that
// still wait for the backend): read without trusting what sits at their name, written whole or
// not at all, readable and writable by the user only from the moment they exist. Failures are
// thrown, never logged: the caller decides what they mean.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::platform {

// Something other than a regular file at a private file's name (a link, FIFO, device, socket or
// directory), or something other than a private directory of this user at a private folder's.
class UnusableFileError : public base::Error {
  public:
    using base::Error::Error;
};

// What read_small_file found at a name.
struct SmallFileRead {
    bool found = false;
    bool oversized = false;  // more than the limit; nothing is kept then
};

// Reads at most `max_bytes` of a small file into `content` (the caller's, so that the owner of
// a secret wipes it): a link is not followed, the open never waits (a FIFO would block for good),
// anything but a regular file is refused before a byte is read, and a file larger than the limit
// leaves `content` empty with every byte read of it wiped. A missing file only leaves `found`
// false. Throws UnusableFileError, or std::filesystem::filesystem_error for any other failure.
SmallFileRead read_small_file(const std::filesystem::path& path, std::size_t max_bytes,
                              std::string& content);

// Writes the whole file under a temporary name in the same folder, mode 0600 from its creation,
// flushes it to disk and only then gives it the final name: a reader sees the previous content or
// the new one, never a part. With `replace` false an existing file wins and false is returned.
// Throws std::filesystem::filesystem_error.
bool write_file_atomically(const std::filesystem::path& path, std::string_view data,
                           bool replace = true);

// Moves the regular file at `path` to `path` + `suffix` beside it (a taken name gets "-2", "-3",
// ...), made readable and writable by the user alone where it can be, and returns where it went;
// absent when nothing is at `path`. A rename, so the file is at one of the two names at every
// moment, and it never replaces anything. What is not a regular file is left where it is
// (UnusableFileError): a link or a device was put there by someone, not damaged by a write.
// Other failures: std::filesystem::filesystem_error.
std::optional<std::filesystem::path> move_aside(const std::filesystem::path& path,
                                                const std::string& suffix);

// Makes `path` a folder only this user can enter (mode 0700), creating it and its missing parents
// (those with the usual mode). An existing folder of this user is narrowed to 0700; a link, a
// file or another user's folder at the name is refused with UnusableFileError. Other failures:
// std::filesystem::filesystem_error.
void ensure_private_directory(const std::filesystem::path& path);

}  // namespace velmora::platform
