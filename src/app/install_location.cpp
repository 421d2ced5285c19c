/*
 * Decides at start-up whether the process may go on or must end with a given status. The running
 * bundle's path is derived from the executable's folder and compared as text with the Applications
 * folder; a bundle outside it leads through up to two questions to a copy, a deletion and a quit.
 * File operations go through the system object and messages through the dialogs object, so the
 * sequence itself touches neither the disk nor the screen directly. Failures are caught where they
 * occur, and each catch block decides whether start-up continues.
 */
#include "app/install_location.h"

#include <QMessageBox>
#include <exception>
#include <filesystem>
#include <string>

#include "diagnostics/log_upload.h"
#include "logging/log.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;

// Created on first use, so it does not depend on the order in which static objects of other source
// files are initialised.
const logging::Logger& logger() {
    static const auto instance = logging::get_logger("InstallLocation");
    return instance;
}

// Holds no state, so one instance can serve every caller. Each call blocks until the user closes
// the box, which lets the check run as one straight sequence.
class MessageBoxDialogs : public InstallLocationDialogs {
  public:
    bool question(const QString& title, const QString& text, bool default_yes) override {
        // Whatever the box returns other than Yes counts as No.
        const auto answer =
            QMessageBox::question(nullptr, title, text, QMessageBox::Yes | QMessageBox::No,
                                  default_yes ? QMessageBox::Yes : QMessageBox::No);
        return answer == QMessageBox::Yes;
    }
    void information(const QString& title, const QString& text) override {
        QMessageBox::information(nullptr, title, text);
    }
    void critical(const QString& title, const QString& text) override {
        QMessageBox::critical(nullptr, title, text);
    }
};

// Inside a bundle the executable lies in <bundle>/Contents/MacOS. The path stays lexical (links
// are not resolved): it is what the user sees in the Finder.
fs::path bundle_of(const fs::path& executable_dir) {
    // For example, /Users/ann/Foo.app/Contents/MacOS/../.. normalises to /Users/ann/Foo.app/ with
    // a trailing slash.
    fs::path bundle = fs::absolute(executable_dir / ".." / "..").lexically_normal();
    // The trailing slash leaves the path without a filename, so parent_path() turns
    // /Users/ann/Foo.app/ into /Users/ann/Foo.app. The later ".app" suffix test and
    // current.filename() both depend on this.
    if (!bundle.has_filename() && bundle != bundle.root_path()) bundle = bundle.parent_path();
    return bundle;
}

// Call it only inside a catch block: std::current_exception() is null elsewhere.
QString current_error_text() {
    return QString::fromStdString(logging::exception_text(std::current_exception()));
}

}  // namespace

// Built on the first call; later calls return the same object, which the caller must not delete.
InstallLocationDialogs& message_box_dialogs() {
    static MessageBoxDialogs dialogs;
    return dialogs;
}

