#pragma once

#include <QSslConfiguration>

namespace velmora::diagnostics {

// TLS for the program's WebSocket connections: peers must chain to the shipped public roots
// (resources/certs/cacert.pem) or to the extra CA of VELMORA_EXTRA_CA_FILE (a local stand-in).
// Without the shipped bundle the system's roots stand in for it. Set it on the socket itself:
// Qt 6.4's QWebSocket ignores a configuration on the request.
QSslConfiguration tls_configuration();

}  // namespace velmora::diagnostics
