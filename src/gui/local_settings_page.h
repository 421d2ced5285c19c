#pragma once

// The settings window's "This Computer" page: the preferences that belong to this machine and
// never go to the backend. The microphone, the dictation shortcut (captured from the keyboard,
// or cleared to turn it off), how it works (press to start and stop, or hold to talk), and
// whether recent dictations are kept. The controls start from the local preferences store and go
// back to it on save().
//
// The microphone list is "System default" and the sound library's input devices by name. Reading
// them takes about half a second (the library looks at every device again, so that one plugged
// in since shows), so it runs on a worker once the page is first shown; until it ends the list
// holds the saved choice only. A saved device that is not present shows as "NAME (not
// connected)" and stays chosen until the user picks another.
//
// A newly chosen combination is tried against the platform's global shortcut at once, and the
// page says next to the field when another application holds it. In a session without global
// shortcuts (no X11) the page says so and the shortcut's controls are disabled.

#include <QWidget>
#include <string>
#include <vector>

#include "async/scope.h"
#include "config/local_preferences.h"
#include "platform/global_shortcut.h"

class QCheckBox;
class QComboBox;
class QKeySequenceEdit;
class QLabel;
class QPushButton;
class QRadioButton;

namespace velmora::gui {

class LocalSettingsPage : public QWidget {
    Q_OBJECT

  public:
    explicit LocalSettingsPage(
        QWidget* parent = nullptr,
        config::LocalPreferencesStore& preferences = config::LocalPreferencesStore::instance(),
        platform::GlobalShortcut& shortcut = platform::global_shortcut());

    // The controls' values into the store (which writes its file and tells its listeners). A
    // file that cannot be written is logged; the values apply to this run all the same.
    void save();

    // The preferences as the controls show them now.
    config::LocalPreferences edited() const;

    // Each entry's data is the device name saved for it (empty for the system default).
    QComboBox* microphone_combo() const { return _microphone_combo; }
    // True once the input devices were read and put into the list.
    bool microphones_listed() const { return _microphones_listed; }
    QKeySequenceEdit* shortcut_edit() const { return _shortcut_edit; }
    QPushButton* clear_shortcut_button() const { return _clear_button; }
    QLabel* shortcut_status_label() const { return _status_label; }
    QRadioButton* toggle_mode_radio() const { return _toggle_radio; }
    QRadioButton* hold_mode_radio() const { return _hold_radio; }
    QCheckBox* history_check_box() const { return _history_check; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void _load();
    async::Task<void> _list_microphones();
    // The list as the devices `present` and the choices to keep make it; the current choice
    // stays chosen.
    void _fill_microphones(const std::vector<std::string>& present);
    // Keeps the first combination of what was typed and tells whether it can be grabbed.
    void _on_shortcut_edited();
    void _check_shortcut();

    config::LocalPreferencesStore& _preferences;
    platform::GlobalShortcut& _shortcut;
    bool _shortcuts_available = true;
    bool _microphones_listed = false;

    QKeySequenceEdit* _shortcut_edit = nullptr;
    QPushButton* _clear_button = nullptr;
    QLabel* _status_label = nullptr;
    QRadioButton* _toggle_radio = nullptr;
    QRadioButton* _hold_radio = nullptr;
    QCheckBox* _history_check = nullptr;
    QComboBox* _microphone_combo = nullptr;
    // The listing; the last member, so that it ends before the controls go.
    async::TaskScope _tasks;
};

}  // namespace velmora::gui
