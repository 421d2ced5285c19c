#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "config/deployment.h"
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

struct RootsCache {
    std::mutex mutex;
    std::filesystem::path bundle;
    std::string extra;
    bool built = false;
    std::shared_ptr<const std::string> pem;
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

}  // namespace velmora::net
