#pragma once

// The explanation boxes of a missing permission: a modal information box that says why
// dictation needs it and where it is granted, and, once the user has read it, the settings
// where it is granted (a System Settings pane on macOS, the desktop's sound settings on Linux
// when they are installed). What the boxes say and what opens comes from the permissions layer.

class QString;
class QWidget;

namespace velmora::permissions {
struct PermissionExplanation;
}  // namespace velmora::permissions

namespace velmora::gui {

// The microphone's box, on `parent_widget` (may be null), with `app_name` in its text.
void request_microphone_permission_dialog(QWidget* parent_widget, const QString& app_name);
// The same for accessibility (synthetic key presses).
void request_accessibility_permission_dialog(QWidget* parent_widget, const QString& app_name);

// The box behind the two above: `explanation`'s title, its text with every "{app_name}"
// replaced, its note as informative text, one OK button; then its settings open. Returns when
// the box has closed. A failure to show the box is logged and reported, and the settings still
// open.
void _show_permission_dialog_impl(QWidget* parent, const QString& app_name,
                                  const permissions::PermissionExplanation& explanation);

}  // namespace velmora::gui
