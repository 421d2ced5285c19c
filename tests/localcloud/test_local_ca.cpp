// The local certificate authority: the chain verifies for localhost and 127.0.0.1 (and for no
// other name), the certificates carry the uses TLS checks, files are private and reused, the
// server certificate is renewed before it ends, damaged files are replaced, and a real TLS
// handshake succeeds with the files it writes.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <httplib.h>
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>
#include <iterator>
#include <thread>

#include "localcloud/local_ca.h"

using velmora::localcloud::ensure_local_ca;
using velmora::localcloud::TlsFiles;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::string)

namespace {

constexpr auto DAY = std::chrono::hours(24);
const auto NOW = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* handle) const {
        Free(handle);
    }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreContextPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

unsigned permissions_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("no file " + path.string());
    return st.st_mode & 07777;
}

X509Ptr load_certificate(const fs::path& path) {
    const auto text = file_bytes(path);
    std::unique_ptr<BIO, Deleter<BIO_free>> bio(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) throw std::runtime_error("no certificate in " + path.string());
    return certificate;
}

KeyPtr load_key(const fs::path& path) {
    const auto text = file_bytes(path);
    std::unique_ptr<BIO, Deleter<BIO_free>> bio(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) throw std::runtime_error("no key in " + path.string());
    return key;
}

// What a TLS client checks: the chain to the CA as the only trusted root, at `at`, for the
// server purpose and the given host name or IP address. X509_V_OK when it verifies.
int verify_server(const TlsFiles& files, std::chrono::system_clock::time_point at,
                  const std::string& host, const std::string& ip) {
    StorePtr store(X509_STORE_new());
    const auto ca = load_certificate(files.ca_certificate);
    X509_STORE_add_cert(store.get(), ca.get());
    const auto server = load_certificate(files.server_certificate);
    StoreContextPtr context(X509_STORE_CTX_new());
    X509_STORE_CTX_init(context.get(), store.get(), server.get(), nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(at));
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (!host.empty()) X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    if (!ip.empty()) X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str());
    if (X509_verify_cert(context.get()) == 1) return X509_V_OK;
    return X509_STORE_CTX_get_error(context.get());
}

// Seconds from `at` to a certificate time.
std::int64_t seconds_until(const ASN1_TIME* time, std::chrono::system_clock::time_point at) {
    std::tm parts{};
    ASN1_TIME_to_tm(time, &parts);
    return static_cast<std::int64_t>(timegm(&parts)) -
           static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(at));
}

struct Snapshot {
    std::string ca, ca_key, server, server_key;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const fs::path& dir) {
    return {file_bytes(dir / "ca.pem"), file_bytes(dir / "ca.key"), file_bytes(dir / "server.pem"),
            file_bytes(dir / "server.key")};
}

}  // namespace

class LocalCaTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _root;
    fs::path dir(const char* name = "tls") const {
        return fs::path(_root->path().toStdString()) / name;
    }

  private slots:
    void init() {
        _root = std::make_unique<QTemporaryDir>();
        QVERIFY(_root->isValid());
    }

    void the_chain_verifies_for_the_local_names_only_data() {
        QTest::addColumn<std::string>("host");
        QTest::addColumn<std::string>("ip");
        QTest::addColumn<int>("expected");
        QTest::newRow("localhost") << std::string("localhost") << std::string() << X509_V_OK;
        QTest::newRow("127.0.0.1") << std::string() << std::string("127.0.0.1") << X509_V_OK;
        QTest::newRow("other host")
            << std::string("example.com") << std::string() << int(X509_V_ERR_HOSTNAME_MISMATCH);
        QTest::newRow("sub-domain")
            << std::string("www.localhost") << std::string() << int(X509_V_ERR_HOSTNAME_MISMATCH);
        QTest::newRow("other address")
            << std::string() << std::string("127.0.0.2") << int(X509_V_ERR_IP_ADDRESS_MISMATCH);
        QTest::newRow("IPv6 loopback")
            << std::string() << std::string("::1") << int(X509_V_ERR_IP_ADDRESS_MISMATCH);
    }
    void the_chain_verifies_for_the_local_names_only() {
        QFETCH(std::string, host);
        QFETCH(std::string, ip);
        QFETCH(int, expected);
        const auto files = ensure_local_ca(dir(), NOW);
        QCOMPARE(verify_server(files, NOW, host, ip), expected);
    }

    void files_and_certificates_have_the_expected_properties() {
        const auto files = ensure_local_ca(dir("new/tls"), NOW);
        QCOMPARE(files.ca_certificate, dir("new/tls") / "ca.pem");
        QCOMPARE(files.server_certificate, dir("new/tls") / "server.pem");
        QCOMPARE(files.server_key, dir("new/tls") / "server.key");
        QCOMPARE(permissions_of(dir("new/tls")), 0700u);
        QCOMPARE(permissions_of(dir("new/tls") / "ca.key"), 0600u);
        QCOMPARE(permissions_of(files.server_key), 0600u);
        QCOMPARE(permissions_of(files.ca_certificate) & 022u, 0u);
        // Nothing but the four files: no temporary file is left behind.
        QCOMPARE(std::distance(fs::directory_iterator(dir("new/tls")), fs::directory_iterator()),
                 4);

        const auto ca = load_certificate(files.ca_certificate);
        const auto server = load_certificate(files.server_certificate);
        QVERIFY(X509_check_ca(ca.get()) >= 1);
        QVERIFY(X509_get_key_usage(ca.get()) & KU_KEY_CERT_SIGN);
        QCOMPARE(X509_check_ca(server.get()), 0);
        QVERIFY(X509_get_extended_key_usage(server.get()) & XKU_SSL_SERVER);
        QVERIFY(X509_get_key_usage(server.get()) & KU_DIGITAL_SIGNATURE);
        QVERIFY(X509_check_private_key(server.get(), load_key(files.server_key).get()) == 1);
        QVERIFY(X509_check_private_key(ca.get(), load_key(dir("new/tls") / "ca.key").get()) == 1);

        for (const auto* certificate : {ca.get(), server.get()}) {
            char group[64] = {};
            QVERIFY(EVP_PKEY_get_group_name(X509_get0_pubkey(certificate), group, sizeof group,
                                            nullptr) == 1);
            QCOMPARE(std::string(group), std::string("prime256v1"));
            const auto starts = seconds_until(X509_get0_notBefore(certificate), NOW);
            QVERIFY(starts < 0 && starts >= -86400);
        }
        const auto server_days = seconds_until(X509_get0_notAfter(server.get()), NOW) / 86400;
        QVERIFY(server_days >= 360 && server_days <= 400);
        const auto ca_days = seconds_until(X509_get0_notAfter(ca.get()), NOW) / 86400;
        QVERIFY(ca_days >= 3640 && ca_days <= 3660);

        // Serial numbers are drawn at random: two authorities never share one.
        ensure_local_ca(dir("other"), NOW);
        const auto other = load_certificate(dir("other") / "ca.pem");
        QVERIFY(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.get()),
                                 X509_get0_serialNumber(other.get())) != 0);
        QVERIFY(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.get()),
                                 X509_get0_serialNumber(server.get())) != 0);
    }

    void renewal_data() {
        QTest::addColumn<int>("days_later");
        QTest::addColumn<bool>("new_server");
        QTest::addColumn<bool>("new_ca");
        QTest::newRow("same time") << 0 << false << false;
        QTest::newRow("a month later") << 30 << false << false;
        QTest::newRow("eight days before the end") << 365 - 8 << false << false;
        QTest::newRow("six days before the end") << 365 - 6 << true << false;
        QTest::newRow("expired") << 400 << true << false;
        QTest::newRow("authority near its end") << 3650 - 20 << true << true;
        QTest::newRow("authority expired") << 3650 + 365 << true << true;
        QTest::newRow("clock set back") << -2 << true << true;
    }
    void renewal() {
        QFETCH(int, days_later);
        QFETCH(bool, new_server);
        QFETCH(bool, new_ca);
        ensure_local_ca(dir(), NOW);
        const auto before = snapshot(dir());
        const auto later = NOW + days_later * DAY;
        const auto files = ensure_local_ca(dir(), later);
        const auto after = snapshot(dir());
        QCOMPARE(after.ca != before.ca, new_ca);
        QCOMPARE(after.ca_key != before.ca_key, new_ca);
        QCOMPARE(after.server != before.server, new_server);
        QCOMPARE(after.server_key != before.server_key, new_server);
        QCOMPARE(verify_server(files, later, "localhost", ""), X509_V_OK);
        if (new_server) {
            // A whole year again, unless the authority ends sooner.
            const auto server = load_certificate(files.server_certificate);
            const auto ca = load_certificate(files.ca_certificate);
            QVERIFY(seconds_until(X509_get0_notAfter(server.get()), later) > 300 * 86400);
            QVERIFY(ASN1_TIME_compare(X509_get0_notAfter(server.get()),
                                      X509_get0_notAfter(ca.get())) <= 0);
        }
    }

    void damaged_files_are_replaced_data() {
        QTest::addColumn<std::string>("file");
        QTest::addColumn<std::string>("damage");
        QTest::addColumn<bool>("new_ca");
        QTest::newRow("CA key garbage") << std::string("ca.key") << std::string("garbage") << true;
        QTest::newRow("CA key removed") << std::string("ca.key") << std::string("remove") << true;
        QTest::newRow("CA certificate cut") << std::string("ca.pem") << std::string("cut") << true;
        QTest::newRow("CA certificate removed")
            << std::string("ca.pem") << std::string("remove") << true;
        QTest::newRow("CA certificate a link")
            << std::string("ca.pem") << std::string("link") << true;
        QTest::newRow("CA key of another authority")
            << std::string("ca.key") << std::string("foreign") << true;
        QTest::newRow("server key removed")
            << std::string("server.key") << std::string("remove") << false;
        QTest::newRow("server key of another server")
            << std::string("server.key") << std::string("foreign") << false;
        QTest::newRow("server certificate garbage")
            << std::string("server.pem") << std::string("garbage") << false;
        QTest::newRow("server certificate from another authority")
            << std::string("server.pem") << std::string("foreign") << false;
        QTest::newRow("server certificate is the CA's")
            << std::string("server.pem") << std::string("ca") << false;
    }
    void damaged_files_are_replaced() {
        QFETCH(std::string, file);
        QFETCH(std::string, damage);
        QFETCH(bool, new_ca);
        ensure_local_ca(dir(), NOW);
        ensure_local_ca(dir("foreign"), NOW);
        const auto before = snapshot(dir());
        const auto path = dir() / file;
        if (damage == "garbage") write_file(path, "-----BEGIN garbage-----\n");
        if (damage == "remove") fs::remove(path);
        if (damage == "cut") write_file(path, before.ca.substr(0, before.ca.size() / 2));
        if (damage == "foreign")
            fs::copy_file(dir("foreign") / file, path, fs::copy_options::overwrite_existing);
        if (damage == "ca")
            fs::copy_file(dir() / "ca.pem", path, fs::copy_options::overwrite_existing);
        if (damage == "link") {
            fs::rename(path, dir("moved.pem"));
            fs::create_symlink(dir("moved.pem"), path);
        }

        const auto files = ensure_local_ca(dir(), NOW);
        const auto after = snapshot(dir());
        QCOMPARE(after.ca != before.ca, new_ca);
        QVERIFY(after.server != before.server);
        QVERIFY(!fs::is_symlink(path));
        QCOMPARE(verify_server(files, NOW, "localhost", ""), X509_V_OK);
        QCOMPARE(permissions_of(dir() / "ca.key"), 0600u);
        QCOMPARE(permissions_of(files.server_key), 0600u);
        ensure_local_ca(dir(), NOW);
        QCOMPARE(snapshot(dir()), after);  // and kept from now on
    }

    void a_replaced_authority_gets_a_new_server_certificate() {
        ensure_local_ca(dir(), NOW);
        ensure_local_ca(dir("foreign"), NOW);
        for (const char* name : {"ca.pem", "ca.key"}) {
            fs::copy_file(dir("foreign") / name, dir() / name,
                          fs::copy_options::overwrite_existing);
        }
        const auto before = snapshot(dir());
        const auto files = ensure_local_ca(dir(), NOW);
        const auto after = snapshot(dir());
        QCOMPARE(after.ca, before.ca);  // a usable authority is kept, whoever made it
        QVERIFY(after.server != before.server);
        QCOMPARE(verify_server(files, NOW, "localhost", ""), X509_V_OK);
    }

    void a_real_tls_handshake_succeeds_data() {
        QTest::addColumn<std::string>("host");
        QTest::addColumn<bool>("trust_the_ca");
        QTest::addColumn<bool>("connects");
        QTest::newRow("localhost") << std::string("localhost") << true << true;
        QTest::newRow("127.0.0.1") << std::string("127.0.0.1") << true << true;
        QTest::newRow("other CA trusted") << std::string("localhost") << false << false;
    }
    void a_real_tls_handshake_succeeds() {
        QFETCH(std::string, host);
        QFETCH(bool, trust_the_ca);
        QFETCH(bool, connects);
        const auto files = ensure_local_ca(dir());
        const auto other = ensure_local_ca(dir("other"));

        httplib::SSLServer server(files.server_certificate.c_str(), files.server_key.c_str());
        QVERIFY(server.is_valid());
        server.Get("/", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("hello", "text/plain");
        });
        const int port = server.bind_to_any_port("127.0.0.1");
        QVERIFY(port > 0);
        std::thread listener([&] { server.listen_after_bind(); });
        // stop() before the accept loop runs would be lost, and the join would wait for good.
        while (!server.is_running()) std::this_thread::sleep_for(1ms);
        struct StopAndJoin {
            httplib::SSLServer& server;
            std::thread& thread;
            ~StopAndJoin() {
                server.stop();
                thread.join();
            }
        } stop_and_join{server, listener};

        httplib::SSLClient client(host, port);
        client.set_ca_cert_path(
            (trust_the_ca ? files.ca_certificate : other.ca_certificate).c_str());
        client.enable_server_certificate_verification(true);
        client.set_connection_timeout(5);
        client.set_read_timeout(5);
        const auto result = client.Get("/");
        QCOMPARE(static_cast<bool>(result), connects);
        if (connects) {
            QCOMPARE(result->status, 200);
            QCOMPARE(result->body, std::string("hello"));
        } else {
            QCOMPARE(result.error(), httplib::Error::SSLServerVerification);
        }
    }
};

QTEST_GUILESS_MAIN(LocalCaTest)
#include "test_local_ca.moc"
