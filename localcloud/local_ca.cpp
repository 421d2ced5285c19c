#include "localcloud/local_ca.h"
#include "localcloud/private_files.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <system_error>

namespace velmora::localcloud {
namespace {

namespace fs = std::filesystem;

// --- OpenSSL handles -----------------------------------------------------------------------------

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* handle) const {
        Free(handle);
    }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Key text on its way to a file; wiped before its memory is freed.
struct Wiped {
    std::string bytes;
    Wiped() = default;
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// OpenSSL's own reason for the last failure (its texts never carry key material), and a clean
// error queue for whoever calls OpenSSL next on this thread.
std::string openssl_reason() {
    std::string reason;
    while (const unsigned long code = ERR_get_error()) {
        std::array<char, 256> text{};
        ERR_error_string_n(code, text.data(), text.size());
        if (!reason.empty()) reason += "; ";
        reason += text.data();
    }
    return reason.empty() ? "no reason given" : reason;
}

[[noreturn]] void throw_openssl_error(const std::string& what) {
    throw LocalCaError(what + ": " + openssl_reason());
}

constexpr const char* CA_CERTIFICATE = "ca.pem";
constexpr const char* CA_KEY = "ca.key";
constexpr const char* SERVER_CERTIFICATE = "server.pem";
constexpr const char* SERVER_KEY = "server.key";
constexpr const char* SERVER_HOST = "localhost";
constexpr const char* SERVER_IP = "127.0.0.1";
// Far more than any PEM file this code writes; a larger file is not one of ours.
constexpr std::size_t MAX_PEM_BYTES = std::size_t{64} * 1024;
// The authority is renewed well before it ends so that a server certificate it signs still has
// weeks to live (a server certificate never outlives its authority).
constexpr std::chrono::hours CA_RENEWAL_MARGIN{24 * 30};

constexpr fs::perms KEY_PERMISSIONS = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms CERTIFICATE_PERMISSIONS =
    KEY_PERMISSIONS | fs::perms::group_read | fs::perms::others_read;

struct Authority {
    X509Ptr certificate;
    KeyPtr key;
};

// Whether `file` now holds a PEM file's text; false for a file that is missing, too large or
// cannot be read (a link, a folder): each of those is replaced by a new file.
bool read_pem(const fs::path& path, PrivateFile& file) {
    try {
        read_private_file(path, MAX_PEM_BYTES, file);
    } catch (const fs::filesystem_error&) {
        return false;
    }
    return file.found && !file.oversized;
}

BioPtr memory_bio(const std::string& text) {
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) throw_openssl_error("cannot read a PEM text");
    return bio;
}

// Refuses to ask for a pass phrase: our keys have none, and a key with one is not ours.
int no_pass_phrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*user_data*/) {
    return 0;
}

X509Ptr load_certificate(const fs::path& path) {
    PrivateFile file;
    if (!read_pem(path, file)) return nullptr;
    X509Ptr certificate(
        PEM_read_bio_X509(memory_bio(file.content).get(), nullptr, no_pass_phrase, nullptr));
    ERR_clear_error();
    return certificate;
}

KeyPtr load_key(const fs::path& path) {
    PrivateFile file;
    if (!read_pem(path, file)) return nullptr;
    KeyPtr key(
        PEM_read_bio_PrivateKey(memory_bio(file.content).get(), nullptr, no_pass_phrase, nullptr));
    ERR_clear_error();
    return key;
}

// notBefore <= now and notAfter > now + margin.
bool valid_through(const X509* certificate, std::time_t now, std::chrono::seconds margin) {
    std::time_t start = now;
    std::time_t end = now + static_cast<std::time_t>(margin.count());
    const bool valid = X509_cmp_time(X509_get0_notBefore(certificate), &start) == -1 &&
                       X509_cmp_time(X509_get0_notAfter(certificate), &end) == 1;
    ERR_clear_error();
    return valid;
}

