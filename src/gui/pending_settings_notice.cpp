#include "gui/pending_settings_notice.h"

#include <QPointer>
#include <QStatusBar>

#include "backend/settings_handler.h"
#include "gui/texts.h"

namespace velmora::gui {

PendingSettingsNotice::PendingSettingsNotice(QStatusBar* status_bar,
                                             backend::SettingsHandler& store)
    : QLabel(pending_settings_text(), status_bar), _status_bar(status_bar) {
    setObjectName(QStringLiteral("PendingSettingsNotice"));
    setTextFormat(Qt::PlainText);
    setAccessibleName(pending_settings_text());
    _status_bar->addWidget(this, 1);
    _show_pending(store.has_pending_settings());
    // The store lives for the whole process, a window may not: the handler holds the line
    // weakly.
    store.set_pending_changed_handler([line = QPointer<PendingSettingsNotice>(this)](bool pending) {
        if (line) line->_show_pending(pending);
    });
}

void PendingSettingsNotice::_show_pending(bool pending) {
    if (pending && !_status_bar->currentMessage().isEmpty()) {
        // A passing message is up: hidden the way the status bar hides its widgets for one, so
        // that the bar shows the line again when the message ends.
        hide();
        setAttribute(Qt::WA_WState_ExplicitShowHide, false);
        return;
    }
    setVisible(pending);
}

}  // namespace velmora::gui
