/*
 * Resolves each service setting on demand and checks the resulting values for mistakes. Every
 * getter goes through setting(), which looks at the environment on each call, so nothing is cached
 * and a changed variable shows at the next call. deployment_problems() calls the same getters,
 * tests the form of each address and the state of the extra certificate file, and collects a
 * sentence for each failure instead of stopping at the first. The environment must not be modified
 * by another thread while these functions run, since getenv is not synchronised with such changes.
 */
#include "config/deployment.h"

#include <QString>
#include <QUrl>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <system_error>

#include "config/resources.h"

namespace velmora::config {
namespace {

// Returns a copy, so the result stays good if the environment changes later. The fallback must not
// be null, because a std::string is built from it.
std::string setting(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value != nullptr && value[0] != '\0') {
        return value;
    }
    return fallback;
}

// Whether `value` is an absolute address with a host and one of `schemes`.
bool is_address(const std::string& value, std::initializer_list<const char*> schemes) {
    // The host test matters because text without a scheme still parses as a relative URL:
    // "example.com/api" is all path, so its host is empty and it is refused.
    const QUrl url(QString::fromStdString(value), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    for (const char* allowed : schemes) {
        if (scheme == QLatin1String(allowed)) return true;
    }
    return false;
}

void check_web_address(std::vector<std::string>& problems, const char* variable,
                       const std::string& value) {
    if (!is_address(value, {"https", "http"})) {
        problems.push_back(std::string("The setting ") + variable +
                           " is not a web address: " + value);
    }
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
    // The empty fallback makes "unset" and "set to nothing" look the same, and
    // deployment_problems() then skips the file checks.
    return setting("VELMORA_EXTRA_CA_FILE", "");
}

bool sign_in_state_required() {
    // The match is exact and case-sensitive: "Required" or "true" gives false, just as "optional"
    // does.
    return setting("VELMORA_SIGN_IN_STATE", VELMORA_DEFAULT_SIGN_IN_STATE) == "required";
}

std::filesystem::path ca_bundle_path() {
    return resource_path("cacert.pem", "certs");
}

std::vector<std::string> deployment_problems() {
    std::vector<std::string> problems;
    check_web_address(problems, "CLOUD_FUNCTION_URL", cloud_function_url());
    check_web_address(problems, "VELMORA_UPDATE_URL", update_url());
    if (const auto transcription = transcription_url(); !is_address(transcription, {"wss", "ws"})) {
        problems.push_back(
            "The setting VELMORA_TRANSCRIPTION_URL is not a WebSocket address (wss://...): " +
            transcription);
    }
    check_web_address(problems, "VELMORA_WEBSITE_ORIGIN", website_origin());
    check_web_address(problems, "VELMORA_GEOLOCATION_URL", geolocation_url());
    check_web_address(problems, "VELMORA_LOG_UPLOAD_URL", log_upload_url());

    // Without the file every secure connection to a local stand-in fails with a certificate
    // error that names no file.
    if (const auto ca_file = extra_ca_file(); !ca_file.empty()) {
        const std::string named = "The certificate file named by VELMORA_EXTRA_CA_FILE ";
        std::error_code error;
        // The overload with an error code reports failure through its result instead of throwing.
        // It follows symbolic links, so a link to a regular file passes and a dangling one counts
        // as missing.
        const auto status = std::filesystem::status(ca_file, error);
        if (!std::filesystem::exists(status)) {
            problems.push_back(named + "does not exist: " + ca_file);
        } else if (!std::filesystem::is_regular_file(status)) {
            problems.push_back(named + "is not a file: " + ca_file);
        } else if (!std::ifstream(ca_file, std::ios::binary)) {
            // Opening the file is the real test of read permission, which the status alone does
            // not settle. The temporary stream closes again at once.
            problems.push_back(named + "cannot be read: " + ca_file);
        }
    }
    return problems;
}

}  // namespace velmora::config