std::optional<Authority> load_authority(const fs::path& dir, std::time_t now) {
    Authority ca{load_certificate(dir / CA_CERTIFICATE), load_key(dir / CA_KEY)};
    if (!ca.certificate || !ca.key) return std::nullopt;
    const bool usable = X509_check_ca(ca.certificate.get()) >= 1 &&
                        X509_check_private_key(ca.certificate.get(), ca.key.get()) == 1 &&
                        X509_verify(ca.certificate.get(), ca.key.get()) == 1 &&
                        valid_through(ca.certificate.get(), now, CA_RENEWAL_MARGIN);
    ERR_clear_error();
    if (!usable) return std::nullopt;
    return ca;
}

bool server_certificate_usable(const fs::path& dir, const Authority& ca, std::time_t now) {
    const auto certificate = load_certificate(dir / SERVER_CERTIFICATE);
    const auto key = load_key(dir / SERVER_KEY);
    if (!certificate || !key) return false;
    const bool usable = X509_check_issued(ca.certificate.get(), certificate.get()) == X509_V_OK &&
                        X509_verify(certificate.get(), ca.key.get()) == 1 &&
                        X509_check_private_key(certificate.get(), key.get()) == 1 &&
                        X509_check_host(certificate.get(), SERVER_HOST, 0, 0, nullptr) == 1 &&
                        X509_check_ip_asc(certificate.get(), SERVER_IP, 0) == 1 &&
                        valid_through(certificate.get(), now, RENEWAL_MARGIN);
    ERR_clear_error();
    return usable;
}

// --- Making certificates -------------------------------------------------------------------------

KeyPtr make_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) throw_openssl_error("cannot make a P-256 key");
    return key;
}

// 127 random bits: unique in practice, positive and never zero.
void set_random_serial(X509* certificate) {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw_openssl_error("cannot draw a serial number");
    }
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7f) | 0x40);
    BignumPtr serial(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (!serial ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) == nullptr) {
        throw_openssl_error("cannot set a serial number");
    }
}

void set_common_name(X509_NAME* name, const std::string& common_name) {
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                   -1, 0) != 1) {
        throw_openssl_error("cannot set a certificate's name");
    }
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
        throw_openssl_error(std::string("cannot add the certificate extension ") + OBJ_nid2sn(nid));
    }
}

// A certificate for `key` with a random serial, valid from a little before `now` to `not_after`,
// and the subject's name set (the issuer's name and the extensions follow).
X509Ptr new_certificate(EVP_PKEY* key, const std::string& common_name, std::time_t now,
                        std::time_t not_after) {
    X509Ptr certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) {
        throw_openssl_error("cannot make a certificate");
    }
    set_random_serial(certificate.get());
    const std::time_t not_before = now - std::chrono::seconds(BACKDATING).count();
    if (ASN1_TIME_set(X509_getm_notBefore(certificate.get()), not_before) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(certificate.get()), not_after) == nullptr) {
        throw_openssl_error("cannot set a certificate's validity");
    }
    set_common_name(X509_get_subject_name(certificate.get()), common_name);
    if (X509_set_pubkey(certificate.get(), key) != 1) {
        throw_openssl_error("cannot set a certificate's public key");
    }
    return certificate;
}

void sign(X509* certificate, EVP_PKEY* issuer_key) {
    if (X509_sign(certificate, issuer_key, EVP_sha256()) <= 0) {
        throw_openssl_error("cannot sign a certificate");
    }
}

std::string utc_date(std::time_t time) {
    std::tm parts{};
    gmtime_r(&time, &parts);
    std::array<char, 32> text{};
    const auto length = std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", &parts);
    return std::string(text.data(), length);
}

