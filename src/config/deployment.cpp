#include "config/deployment.h"

#include <cstdlib>

#include "config/resources.h"

namespace velmora::config {
namespace {

std::string setting(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value != nullptr && value[0] != '\0') {
        return value;
    }
    return fallback;
}

}  // namespace

std::string cloud_function_url() {
    return setting("CLOUD_FUNCTION_URL", VELMORA_DEFAULT_CLOUD_FUNCTION_URL);
}

std::string update_url() {
    return setting("VELMORA_UPDATE_URL", VELMORA_DEFAULT_UPDATE_URL);
}

std::string transcription_url() {
    return setting("VELMORA_TRANSCRIPTION_URL", VELMORA_DEFAULT_TRANSCRIPTION_URL);
}

std::string website_origin() {
    return setting("VELMORA_WEBSITE_ORIGIN", VELMORA_DEFAULT_WEBSITE_ORIGIN);
}

std::string geolocation_url() {
    return setting("VELMORA_GEOLOCATION_URL", VELMORA_DEFAULT_GEOLOCATION_URL);
}

std::string log_upload_url() {
    return setting("VELMORA_LOG_UPLOAD_URL", VELMORA_DEFAULT_LOG_UPLOAD_URL);
}

std::string extra_ca_file() {
    return setting("VELMORA_EXTRA_CA_FILE", "");
}

bool sign_in_state_required() {
    return setting("VELMORA_SIGN_IN_STATE", VELMORA_DEFAULT_SIGN_IN_STATE) == "required";
}

std::filesystem::path ca_bundle_path() {
    return resource_path("cacert.pem", "certs");
}

}  // namespace velmora::config
