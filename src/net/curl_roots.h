#pragma once

#include <curl/curl.h>

#include <memory>

namespace velmora::net {

// The trusted roots of trusted_roots_pem_text() as one parsed certificate store, shared by every
// transfer: parsing the whole bundle again for each request cost more than a loopback request
// itself. The store is built once per bundle and extra CA file and never changed afterwards, so
// any number of transfers verify against it at once.
struct TrustedRootsStore;

// Makes the libcurl handle `handle` verify its peers against the shared store. The result must
// outlive the transfer (libcurl reaches it while it connects). When the store cannot be used,
// the handle gets the same roots as PEM text instead; when nothing is readable it is left with
// libcurl's own default, and the result is null.
[[nodiscard]] std::shared_ptr<const TrustedRootsStore> use_trusted_roots(CURL* handle);

}  // namespace velmora::net
