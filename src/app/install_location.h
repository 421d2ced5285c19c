#pragma once

// The start-up check that the application runs from the system's Applications folder (macOS).
// When the running bundle lies elsewhere the user is asked to move it there; the check copies
// it, deletes the running copy and has the process quit, or quits at once when the user
// declines. Only when the bundle is already in place, when no bundle is found, or when an older
// copy could not be replaced does start-up go on.

#include <QString>
#include <optional>

#include "platform/install_location.h"

namespace velmora::app {

// The message boxes of the check; the real ones are modal QMessageBox without a parent, shown
// before the main event loop runs.
class InstallLocationDialogs {
  public:
    virtual ~InstallLocationDialogs() = default;
    // A Yes/No question; true when the user chose Yes. `default_yes` picks the default button.
    virtual bool question(const QString& title, const QString& text, bool default_yes) = 0;
    virtual void information(const QString& title, const QString& text) = 0;
    virtual void critical(const QString& title, const QString& text) = 0;
};

// The QMessageBox implementation.
InstallLocationDialogs& message_box_dialogs();

// Runs the check. std::nullopt when start-up goes on; otherwise the exit status the process must
// end with (the caller ends the process, so that it can log its last line first). `app_name` is
// the name the dialogs give the application.
std::optional<int> _check_and_move_app_to_applications(
    const QString& app_name,
    platform::InstallLocationSystem& system = platform::install_location_system(),
    InstallLocationDialogs& dialogs = message_box_dialogs());

}  // namespace velmora::app
