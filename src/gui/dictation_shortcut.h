#pragma once

// The dictation shortcut: this computer's key combination, grabbed through the platform's global
// shortcut, starts and stops dictation from any application.
//
// In the "toggle" mode a press does exactly what a click on the recording view's microphone
// button does (the same flow, so the button, the floating circle and the status line follow).
// In the "hold to talk" mode the press starts dictation when it is off and the release stops it,
// but only when that press started it. A press counts only while the user is signed in and the
// recording view is usable; otherwise it is logged and ignored.
//
// The grab follows the local preferences: it is made when this object is created and made again
// whenever the preferences change. A combination another application holds is shown on the main
// window's status line, naming it.

#include <QObject>
#include <QTimer>
#include <string>

#include "config/local_preferences.h"
#include "platform/global_shortcut.h"

namespace velmora::gui {

class MainWindow;

class DictationShortcut : public QObject {
    Q_OBJECT

  public:
    enum class State {
        off,          // no shortcut wanted (empty preference)
        active,       // grabbed; presses arrive
        conflict,     // another application holds the combination
        unavailable,  // this session has no global shortcuts
        invalid,      // the preference names no combination that can be grabbed
    };

    // How long a release that came while its press's start was still under way waits for that
    // start to finish: past this the stop is forgotten rather than applied to a later start.
    static constexpr int PENDING_STOP_LIMIT_MS = 15000;

    explicit DictationShortcut(
        MainWindow& window, platform::GlobalShortcut& shortcut = platform::global_shortcut(),
        config::LocalPreferencesStore& preferences = config::LocalPreferencesStore::instance());
    ~DictationShortcut() override;
    DictationShortcut(const DictationShortcut&) = delete;
    DictationShortcut& operator=(const DictationShortcut&) = delete;

    State state() const { return _state; }
    // The combination of the last attempt, as the preferences spell it.
    const std::string& sequence() const { return _sequence; }

    // The text shown on the main window for a combination another application holds.
    static QString conflict_message(const QString& sequence);

  private:
    void _apply_preferences();
    void _on_pressed();
    void _on_released();
    void _on_mic_state(bool is_on);
    bool _usable() const;

    MainWindow& _window;
    platform::GlobalShortcut& _shortcut;
    config::LocalPreferencesStore& _preferences;
    State _state = State::off;
    std::string _sequence;
    config::ShortcutMode _mode = config::ShortcutMode::Toggle;
    // Hold to talk: the current press started dictation, and its release is to stop it.
    bool _press_started = false;
    // Hold to talk: released before the start had finished; stop as soon as it has.
    bool _stop_when_started = false;
    QTimer _pending_stop_limit;
};

}  // namespace velmora::gui
