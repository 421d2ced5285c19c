#include "backend/pending_settings.h"

#include <QByteArray>
#include <QCryptographicHash>

#include "base/json_limits.h"
#include "platform/paths.h"
#include "platform/private_files.h"

namespace velmora::backend {
namespace {

bool is_flat(const Json& v) {
    return !v.is_object() && !v.is_array();
}

}  // namespace

std::filesystem::path pending_settings_path(const std::string& account_id) {
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(account_id), QCryptographicHash::Sha256);
    return platform::user_data_dir() / PENDING_SETTINGS_FOLDER /
           (digest.toHex().toStdString() + ".json");
}

Json read_pending_settings(const std::string& account_id) {
    std::string text;
    const auto read = platform::read_small_file(pending_settings_path(account_id),
                                                MAX_PENDING_SETTINGS_BYTES, text);
    Json values = Json::object();
    if (!read.found || read.oversized) return values;
    // An object of flat values nests one level deep.
    const auto parsed = base::parse_ordered_json_limited(text, 1);
    if (!parsed || !parsed->is_object()) return values;
    for (const auto& [key, value] : parsed->items()) {
        if (is_flat(value)) values[key] = value;
    }
    return values;
}

void write_pending_settings(const std::string& account_id, const Json& values) {
    const auto path = pending_settings_path(account_id);
    Json flat = Json::object();
    for (const auto& [key, value] : values.items()) {
        if (is_flat(value)) flat[key] = value;
    }
    if (flat.empty()) {
        std::filesystem::remove(path);  // no error when there is none
        return;
    }
    platform::ensure_private_directory(path.parent_path());
    // Our own format, read back by nlohmann: a value that has no JSON text (NaN) becomes null
    // rather than a file that no longer parses.
    platform::write_file_atomically(path,
                                    flat.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace velmora::backend
