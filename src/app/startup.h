#pragma once

// The program's entry: the fixed order of start-up steps, the one event loop, the last-resort
// error path and the exit status. The steps are functions of their own so that tests can run
// them in-process; run_application puts them together.

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

class QWidget;

namespace velmora::gui {
class MainWindow;
}

namespace velmora::app {

// The Qt application name; the install-location texts and the main window use it.
inline constexpr const char* APPLICATION_NAME = "velmora";
// The font files registered at start-up, in this order, from the resource folder "fonts". The
// style sheet's monospace face comes from the system (fonts-dejavu-core), not from here.
inline constexpr const char* FONT_FILES[] = {"Inter-Regular.ttf", "Inter-Bold.ttf"};
inline constexpr const char* ICON_FILE = "velmora_logo_black.png";
inline constexpr double ICON_SCALE = 0.75;

// The shipped files cannot be read at all: an installation that is broken, not a file missing.
class ResourceFolderError : public base::Error {
    using base::Error::Error;
};

// What the command line asks for before anything else starts: "--version" and "--help" print
// their text on standard output and give status 0; an unknown option of ours prints a hint on
// standard error and gives status 2. std::nullopt: start the application (Qt's own options, such
// as -platform, are left to Qt). Needs no display.
std::optional<int> handle_command_line(int argc, char** argv);

// The rotating log file becomes the one output (the previous run's log is deleted first).
void setup_logging();
// Throws ResourceFolderError when the resource folder is not a readable directory.
void check_resource_folder();
// Registers the three fonts; every outcome is logged, none stops start-up.
void register_fonts();
// Sets the application's window icon from the shipped image, scaled to three quarters; failures
// are logged (and reported) and start-up goes on without an icon.
void load_application_icon();

// The parts of start-up that tests replace; an empty member means the real one.
struct StartupSeams {
    // Builds the main window around the splash screen (which may be null).
    std::function<std::unique_ptr<gui::MainWindow>(QWidget* splash)> make_main_window;
    // The install-location check: the exit status when the process must end.
    std::function<std::optional<int>(const QString& app_name)> check_install_location;
    // Shows the fatal path's modal box.
    std::function<void(const QString& title, const QString& text)> show_critical_box;
    // Whether a start while another instance runs hands over to that one.
    bool single_instance = true;
};

// Runs the whole start-up, the event loop and the way out; returns the process exit status.
// Uses the Qt application object that exists, or creates one with the arguments.
int run_application(int argc, char** argv, const StartupSeams& seams = {});

// The last-resort path for an error that escaped start-up or the loop: the CRITICAL log line,
// the "Application Error" box (a failure to show it is logged), a log upload; returns 1. Never
// throws.
int run_fatal_path(const std::exception_ptr& error, int argc, char** argv,
                   const StartupSeams& seams = {});

}  // namespace velmora::app
