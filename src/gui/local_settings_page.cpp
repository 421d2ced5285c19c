#include "gui/local_settings_page.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "async/blocking.h"
#include "base/error.h"
#include "logging/log.h"
#include "platform/audio_devices.h"

namespace velmora::gui {
namespace {

const logging::Logger& logger() {
    static const auto instance = logging::get_logger("SettingsWindow");
    return instance;
}

QString portable(const QKeySequence& keys) {
    return keys.toString(QKeySequence::PortableText);
}

QString system_default() {
    return QStringLiteral("System default");
}

}  // namespace

LocalSettingsPage::LocalSettingsPage(QWidget* parent, config::LocalPreferencesStore& preferences,
                                     platform::GlobalShortcut& shortcut)
    : QWidget(parent), _preferences(preferences), _shortcut(shortcut) {
    setObjectName(QStringLiteral("LocalSettingsContent"));
    // The page's own background shows through, as on the other pages' forms.
    setStyleSheet(
        QStringLiteral("QCheckBox, QRadioButton { background: transparent; }"
                       "QLabel#ShortcutStatusLabel { color: #F5B041; font-size: 9pt; }"));
    auto* form = new QFormLayout(this);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(10);
    form->setLabelAlignment(Qt::AlignLeft);

    _microphone_combo = new QComboBox(this);
    _microphone_combo->setObjectName(QStringLiteral("MicrophoneCombo"));
    _microphone_combo->setToolTip(QStringLiteral("The microphone dictation listens to"));
    form->addRow(new QLabel(QStringLiteral("Microphone:"), this), _microphone_combo);

    auto* shortcut_column = new QVBoxLayout();
    shortcut_column->setSpacing(4);
    auto* shortcut_row = new QHBoxLayout();
    _shortcut_edit = new QKeySequenceEdit(this);
    _shortcut_edit->setObjectName(QStringLiteral("ShortcutEdit"));
    _shortcut_edit->setToolTip(QStringLiteral("Click, then press the keys to use"));
    _clear_button = new QPushButton(QStringLiteral("Clear"), this);
    _clear_button->setObjectName(QStringLiteral("ClearShortcutButton"));
    _clear_button->setToolTip(QStringLiteral("No shortcut: dictation starts from the window"));
    _clear_button->setAutoDefault(false);
    shortcut_row->addWidget(_shortcut_edit, 1);
    shortcut_row->addWidget(_clear_button);
    shortcut_column->addLayout(shortcut_row);
    _status_label = new QLabel(this);
    _status_label->setObjectName(QStringLiteral("ShortcutStatusLabel"));
    _status_label->setTextFormat(Qt::PlainText);
    _status_label->setWordWrap(true);
    shortcut_column->addWidget(_status_label);
    form->addRow(new QLabel(QStringLiteral("Shortcut:"), this), shortcut_column);

    auto* modes = new QWidget(this);
    modes->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* modes_layout = new QVBoxLayout(modes);
    modes_layout->setContentsMargins(0, 0, 0, 0);
    modes_layout->setSpacing(5);
    _toggle_radio = new QRadioButton(QStringLiteral("Press to start and stop"), modes);
    _hold_radio = new QRadioButton(QStringLiteral("Hold to talk"), modes);
    auto* mode_group = new QButtonGroup(this);
    mode_group->addButton(_toggle_radio);
    mode_group->addButton(_hold_radio);
    modes_layout->addWidget(_toggle_radio);
    modes_layout->addWidget(_hold_radio);
    form->addRow(new QLabel(QStringLiteral("Shortcut mode:"), this), modes);

    _history_check = new QCheckBox(QStringLiteral("Keep recent dictations"), this);
    form->addRow(new QLabel(QString(), this), _history_check);

    connect(_shortcut_edit, &QKeySequenceEdit::editingFinished, this,
            [this] { _on_shortcut_edited(); });
    connect(_clear_button, &QPushButton::clicked, this, [this] {
        _shortcut_edit->clear();
        _check_shortcut();
    });

    _shortcuts_available = _shortcut.available();
    _load();
}

void LocalSettingsPage::_load() {
    const config::LocalPreferences& current = _preferences.get();
    // Until the devices are read: the saved choice, and the default to go back to.
    _microphone_combo->addItem(system_default(), QString());
    if (!current.microphone.empty()) {
        const QString saved = QString::fromStdString(current.microphone);
        _microphone_combo->addItem(saved, saved);
        _microphone_combo->setCurrentIndex(1);
    }
    _shortcut_edit->setKeySequence(QKeySequence::fromString(
        QString::fromStdString(current.shortcut), QKeySequence::PortableText));
    (current.shortcut_mode == config::ShortcutMode::PushToTalk ? _hold_radio : _toggle_radio)
        ->setChecked(true);
    _history_check->setChecked(current.history_enabled);
    if (!_shortcuts_available) {
        for (QWidget* control :
             {static_cast<QWidget*>(_shortcut_edit), static_cast<QWidget*>(_clear_button),
              static_cast<QWidget*>(_toggle_radio), static_cast<QWidget*>(_hold_radio)}) {
            control->setEnabled(false);
        }
        _status_label->setText(
            QStringLiteral("Global shortcuts are unavailable in this session (they need an X11 "
                           "desktop)."));
        return;
    }
    _check_shortcut();
}

void LocalSettingsPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The first showing reads the devices; the window builds the page anew at every opening.
    if (_tasks.empty() && !_microphones_listed) {
        (void)_tasks.start("list_microphones", _list_microphones());
    }
}

