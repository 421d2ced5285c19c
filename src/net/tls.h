#pragma once

#include <QSslConfiguration>
#include <memory>
#include <string>

namespace velmora::net {

// TLS for the program's WebSocket connections: peers must chain to the shipped public roots
// (resources/certs/cacert.pem) or to the extra CA of VELMORA_EXTRA_CA_FILE (a local stand-in).
// Without the shipped bundle the system's roots stand in for it. Set it on the socket itself:
// Qt 6.4's QWebSocket ignores a configuration on the request.
QSslConfiguration tls_configuration();

// The same trusted roots as one PEM text for libcurl (CURLOPT_CAINFO_BLOB): the shipped bundle
// (or, when it is missing, libcurl's default CA file) followed by the extra CA file. Null when
// nothing is readable. Rebuilt only when either path changes; callable from any thread.
std::shared_ptr<const std::string> trusted_roots_pem_text();

}  // namespace velmora::net
