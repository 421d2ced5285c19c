#include "gui/texts.h"

#include <QCoreApplication>
#include <QLatin1Char>

namespace velmora::gui {

QString application_display_name() {
    const QString name = QCoreApplication::applicationName();
    return name.isEmpty() ? QStringLiteral("Velmora") : name;
}

QString pending_settings_text() {
    return QStringLiteral("Settings not saved to the server yet; %1 will keep trying.")
        .arg(application_display_name());
}

QString html_escaped(const QString& text) {
    return text.toHtmlEscaped().replace(QLatin1Char('\''), QStringLiteral("&#x27;"));
}

}  // namespace velmora::gui
