#pragma once

// The main window's lasting line while settings the user saved have not reached the server yet.
// It stands in the status bar for as long as the settings store keeps them waiting (a passing
// message covers it for its own time only) and goes once the server has taken them, so the
// window never claims more than the server holds.

#include <QLabel>

class QStatusBar;

namespace velmora::backend {
class SettingsHandler;
}  // namespace velmora::backend

namespace velmora::gui {

class PendingSettingsNotice : public QLabel {
    Q_OBJECT

  public:
    // Adds itself to `status_bar`, which owns it, and follows `store` from now on: the store
    // tells the newest notice only.
    PendingSettingsNotice(QStatusBar* status_bar, backend::SettingsHandler& store);

  private:
    void _show_pending(bool pending);

    QStatusBar* _status_bar;
};

}  // namespace velmora::gui
