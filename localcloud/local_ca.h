#pragma once

// The local certificate authority behind the local cloud's TLS.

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

}  // namespace velmora::localcloud