async::Task<void> LocalSettingsPage::_list_microphones() {
    std::vector<std::string> present;
    try {
        present = co_await async::run_blocking([] { return platform::list_input_devices(); });
    } catch (const std::exception& e) {
        // The list keeps the saved choice; a recording reports what it meets.
        VLOG_WARNING(logger(), "The input devices could not be listed: {}", e.what());
        co_return;
    }
    _fill_microphones(present);
}

void LocalSettingsPage::_fill_microphones(const std::vector<std::string>& present) {
    const QString chosen = _microphone_combo->currentData().toString();
    const QString saved = QString::fromStdString(_preferences.get().microphone);
    _microphone_combo->clear();
    _microphone_combo->addItem(system_default(), QString());
    for (const auto& name : present) {
        const QString device = QString::fromStdString(name);
        _microphone_combo->addItem(device, device);
    }
    for (const QString& kept : {saved, chosen}) {
        if (!kept.isEmpty() && _microphone_combo->findData(kept) < 0) {
            _microphone_combo->addItem(kept + QStringLiteral(" (not connected)"), kept);
        }
    }
    _microphone_combo->setCurrentIndex(std::max(0, _microphone_combo->findData(chosen)));
    _microphones_listed = true;
}

config::LocalPreferences LocalSettingsPage::edited() const {
    config::LocalPreferences preferences = _preferences.get();
    preferences.microphone = _microphone_combo->currentData().toString().toStdString();
    preferences.shortcut = portable(_shortcut_edit->keySequence()).toStdString();
    preferences.shortcut_mode =
        _hold_radio->isChecked() ? config::ShortcutMode::PushToTalk : config::ShortcutMode::Toggle;
    preferences.history_enabled = _history_check->isChecked();
    return preferences;
}

void LocalSettingsPage::save() {
    const config::LocalPreferences preferences = edited();
    VLOG_INFO(
        logger(),
        "Saving this computer's preferences: microphone '{}', shortcut '{}' ({}), keep "
        "recent {}.",
        preferences.microphone.empty() ? std::string("system default") : preferences.microphone,
        preferences.shortcut, config::shortcut_mode_name(preferences.shortcut_mode),
        preferences.history_enabled);
    try {
        _preferences.set(preferences);
    } catch (const base::Error& e) {
        VLOG_WARNING(logger(), "This computer's preferences apply to this run only: {}", e.what());
    }
}

void LocalSettingsPage::_on_shortcut_edited() {
    const QKeySequence keys = _shortcut_edit->keySequence();
    // The field records up to four combinations; a global shortcut is one.
    if (keys.count() > 1) _shortcut_edit->setKeySequence(QKeySequence(keys[0]));
    _check_shortcut();
}

void LocalSettingsPage::_check_shortcut() {
    const QString text = portable(_shortcut_edit->keySequence());
    if (text.isEmpty()) {
        _status_label->setText(QStringLiteral("No shortcut: dictation starts from the window."));
        return;
    }
    try {
        _shortcut.probe(text.toStdString());
        _status_label->clear();
    } catch (const platform::ShortcutConflict&) {
        _status_label->setText(text + QStringLiteral(" is used by another application; choose "
                                                     "another shortcut."));
    } catch (const platform::ShortcutError& e) {
        VLOG_INFO(logger(), "Shortcut {} cannot be used: {}", text.toStdString(), e.what());
        _status_label->setText(text + QStringLiteral(" cannot be used as a shortcut."));
    }
}

}  // namespace velmora::gui
