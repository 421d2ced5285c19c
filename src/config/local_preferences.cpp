/*
 * Keeps one set of preferences in memory and mirrors it to a JSON file. Reading goes from reload()
 * through parse_preferences(), which starts from the defaults and overwrites only the fields that
 * pass their check; writing goes from set() through preferences_text(). Both paths replace
 * _current before emitting changed(), and emit only if a value differs, so a slot that calls get()
 * sees the new values.
 */
#include "config/local_preferences.h"

#include <QFile>
#include <QSaveFile>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_limits.h"
#include "logging/log.h"
#include "platform/paths.h"

namespace velmora::config {
namespace {

// Far above any file we write; a larger one is not ours and is not read whole.
constexpr qint64 MAX_FILE_BYTES = qint64{64} * 1024;
// A key sequence or a device name longer than this is not one a person chose.
constexpr std::size_t MAX_TEXT_CHARS = 256;

const logging::Logger& logger() {
    static const auto instance = logging::get_logger("LocalPreferences");
    return instance;
}

// The length limit counts UTF-8 bytes, so 200 two-byte letters (400 bytes) are refused. The cast
// to unsigned char keeps bytes from 0x80 up, as in accented letters, from turning negative where
// char is signed and being taken for control characters.
bool is_valid_text(const nlohmann::json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() > MAX_TEXT_CHARS) return false;
    // Control characters have no place in a key sequence or a device name.
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

const char* shortcut_mode_name(ShortcutMode mode) {
    return mode == ShortcutMode::PushToTalk ? "push_to_talk" : "toggle";
}

std::string preferences_text(const LocalPreferences& preferences) {
    const nlohmann::ordered_json object = {
        {"shortcut", preferences.shortcut},
        {"shortcut_mode", shortcut_mode_name(preferences.shortcut_mode)},
        {"microphone", preferences.microphone},
        {"history_enabled", preferences.history_enabled},
    };
    return object.dump(2) + "\n";
}

LocalPreferences parse_preferences(std::string_view text) {
    LocalPreferences out;
    if (text.size() > static_cast<std::size_t>(MAX_FILE_BYTES)) return out;
    // The object itself uses one level, which leaves one for an unknown key holding a flat array
    // or object. {"a":{"b":{}}} has depth 3, so the whole text gives the defaults.
    const auto parsed = base::parse_json_limited(text, 2);
    if (!parsed || !parsed->is_object()) return out;
    const auto& object = *parsed;
    if (const auto it = object.find("shortcut"); it != object.end() && is_valid_text(*it)) {
        out.shortcut = it->get<std::string>();
    }
    if (const auto it = object.find("shortcut_mode"); it != object.end() && it->is_string()) {
        // Only this name needs a test: "toggle" and unknown names both leave the default, Toggle.
        if (*it == "push_to_talk") out.shortcut_mode = ShortcutMode::PushToTalk;
    }
    if (const auto it = object.find("microphone"); it != object.end() && is_valid_text(*it)) {
        out.microphone = it->get<std::string>();
    }
    if (const auto it = object.find("history_enabled"); it != object.end() && it->is_boolean()) {
        out.history_enabled = it->get<bool>();
    }
    return out;
}

// A changed() emitted during this load reaches nobody, as no slot can be connected yet; callers
// read the loaded values with get().
LocalPreferencesStore::LocalPreferencesStore() {
    reload();
}

LocalPreferencesStore& LocalPreferencesStore::instance() {
    static auto* store = new LocalPreferencesStore();  // the GUI's for the whole run
    return *store;
}

std::filesystem::path LocalPreferencesStore::path() {
    return platform::user_config_dir() / "preferences.json";
}

void LocalPreferencesStore::reload() {
    const auto file_path = path();
    QFile file(QString::fromStdString(file_path.string()));
    LocalPreferences loaded;
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            VLOG_WARNING(logger(), "Cannot read {}: {}; using the defaults.", file_path.string(),
                         file.errorString().toStdString());
        } else if (file.size() > MAX_FILE_BYTES) {
            VLOG_WARNING(logger(), "{} is too large to be ours; using the defaults.",
                         file_path.string());
        } else {
            // Asks for one byte over the limit in case the file grew after the size check: 65537
            // bytes then arrive, and parse_preferences() refuses them instead of parsing a cut-off
            // text.
            const QByteArray bytes = file.read(MAX_FILE_BYTES + 1);
            loaded = parse_preferences(std::string_view(bytes.constData(), bytes.size()));
        }
    }
    const bool differs = !(loaded == _current);
    _current = loaded;
    if (differs) emit changed();
}

// Memory is updated and changed() emitted before the file is touched, so a failed save still
// leaves the new values in force, and a slot that reads the file during the signal finds the old
// contents.
void LocalPreferencesStore::set(const LocalPreferences& preferences) {
    const bool differs = !(preferences == _current);
    _current = preferences;
    if (differs) emit changed();

    const auto file_path = path();
    std::error_code ec;
    // The error code is not examined: if the directory could not be made, opening the file below
    // fails and reports it.
    std::filesystem::create_directories(file_path.parent_path(), ec);
    // QSaveFile writes a temporary file next to the target and renames it over the old one on
    // commit: a crash or a full disk leaves the previous preferences whole.
    QSaveFile file(QString::fromStdString(file_path.string()));
    const std::string text = preferences_text(preferences);
    // The order matters, since the chain stops at the first failure: permissions are narrowed to
    // the owner before any content is written, and commit() runs only after the full length was
    // accepted, so a short write never replaces the old file.
    const bool written = file.open(QIODevice::WriteOnly) &&
                         file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
                         file.write(text.data(), static_cast<qint64>(text.size())) ==
                             static_cast<qint64>(text.size()) &&
                         file.commit();
    if (!written) {
        // The reason is copied before cancelWriting(), so the log line and the exception both
        // carry the error of the step that failed.
        const std::string reason = file.errorString().toStdString();
        file.cancelWriting();
        VLOG_WARNING(logger(), "Cannot save the preferences to {}: {}", file_path.string(), reason);
        throw base::Error("cannot save the preferences to " + file_path.string() + ": " + reason);
    }
}

}  // namespace velmora::config
