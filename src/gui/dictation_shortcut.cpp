#include "gui/dictation_shortcut.h"

#include <QPushButton>
#include <QStackedWidget>

#include "gui/main_window.h"
#include "gui/main_window_flows.h"
#include "gui/mic_button.h"
#include "gui/recording_view.h"
#include "logging/log.h"

namespace velmora::gui {
namespace {

const logging::Logger& logger() {
    static const auto instance = logging::get_logger("DictationShortcut");
    return instance;
}

}  // namespace

DictationShortcut::DictationShortcut(MainWindow& window, platform::GlobalShortcut& shortcut,
                                     config::LocalPreferencesStore& preferences)
    : _window(window), _shortcut(shortcut), _preferences(preferences) {
    _pending_stop_limit.setSingleShot(true);
    _pending_stop_limit.setInterval(PENDING_STOP_LIMIT_MS);
    connect(&_pending_stop_limit, &QTimer::timeout, this, [this] {
        if (!_stop_when_started) return;
        VLOG_INFO(logger(), "The start begun by the shortcut never finished; its stop is dropped.");
        _stop_when_started = false;
    });
    connect(&_preferences, &config::LocalPreferencesStore::changed, this,
            [this] { _apply_preferences(); });
    connect(&_window.flows(), &MainWindowFlows::mic_button_update_signal, this,
            [this](bool is_on, const QString&, const QString&) { _on_mic_state(is_on); });
    _apply_preferences();
}

DictationShortcut::~DictationShortcut() {
    _shortcut.unregister();
}

QString DictationShortcut::conflict_message(const QString& sequence) {
    return sequence +
           QStringLiteral(" is used by another application; choose another shortcut in Settings.");
}

void DictationShortcut::_apply_preferences() {
    const config::LocalPreferences& wanted = _preferences.get();
    _mode = wanted.shortcut_mode;
    // A mode change alone keeps the grab; a failed grab is tried again on every change, since
    // the other application may have let go.
    if (wanted.shortcut == _sequence && _state == State::active) return;
    _sequence = wanted.shortcut;
    _press_started = false;
    _stop_when_started = false;
    if (_sequence.empty()) {
        _shortcut.unregister();
        _state = State::off;
        VLOG_INFO(logger(), "No dictation shortcut is set.");
        return;
    }
    try {
        _shortcut.register_shortcut(_sequence,
                                    {[this] { _on_pressed(); }, [this] { _on_released(); }});
        _state = State::active;
        VLOG_INFO(logger(), "Dictation shortcut {} registered ({}).", _sequence,
                  config::shortcut_mode_name(_mode));
    } catch (const platform::ShortcutConflict& e) {
        _state = State::conflict;
        VLOG_WARNING(logger(), "Dictation shortcut {} not registered: {}", _sequence, e.what());
        _window.flows()._show_snackbar_slot(conflict_message(QString::fromStdString(_sequence)));
    } catch (const platform::ShortcutUnavailable& e) {
        _state = State::unavailable;
        VLOG_INFO(logger(), "No dictation shortcut in this session: {}", e.what());
    } catch (const platform::ShortcutError& e) {
        _state = State::invalid;
        VLOG_WARNING(logger(), "Dictation shortcut '{}' not registered: {}", _sequence, e.what());
    }
}

bool DictationShortcut::_usable() const {
    const MainWindowFlows& flows = _window.flows();
    const CoreConnection* core = flows.core();
    return core != nullptr && !flows.is_closing() && core->are_core_services_running() &&
           _window.stacked_widget()->currentWidget() == _window.mic_view() &&
           _window.mic_view()->mic_button()->isEnabled();
}

void DictationShortcut::_on_pressed() {
    _stop_when_started = false;
    _pending_stop_limit.stop();
    if (!_usable()) {
        VLOG_INFO(logger(),
                  "Dictation shortcut pressed while dictation cannot start (signed out, busy or "
                  "closing); ignored.");
        return;
    }
    if (_mode == config::ShortcutMode::Toggle) {
        VLOG_INFO(logger(), "Dictation shortcut pressed: toggling dictation.");
        _window.flows().request_mic_toggle();
        return;
    }
    if (_window.flows().core()->is_mic_publishing()) {
        // Already on (started by a click): the hold neither starts nor, on release, stops it.
        VLOG_INFO(logger(), "Dictation shortcut held while dictation is already on.");
        return;
    }
    VLOG_INFO(logger(), "Dictation shortcut held: starting dictation.");
    _press_started = true;
    _window.flows().request_mic_toggle();
}

void DictationShortcut::_on_released() {
    if (_mode != config::ShortcutMode::PushToTalk || !_press_started) return;
    _press_started = false;
    const CoreConnection* core = _window.flows().core();
    if (core == nullptr || _window.flows().is_closing() || !core->are_core_services_running()) {
        return;
    }
    if (core->is_mic_publishing() || core->is_toggle_under_way()) {
        // A start still under way is stopped by the core as soon as it has finished.
        VLOG_INFO(logger(), "Dictation shortcut released: stopping dictation.");
        _window.flows().request_mic_toggle();
        return;
    }
    VLOG_INFO(logger(),
              "Dictation shortcut released while its start is under way: stopping "
              "once it has started.");
    _stop_when_started = true;
    _pending_stop_limit.start();
}

void DictationShortcut::_on_mic_state(bool is_on) {
    if (!_stop_when_started) return;
    // The start ended one way or the other: a failed one leaves nothing to stop.
    _stop_when_started = false;
    _pending_stop_limit.stop();
    if (is_on && _usable()) {
        VLOG_INFO(logger(), "Dictation started after the shortcut's release: stopping it.");
        _window.flows().request_mic_toggle();
    }
}

}  // namespace velmora::gui
