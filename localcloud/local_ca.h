#pragma once

// The local certificate authority behind the local cloud's TLS, and the careful file handling
// that the files holding its keys (and the ID tokens' key) need.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::localcloud {

struct TlsFiles {
    std::filesystem::path ca_certificate;
    std::filesystem::path server_certificate;
    std::filesystem::path server_key;
};

// The authority or a certificate could not be made or written. The text names the file and the
// step, never key material.
class LocalCaError : public base::Error {
  public:
    using Error::Error;
};

// How long the certificates live, and how early the server certificate is renewed.
inline constexpr std::chrono::hours CA_LIFETIME{24 * 3650};
inline constexpr std::chrono::hours SERVER_CERTIFICATE_LIFETIME{24 * 365};
inline constexpr std::chrono::hours RENEWAL_MARGIN{24 * 7};
// notBefore lies this far before the time of issue, for a clock that runs a little behind.
inline constexpr std::chrono::hours BACKDATING{1};

// In `dir` (created 0700 if missing): ca.pem + ca.key, a P-256 authority (CA:TRUE, keyCertSign)
// for ten years, and server.pem + server.key for CN=localhost with subjectAltName DNS:localhost
// and IP:127.0.0.1 (serverAuth) for about a year. Files that are there and usable at `now` are
// kept as they are. The server certificate is made anew when missing, unreadable, not yet valid,
// expired or expiring within RENEWAL_MARGIN, or not signed by the present authority; the
// authority is made anew (and the server certificate with it) when it is missing, unreadable,
// not yet valid, or expired or expiring within RENEWAL_MARGIN. Key files are 0600, certificates
// 0644, every file is written atomically. Throws LocalCaError, or std::filesystem::filesystem_error
// for a file system failure.
TlsFiles ensure_local_ca(
    const std::filesystem::path& dir,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// --- Files holding keys ------------------------------------------------------------------------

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
