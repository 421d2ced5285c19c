#pragma once

// Preferences that belong to this computer rather than to the account: the dictation shortcut,
// the microphone and whether recent dictations are kept. They live in a file of their own,
// $XDG_CONFIG_HOME/Velmora/preferences.json, and never go to the backend (a microphone name or a
// key grab means nothing on the user's other machines).
//
// The store is used from the GUI thread only.

#include <QObject>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::config {

enum class ShortcutMode {
    Toggle,      // a press switches dictation on or off
    PushToTalk,  // dictation runs while the keys are held
};

struct LocalPreferences {
    // Qt's portable key sequence text ("Ctrl+Alt+Space"); empty when no shortcut is wanted.
    std::string shortcut = "Ctrl+Alt+Space";
    ShortcutMode shortcut_mode = ShortcutMode::Toggle;
    // The input device's name as the sound library reports it; empty for the system default.
    std::string microphone;
    bool history_enabled = true;

    bool operator==(const LocalPreferences&) const = default;
};

// The names the file uses for the modes.
const char* shortcut_mode_name(ShortcutMode mode);

// The file's text for `preferences`, and the preferences a file's text gives: every key that is
// missing, of the wrong type or out of range keeps its default (unknown keys are ignored), and a
// text that is not a JSON object at all, or is larger than any file we write, gives the defaults.
std::string preferences_text(const LocalPreferences& preferences);
LocalPreferences parse_preferences(std::string_view text);

class LocalPreferencesStore : public QObject {
    Q_OBJECT

  public:
    // The process's store, loaded from local_preferences_path() on first use.
    static LocalPreferencesStore& instance();

    // $XDG_CONFIG_HOME/Velmora/preferences.json.
    static std::filesystem::path path();

    const LocalPreferences& get() const { return _current; }

    // Takes `preferences` for this run and writes them to the file (atomically, mode 0600).
    // Throws base::Error when the file cannot be written; the new values apply all the same.
    void set(const LocalPreferences& preferences);

    // Reads the file again (tests, and a second start's view of the first one's file).
    void reload();

  signals:
    void changed();

  private:
    LocalPreferencesStore();
    LocalPreferences _current;
};

}  // namespace velmora::config
