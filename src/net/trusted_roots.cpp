#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "config/deployment.h"
#include "net/curl_roots.h"
#include "net/tls.h"

namespace velmora::net {
namespace {

std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct InfosFree {
    void operator()(STACK_OF(X509_INFO) * infos) const {
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
};

struct RootsCache {
    std::mutex mutex;
    std::filesystem::path bundle;
    std::string extra;
    bool built = false;
    std::shared_ptr<const std::string> pem;
};

}  // namespace

struct TrustedRootsStore {
    std::shared_ptr<const std::string> pem;  // the text the store was parsed from
    std::unique_ptr<X509_STORE, StoreFree> store;
    curl_blob blob{};  // the text for a handle that cannot take the store
};

namespace {

// Every certificate (and revocation list) of the PEM text, as libcurl's own loading of a CA
// blob reads them; intermediates count as trust anchors, as they do for libcurl's own stores.
std::unique_ptr<X509_STORE, StoreFree> parse_store(const std::string& pem) {
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!store || !bio) return nullptr;
    std::unique_ptr<STACK_OF(X509_INFO), InfosFree> infos(
        PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
    if (!infos) return nullptr;
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        if (info->x509 != nullptr && X509_STORE_add_cert(store.get(), info->x509) == 1) ++added;
        if (info->crl != nullptr) (void)X509_STORE_add_crl(store.get(), info->crl);
    }
    if (added == 0) return nullptr;
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

CURLcode install_store(CURL* /*handle*/, void* ssl_ctx, void* user) {
    auto* roots = static_cast<TrustedRootsStore*>(user);
    // The context takes its own reference; the shared store is only ever read from here on.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots->store.get());
    return CURLE_OK;
}

struct StoreCache {
    std::mutex mutex;
    std::shared_ptr<const std::string> pem;
    std::shared_ptr<TrustedRootsStore> roots;
};

}  // namespace

std::shared_ptr<const std::string> trusted_roots_pem_text() {
    static auto* cache = new RootsCache();  // shared by every thread until the process ends
    const auto bundle = config::ca_bundle_path();
    const auto extra = config::extra_ca_file();
    std::lock_guard lock(cache->mutex);
    if (cache->built && cache->bundle == bundle && cache->extra == extra) return cache->pem;

    std::string text;
    std::error_code ec;
    if (std::filesystem::is_regular_file(bundle, ec)) {
        text = read_text_file(bundle);
    } else if (const auto* info = curl_version_info(CURLVERSION_NOW);
               info != nullptr && info->cainfo != nullptr) {
        text = read_text_file(info->cainfo);
    }
    if (!extra.empty()) {
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += read_text_file(extra);
    }
    cache->bundle = bundle;
    cache->extra = extra;
    cache->built = true;
    cache->pem = text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text));
    return cache->pem;
}

std::shared_ptr<const TrustedRootsStore> use_trusted_roots(CURL* handle) {
    static auto* cache = new StoreCache();  // shared by every thread until the process ends
    const auto pem = trusted_roots_pem_text();
    if (!pem) return nullptr;
    std::shared_ptr<TrustedRootsStore> roots;
    {
        std::lock_guard lock(cache->mutex);
        if (cache->pem != pem || !cache->roots) {
            auto built = std::make_shared<TrustedRootsStore>();
            built->pem = pem;
            built->store = parse_store(*pem);
            built->blob.data = const_cast<char*>(pem->data());
            built->blob.len = pem->size();
            built->blob.flags = CURL_BLOB_NOCOPY;  // `pem` lives as long as the blob
            cache->pem = pem;
            cache->roots = std::move(built);
        }
        roots = cache->roots;
    }
    if (roots->store) {
        // No CA file of libcurl's own either: the store is the whole trust.
        curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, roots.get());
        if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &install_store) == CURLE_OK) {
            return roots;
        }
    }
    // A libcurl without the callback (another TLS library), or text without a certificate:
    // the text as it is, for libcurl to judge.
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &roots->blob);
    return roots;
}

}  // namespace velmora::net
