#pragma once

// Small text helpers the windows share.

#include <QString>

namespace velmora::gui {

// The application's name in the windows' texts: the one set at start-up, else "Velmora".
QString application_display_name();

// What the windows say while settings the user saved have not reached the server yet.
QString pending_settings_text();

// Outside text (a backend value, a path) placed inside one of the windows' rich texts: shown as
// the characters it holds. Single quotes too, since that markup quotes its attributes with them.
QString html_escaped(const QString& text);

}  // namespace velmora::gui