Authority make_authority(std::time_t now) {
    Authority ca{nullptr, make_key()};
    // The date tells two generations of the authority apart in a trust store or a TLS error.
    ca.certificate = new_certificate(ca.key.get(), "Velmora Local Cloud CA " + utc_date(now), now,
                                     now + std::chrono::seconds(CA_LIFETIME).count());
    X509* certificate = ca.certificate.get();
    if (X509_set_issuer_name(certificate, X509_get_subject_name(certificate)) != 1) {
        throw_openssl_error("cannot set the authority's issuer");
    }
    add_extension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    add_extension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(certificate, certificate, NID_subject_key_identifier, "hash");
    add_extension(certificate, certificate, NID_authority_key_identifier, "keyid:always");
    sign(certificate, ca.key.get());
    return ca;
}

std::time_t not_after_of(const X509* certificate) {
    std::tm parts{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &parts) != 1) {
        throw_openssl_error("cannot read the authority's end of validity");
    }
    return timegm(&parts);
}

Authority make_server_certificate(const Authority& ca, std::time_t now) {
    Authority server{nullptr, make_key()};
    const std::time_t not_after =
        std::min(now + std::chrono::seconds(SERVER_CERTIFICATE_LIFETIME).count(),
                 not_after_of(ca.certificate.get()));
    server.certificate = new_certificate(server.key.get(), SERVER_HOST, now, not_after);
    X509* certificate = server.certificate.get();
    if (X509_set_issuer_name(certificate, X509_get_subject_name(ca.certificate.get())) != 1) {
        throw_openssl_error("cannot set the server certificate's issuer");
    }
    X509* issuer = ca.certificate.get();
    add_extension(certificate, issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(certificate, issuer, NID_key_usage, "critical,digitalSignature");
    add_extension(certificate, issuer, NID_ext_key_usage, "serverAuth");
    add_extension(certificate, issuer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_extension(certificate, issuer, NID_subject_key_identifier, "hash");
    add_extension(certificate, issuer, NID_authority_key_identifier, "keyid:always");
    sign(certificate, ca.key.get());
    return server;
}

// The text a BIO collected; the BIO's own buffer is a secure-heap one for keys.
void take_bio_text(BIO* bio, std::string& out) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || data == nullptr) throw_openssl_error("cannot encode PEM");
    out.assign(data, static_cast<std::size_t>(length));
}

void write_certificate(const fs::path& path, X509* certificate) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
        throw_openssl_error("cannot encode the certificate for " + path.string());
    }
    std::string text;
    take_bio_text(bio.get(), text);
    write_file_atomically(path, text, CERTIFICATE_PERMISSIONS);
}

void write_key(const fs::path& path, EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw_openssl_error("cannot encode the key for " + path.string());
    }
    Wiped text;
    take_bio_text(bio.get(), text.bytes);
    write_file_atomically(path, text.bytes, KEY_PERMISSIONS);
}

// Key first: a crash between the two writes leaves a pair that does not match, which the next
// start replaces, never a certificate whose key is lost.
void write_pair(const fs::path& dir, const char* certificate_name, const char* key_name,
                const Authority& pair) {
    write_key(dir / key_name, pair.key.get());
    write_certificate(dir / certificate_name, pair.certificate.get());
}

}  // namespace

TlsFiles ensure_local_ca(const fs::path& dir, std::chrono::system_clock::time_point now) {
    if (fs::create_directories(dir)) fs::permissions(dir, fs::perms::owner_all);
    const std::time_t at = std::chrono::system_clock::to_time_t(now);
    auto ca = load_authority(dir, at);
    bool new_authority = false;
    if (!ca) {
        ca = make_authority(at);
        write_pair(dir, CA_CERTIFICATE, CA_KEY, *ca);
        new_authority = true;
    }
    if (new_authority || !server_certificate_usable(dir, *ca, at)) {
        write_pair(dir, SERVER_CERTIFICATE, SERVER_KEY, make_server_certificate(*ca, at));
    }
    return TlsFiles{dir / CA_CERTIFICATE, dir / SERVER_CERTIFICATE, dir / SERVER_KEY};
}

}  // namespace velmora::localcloud