// Returns 0 when the user declined or the move went through, and 1 when the move step failed; in
// both cases a dialog has already told the user that the instance quits.
std::optional<int> _check_and_move_app_to_applications(const QString& app_name,
                                                       platform::InstallLocationSystem& system,
                                                       InstallLocationDialogs& dialogs) {
    if (!system.is_macos()) {
        VLOG_INFO(logger(), "Not macOS, skipping 'move to Applications' check.");
        return std::nullopt;
    }

    fs::path current;
    try {
        // Both the lookup of the folder and fs::absolute can throw, so the whole derivation stays
        // inside the try.
        current = bundle_of(system.executable_dir());
    } catch (const std::exception&) {
        // Without the executable's place there is nothing to move; the application still works
        // from wherever it is.
        VLOG_EXCEPTION_AT(logger(), spdlog::level::warn,
                          "The running executable's folder is unknown. Skipping move check.");
        return std::nullopt;
    }
    const std::string current_text = current.string();
    // An executable outside a bundle ends here: /home/ann/build/bin gives /home/ann, which lacks
    // the suffix, and start-up goes on without a dialog.
    if (!current_text.ends_with(".app") || !system.is_directory(current)) {
        VLOG_WARNING(logger(),
                     "Identified path '{}' is not a valid .app bundle. Skipping move check.",
                     current_text);
        return std::nullopt;
    }

    const fs::path applications = system.applications_dir();
    // The target keeps the bundle's name on disk, not app_name: "Foo 2.app" goes to "Foo 2.app" in
    // Applications and clashes only with an entry of that name.
    const fs::path target = applications / current.filename();
    VLOG_INFO(logger(), "Current application bundle: {}", current_text);
    VLOG_INFO(logger(), "Target application bundle: {}", target.string());

    // A plain text test on purpose: sub-folders of the Applications folder count as inside it.
    if (current_text.starts_with(applications.string())) {
        VLOG_INFO(logger(), "Application is already in /Applications folder. No action needed.");
        return std::nullopt;
    }

    // This must follow the test for being inside Applications. A bundle started from there has
    // itself as its target, and would otherwise be offered for deletion here.
    if (system.exists(target)) {
        VLOG_INFO(logger(), "An application already exists at {}.", target.string());
        const bool replace = dialogs.question(
            QStringLiteral("Replace Existing ") + app_name + QStringLiteral("?"),
            QStringLiteral("A version of ") + app_name +
                QStringLiteral(" already exists in your Applications folder.\n\nWould you like "
                               "to replace it with this version?"),
            false);
        if (!replace) {
            VLOG_INFO(logger(), "User chose not to replace the existing application.");
            dialogs.information(
                app_name + QStringLiteral(" Not Replaced"),
                QStringLiteral("The existing version of ") + app_name +
                    QStringLiteral(" in your Applications folder was not replaced.\n\nPlease "
                                   "launch the application from there for the best experience. "
                                   "This instance will now quit."));
            return 0;
        }
        VLOG_INFO(logger(), "User chose to replace the existing application.");
        try {
            system.remove_tree(target);
            VLOG_INFO(logger(), "Removed the existing application at {}.", target.string());
        } catch (const std::exception&) {
            VREPORT_ERROR(logger(), "Failed to remove the existing application at {}.",
                          target.string());
            dialogs.critical(
                QStringLiteral("Replacement Failed"),
                QStringLiteral("Failed to delete existing ") + app_name +
                    QStringLiteral(" in Applications folder:\n") + current_error_text() +
                    QStringLiteral("\n\nPlease delete it manually and try again, or launch this "
                                   "app from its current location."));
            // Start-up continues, matching the dialog's advice that the application can be
            // launched from its current location.
            return std::nullopt;
        }
    }

    const bool move = dialogs.question(
        QStringLiteral("Move ") + app_name + QStringLiteral(" to Applications Folder?"),
        QStringLiteral("It looks like you're running ") + app_name +
            QStringLiteral(" from outside your Applications folder.\n\nIt is mandatory to run this "
                           "application from the Applications folder for proper system "
                           "integration.\n\nWould you like to move it there now? If you select "
                           "'No', this application will quit."),
        true);
    if (!move) {
        VLOG_INFO(logger(), "User chose not to move the application.");
        dialogs.information(
            app_name + QStringLiteral(" Not Moved"),
            QStringLiteral("You chose not to move ") + app_name +
                QStringLiteral(" to the Applications folder.\n\nThis application is mandatory to "
                               "run from the Applications folder. This instance will now quit."));
        return 0;
    }

    VLOG_INFO(logger(), "User chose to move the application.");
    try {
        // Copying comes before deleting, so when the copy throws, the running bundle has not been
        // touched and the user can try again.
        system.copy_tree(current, target);
        VLOG_INFO(logger(), "Copied the application to {}.", target.string());
        // The inner try keeps a failed deletion away from the outer handler, which would report
        // the whole move as failed and return 1 although the copy is complete. The user still sees
        // "Move Complete" and the status stays 0.
        try {
            system.remove_tree(current);
            VLOG_INFO(logger(), "Removed the original application at {}.", current_text);
        } catch (const std::exception&) {
            // The copy in the Applications folder works; the user is told to launch that one.
            VREPORT_ERROR_AT(logger(), spdlog::level::warn,
                             "Failed to remove the original application at {}.", current_text);
        }
        dialogs.information(QStringLiteral("Move Complete"),
                            app_name + QStringLiteral(" has been moved to your Applications "
                                                      "folder.\n\nPlease launch the application "
                                                      "from there. This instance will now quit."));
        // Reached after the user has closed the message above. Showing the folder is a
        // convenience, so a false result is logged and does not change the exit status.
        if (!system.open_folder(applications)) {
            VLOG_WARNING(logger(), "Could not show {} in the file manager.", applications.string());
        }
        return 0;
    } catch (const std::exception&) {
        // What was copied stays; the next launch offers to replace it.
        VREPORT_ERROR(logger(), "Failed to move the application to {}.", target.string());
        // The exception text is still available here, because the outer handler is active until
        // the return.
        dialogs.critical(
            QStringLiteral("Move Failed"),
            QStringLiteral("Failed to move ") + app_name +
                QStringLiteral(" to Applications folder:\n") + current_error_text() +
                QStringLiteral("\n\nPlease move it manually or try again. This application will "
                               "now quit."));
        return 1;
    }
}

}  // namespace velmora::app
