#include "localcloud/private_files.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velmora::localcloud {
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

// Best effort: the new file is in place already; a lost directory flush matters only if the
// machine loses power before the file system commits the rename by itself.
void sync_directory(const fs::path& dir) {
    FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

// Puts `temp` at `path` unless something exists there already (false then).
bool move_into_place_without_replacing(const fs::path& temp, const fs::path& path) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    const int error = errno;
    if (error == EEXIST) return false;
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP) {
        throw_file_error("cannot move the new file into place", path, error);
    }
    // A file system without an exclusive rename: a link fails just as well on an existing name.
    if (::link(temp.c_str(), path.c_str()) == 0) {
        ::unlink(temp.c_str());
        return true;
    }
    if (errno == EEXIST) return false;
    throw_file_error("cannot move the new file into place", path, errno);
}

}  // namespace

PrivateFile::~PrivateFile() {
    OPENSSL_cleanse(content.data(), content.size());
}

void read_private_file(const fs::path& path, std::size_t max_bytes, PrivateFile& out) {
    // O_NONBLOCK: a FIFO at the name would otherwise hold the open for good.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT) return;
        throw_file_error(
            error == ELOOP ? "refusing to follow a symbolic link" : "cannot open file for reading",
            path, error);
    }
    out.found = true;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_file_error("cannot examine file", path, errno);
    if (!S_ISREG(st.st_mode)) throw_file_error("not a regular file", path, EINVAL);
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        out.oversized = true;
        return;
    }
    // One byte more than the limit shows a file that grew since fstat.
    auto& data = out.content;
    data.assign(max_bytes + 1, '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_file_error("cannot read file", path, errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes) {
        OPENSSL_cleanse(data.data(), data.size());
        data.clear();
        out.oversized = true;
        return;
    }
    data.resize(got);
}

bool write_file_atomically(const fs::path& path, std::string_view data, fs::perms permissions,
                           bool replace) {
    std::string pattern =
        (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0) throw_file_error("cannot create a temporary file for", path, errno);
    const fs::path temp(pattern);
    try {
        // mkostemp creates the file 0600 less the umask; the mode asked for is set exactly.
        if (::fchmod(fd.get(), static_cast<mode_t>(permissions)) != 0) {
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

}  // namespace velmora::localcloud
