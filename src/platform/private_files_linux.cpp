#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/private_files.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_file_error(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : _fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (_fd >= 0) ::close(_fd);
    }
    int get() const { return _fd; }
    // Closes now so that a failing close (a late write error) is seen.
    int close() {
        const int rc = ::close(_fd);
        _fd = -1;
        return rc;
    }

  private:
    int _fd;
};

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "something other than a file";
}

// Best effort: the new file is already in place; a lost directory flush matters only if the
// machine loses power before the file system commits the rename by itself.
void sync_directory(const fs::path& dir) {
    FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

// Puts `from` at `to` unless something exists there already (false then).
bool move_without_replacing(const fs::path& from, const fs::path& to, const char* what) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    const int error = errno;
    if (error == EEXIST) return false;
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP) throw_file_error(what, to, error);
    // A file system without an exclusive rename: a link fails just as well on an existing name.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST) return false;
    throw_file_error(what, to, errno);
}

bool move_into_place_without_replacing(const fs::path& temp, const fs::path& path) {
    return move_without_replacing(temp, path, "cannot move the new file into place");
}

}  // namespace

SmallFileRead read_small_file(const fs::path& path, std::size_t max_bytes, std::string& content) {
    SmallFileRead out;
    content.clear();
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT) return out;
        if (error == ELOOP) {
            throw UnusableFileError(path.string() + " is a symbolic link, which is not followed");
        }
        throw_file_error("cannot open file for reading", path, error);
    }
    out.found = true;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_file_error("cannot examine file", path, errno);
    if (!S_ISREG(st.st_mode)) {
        throw UnusableFileError(path.string() + " is " + kind_of(st.st_mode) +
                                ", not a regular file");
    }
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        out.oversized = true;
        return out;
    }
    // One byte more than the limit shows a file that grew since fstat.
    content.assign(max_bytes + 1, '\0');
    std::size_t got = 0;
    while (got < content.size()) {
        const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::explicit_bzero(content.data(), content.size());
            content.clear();
            throw_file_error("cannot read file", path, error);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes) {
        ::explicit_bzero(content.data(), content.size());
        content.clear();
        out.oversized = true;
        return out;
    }
    content.resize(got);
    return out;
}

bool write_file_atomically(const fs::path& path, std::string_view data, bool replace) {
    std::string pattern =
        (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0) throw_file_error("cannot create a temporary file for", path, errno);
    const fs::path temp(pattern);
    try {
        // mkostemp creates the file as 0600 less the umask; make it exactly 0600 so that an
        // unusual umask cannot leave the user unable to replace it later.
        if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) {
            throw_file_error("cannot set the permissions of the new file for", path, errno);
        }
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_file_error("cannot write", path, errno);
            }
            done += static_cast<std::size_t>(n);
        }
        if (::fsync(fd.get()) != 0) throw_file_error("cannot flush", path, errno);
        if (fd.close() != 0) throw_file_error("cannot write", path, errno);
        bool placed = true;
        if (replace) {
            if (::rename(temp.c_str(), path.c_str()) != 0) {
                throw_file_error("cannot replace", path, errno);
            }
        } else {
            placed = move_into_place_without_replacing(temp, path);
            if (!placed) ::unlink(temp.c_str());
        }
        if (placed) sync_directory(path.parent_path());
        return placed;
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

std::optional<fs::path> move_aside(const fs::path& path, const std::string& suffix) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT) return std::nullopt;
        if (error == ELOOP) {
            throw UnusableFileError(path.string() + " is a symbolic link, which is not moved");
        }
        throw_file_error("cannot open file to set it aside", path, error);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_file_error("cannot examine file", path, errno);
    if (!S_ISREG(st.st_mode)) {
        throw UnusableFileError(path.string() + " is " + kind_of(st.st_mode) +
                                ", not a regular file");
    }
    // It may hold key material, and an editor may have saved it readable by others. A file of
    // another owner cannot be narrowed; keeping it matters more than its mode.
    if ((st.st_mode & 07777) != (S_IRUSR | S_IWUSR)) (void)::fchmod(fd.get(), S_IRUSR | S_IWUSR);
    constexpr int MAX_ATTEMPTS = 100;
    for (int attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
        fs::path aside = path;
        aside += suffix;
        if (attempt > 1) aside += "-" + std::to_string(attempt);
        if (move_without_replacing(path, aside, "cannot set the file aside as")) {
            sync_directory(path.parent_path());
            return aside;
        }
    }
    throw_file_error("no free name to set the file aside", path, EEXIST);
}

void ensure_private_directory(const fs::path& path) {
    if (path.has_parent_path() && path.parent_path() != path) {
        fs::create_directories(path.parent_path());
    }
    // Created as 0700 from the start; an existing one is examined without following a link.
    if (::mkdir(path.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        throw_file_error("cannot create directory", path, errno);
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw_file_error("cannot examine directory", path, errno);
    if (!S_ISDIR(st.st_mode)) {
        throw UnusableFileError(path.string() + " is " + kind_of(st.st_mode) + ", not a directory");
    }
    if (st.st_uid != ::geteuid()) {
        throw UnusableFileError(path.string() + " belongs to another user");
    }
    if ((st.st_mode & 07777) != S_IRWXU && ::chmod(path.c_str(), S_IRWXU) != 0) {
        throw_file_error("cannot make the directory private", path, errno);
    }
}

}  // namespace velmora::platform
