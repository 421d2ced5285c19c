/*
 * Builds a Qt TLS configuration from CA files read anew on each call, working on a copy so the
 * process-wide default stays unchanged.
 */
#include "net/tls.h"

#include <QFile>
#include <QSslCertificate>

#include "config/deployment.h"

namespace velmora::net {

QSslConfiguration tls_configuration() {
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> roots;
    const auto bundle = QString::fromStdString(config::ca_bundle_path().string());
    if (QFile::exists(bundle)) roots = QSslCertificate::fromPath(bundle, QSsl::Pem);
    // Also taken when the bundle exists but yields no certificate.
    if (roots.isEmpty()) roots = QSslConfiguration::systemCaCertificates();
    // Appended after the fallback test, so an extra CA adds to the system roots and never
    // suppresses them.
    if (const auto extra = config::extra_ca_file(); !extra.empty()) {
        roots += QSslCertificate::fromPath(QString::fromStdString(extra), QSsl::Pem);
    }
    conf.setCaCertificates(roots);
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return conf;
}

}  // namespace velmora::net
