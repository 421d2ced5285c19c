#include "app/startup.h"

#include <unistd.h>

#include <QApplication>
#include <QFontDatabase>
#include <QIcon>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QRunnable>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/install_location.h"
#include "app/instance_channel.h"
#include "app/quit_signals.h"
#include "app/state_probe.h"
#include "async/blocking.h"
#include "config/resources.h"
#include "diagnostics/log_upload.h"
#include "gui/dictation_shortcut.h"
#include "gui/floating_circle.h"
#include "gui/main_window.h"
#include "gui/splash.h"
#include "gui/style_sheet.h"
#include "logging/log.h"
#include "logging/log_file.h"
#include "platform/audio_devices.h"
#include "platform/process_clock.h"
#include "updates/app_version.h"

namespace velmora::app {
namespace {

logging::Logger& logger() {
    static logging::Logger log = logging::get_logger("Main");
    return log;
}

QString to_qstring(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

constexpr std::string_view HELP_TEXT =
    "Usage: velmora [--version] [--help]\n"
    "\n"
    "Velmora types what you dictate into the application that has the keyboard focus.\n"
    "Started without options it opens its window, or brings forward the window of the\n"
    "copy that is already running.\n"
    "\n"
    "  --version   print the version and end\n"
    "  --help      print this text and end\n"
    "\n"
    "Environment (for development against another cloud side):\n"
    "  CLOUD_FUNCTION_URL, VELMORA_TRANSCRIPTION_URL, VELMORA_UPDATE_URL,\n"
    "  VELMORA_WEBSITE_ORIGIN, VELMORA_GEOLOCATION_URL, VELMORA_LOG_UPLOAD_URL\n"
    "                     the addresses of the services\n"
    "  VELMORA_EXTRA_CA_FILE   one more trusted certificate authority (PEM)\n"
    "  VELMORA_BROWSER         the program that opens the sign-in page\n"
    "  VELMORA_RESOURCE_DIR    the folder of fonts, images and icons\n";

// The answer of the running instance to another start or a test.
QByteArray answer_command(const QByteArray& command, gui::MainWindow* window) {
    if (command == "ping") return R"({"ok":true})";
    if (command == "raise") {
        if (window != nullptr) {
            VLOG_INFO(logger(), "Another start asked for the window; bringing it forward.");
            const QWidget* circle = window->floating_circle();
            if (!window->isVisible() && circle != nullptr && circle->isVisible()) {
                window->show_main_window_from_circle();
            } else if (window->isVisible()) {
                window->showNormal();
                window->raise();
                window->activateWindow();
            }
        }
        return R"({"raised":true})";
    }
    if (command == "state") {
        if (!state_probe_enabled()) return R"({"error":"the state description is not enabled"})";
        return describe_state(window);
    }
    return R"({"error":"unknown command"})";
}

// Logs once how long the start took until the main window's first paint: the figure a person
// feels as start-up time. The first window painted at all (the splash screen, which shows before
// the log file exists) is noted on the way and logged beside it. `then` runs after that paint:
// work that must not delay it.
class FirstPaintLog : public QObject {
  public:
    FirstPaintLog() { QApplication::instance()->installEventFilter(this); }
    ~FirstPaintLog() override { QApplication::instance()->removeEventFilter(this); }
    FirstPaintLog(const FirstPaintLog&) = delete;
    FirstPaintLog& operator=(const FirstPaintLog&) = delete;

    void watch_main_window(QWidget* window, std::function<void()> then) {
        _window = window;
        _then = std::move(then);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint) return false;
        const auto* widget = qobject_cast<QWidget*>(watched);
        if (widget == nullptr) return false;
        if (_first_window_ms < 0) _first_window_ms = platform::milliseconds_since_process_start();
        if (_window != nullptr && widget->window() == _window) {
            VLOG_INFO(logger(), "First window painted {} ms after the process started.",
                      _first_window_ms);
            VLOG_INFO(logger(), "Main window first painted {} ms after the process started.",
                      platform::milliseconds_since_process_start());
            // Every later event of the run, the audio path's included, goes past unfiltered.
            QApplication::instance()->removeEventFilter(this);
            if (auto then = std::exchange(_then, nullptr)) then();
        }
        return false;
    }

  private:
    QWidget* _window = nullptr;
    std::function<void()> _then;
    long long _first_window_ms = -1;
};

// PortAudio probes every device when it initialises, about half a second here, and a switch-on of
// dictation must not wait for that: it is done once, on a worker, and kept for the whole run. The
// job needs no owner: it touches only the sound library, which is never terminated, and the log,
// which outlives it; a quit while it runs ends it with the process.
void start_sound_library() {
    async::blocking_pool().start(QRunnable::create([] {
        const auto started = std::chrono::steady_clock::now();
        try {
            platform::initialise_audio();
            VLOG_INFO(logger(), "Sound library initialised in {} ms.",
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count());
        } catch (const std::exception& e) {
            // Not reported: a switch-on of dictation tries again and reports what it meets.
            VLOG_WARNING(logger(), "Sound library could not be initialised: {}", e.what());
        }
    }));
}

void show_message_box(const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Critical, title, text);
    // The error's text may quote outside input; it is shown as it stands, never as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace

std::optional<int> handle_command_line(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg =
            argv[i];  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
        if (arg == "--version") {
            std::printf("velmora %s\n", updates::APP_VERSION);
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            std::fwrite(HELP_TEXT.data(), 1, HELP_TEXT.size(), stdout);
            return 0;
        }
        if (arg.starts_with("--")) {
            std::fprintf(stderr, "velmora: unknown option %.*s (see velmora --help)\n",
                         static_cast<int>(arg.size()), arg.data());
            return 2;
        }
    }
    return std::nullopt;
}

void setup_logging() {
    const std::filesystem::path path = logging::get_fresh_log_file_path();
    logging::setup_file_logging(path);
    VLOG_INFO(logger(), "Logging setup complete. Log file: {}", path.string());
}

void check_resource_folder() {
    const std::filesystem::path dir = config::resource_dir();
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec) || ::access(dir.c_str(), R_OK | X_OK) != 0) {
        throw ResourceFolderError("The resource folder " + dir.string() +
                                  " is not a readable directory.");
    }
    VLOG_INFO(logger(), "Resources: {}", dir.string());
}

void register_fonts() {
    for (const char* file : FONT_FILES) {
        const std::filesystem::path path = config::resource_path(file, "fonts");
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            VLOG_ERROR(logger(), "Font file not found: {}", path.string());
            continue;
        }
        if (QFontDatabase::addApplicationFont(to_qstring(path)) == -1) {
            VLOG_ERROR(logger(), "Failed to load font: {}", path.string());
        } else {
            VLOG_INFO(logger(), "Successfully loaded font: {}", path.string());
        }
    }
}

void load_application_icon() {
    try {
        const QPixmap pixmap(to_qstring(config::resource_path(ICON_FILE, "images")));
        if (pixmap.isNull()) {
            VLOG_WARNING(logger(), "Failed to load application icon: Pixmap is null.");
            return;
        }
        const int width = static_cast<int>(pixmap.width() * ICON_SCALE);
        const int height = static_cast<int>(pixmap.height() * ICON_SCALE);
        // A tiny image would scale to nothing; it is used as it is.
        const QPixmap icon =
            width > 0 && height > 0
                ? pixmap.scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                : pixmap;
        QApplication::setWindowIcon(QIcon(icon));
        VLOG_INFO(logger(), "Application icon loaded.");
    } catch (const std::exception& e) {
        VREPORT_ERROR(logger(), "Error loading application icon: {}", e.what());
    }
}

int run_fatal_path(const std::exception_ptr& error, int argc, char** argv,
                   const StartupSeams& seams) {
    const std::string text = logging::exception_text(error);
    try {
        VLOG_CRITICAL(logger(), "{}",
                      logging::detail::join_trace("application failed to run: " + text, error));
    } catch (...) {  // NOLINT(bugprone-empty-catch): the fatal path goes on without its line
    }
    try {
        std::unique_ptr<QApplication> created;
        if (QCoreApplication::instance() == nullptr) {
            created = std::make_unique<QApplication>(argc, argv);
        }
        const QString title = QStringLiteral("Application Error");
        const QString message = QStringLiteral("A critical error occurred:\n") +
                                QString::fromStdString(text) +
                                QStringLiteral("\n\nCheck logs for details.");
        if (seams.show_critical_box) {
            seams.show_critical_box(title, message);
        } else {
            show_message_box(title, message);
        }
    } catch (const std::exception& e) {
        VLOG_CRITICAL(logger(), "Failed to show final error message box: {}", e.what());
    } catch (...) {
        VLOG_CRITICAL(logger(), "Failed to show final error message box: unknown error");
    }
    diagnostics::upload_log_file_non_blocking();
    // The report is the point of this path: it gets a few seconds to leave before the process
    // ends (the upload pool does not outlive the process).
    (void)diagnostics::wait_for_log_uploads_idle(std::chrono::seconds(5));
    return 1;
}

int run_application(int argc, char** argv, const StartupSeams& seams) {
    if (const auto status = handle_command_line(argc, argv)) return *status;
    logging::ensure_console_logging();

    int status = 1;
    std::unique_ptr<QApplication> owned_application;
    std::unique_ptr<InstanceChannel> channel;
    std::unique_ptr<QuitSignals> quit_signals;
    std::unique_ptr<FirstPaintLog> first_paint;
    std::unique_ptr<gui::MainWindow> window;
    QPointer<gui::MainWindow> current_window;
    std::unique_ptr<gui::DictationShortcut> shortcut;
    try {
        // 1. The application object and its name.
        if (QCoreApplication::instance() == nullptr) {
            owned_application = std::make_unique<QApplication>(argc, argv);
        }
        QCoreApplication::setApplicationName(QString::fromLatin1(APPLICATION_NAME));
        QCoreApplication::setApplicationVersion(QString::fromLatin1(updates::APP_VERSION));
        QGuiApplication::setDesktopFileName(QStringLiteral("velmora"));

        // A second start hands over to the running one before it shows anything of its own.
        if (seams.single_instance) {
            const QString socket_path = instance_socket_path();
            if (ask_running_instance(socket_path, "raise")) {
                std::printf("velmora is already running; its window was brought forward.\n");
                VLOG_INFO(logger(), "Application process finished with exit status 0.");
                return 0;
            }
            channel =
                std::make_unique<InstanceChannel>([&current_window](const QByteArray& command) {
                    return answer_command(command, current_window.data());
                });
            QString error;
            if (!channel->listen(socket_path, &error)) {
                // Not fatal: this start simply cannot be found by the next one.
                VLOG_WARNING(logger(), "Cannot listen for other starts at {}: {}",
                             socket_path.toStdString(), error.toStdString());
            }
        }

        // 2. The splash screen, before anything else is loaded.
        first_paint = std::make_unique<FirstPaintLog>();
        gui::start_splash_screen();
        // 3. The log file.
        setup_logging();
        check_resource_folder();
        // 4. The install location, which may end the process.
        const auto check =
            seams.check_install_location ? seams.check_install_location : [](const QString& name) {
                return _check_and_move_app_to_applications(name);
            };
        if (const auto exit_status = check(QString::fromLatin1(APPLICATION_NAME))) {
            gui::end_splash_screen();
            status = *exit_status;
        } else {
            // 5.-7. Fonts, icon, style sheet.
            register_fonts();
            load_application_icon();
            qApp->setStyleSheet(QString::fromUtf8(gui::dark_stylesheet));
            // 8. The program's tasks run on Qt's own loop (async::post); nothing to create.
            // 9. The main window.
            window = seams.make_main_window
                         ? seams.make_main_window(gui::splash_screen_instance())
                         : std::make_unique<gui::MainWindow>(gui::splash_screen_instance());
            current_window = window.get();
            quit_signals = std::make_unique<QuitSignals>(window.get());
            first_paint->watch_main_window(window.get(), start_sound_library);
            // The dictation shortcut from any application, as this computer's preferences say.
            shortcut = std::make_unique<gui::DictationShortcut>(*window);
            // 10. Its first task, which runs once the loop runs; the window's flows own it.
            (void)window->start_initial_check();
            // 11. The splash goes before the loop starts.
            gui::end_splash_screen();
            // 12.-13. The loop, until the application quits.
            VLOG_INFO(logger(), "Starting the event loop.");
            status = QApplication::exec();
            VLOG_INFO(logger(), "Event loop ended with exit code {}.", status);
        }
    } catch (...) {
        status = run_fatal_path(std::current_exception(), argc, argv, seams);
    }
    first_paint.reset();
    quit_signals.reset();
    shortcut.reset();
    window.reset();
    channel.reset();
    gui::end_splash_screen();
    // PortAudio is left initialised: the process ends with _Exit below and the system releases
    // its devices. Terminating it cost ~210 ms at every quit with the JACK host, and unloaded
    // libraries whose remaining allocations a sanitizer's leak check can then no longer see.
    VLOG_INFO(logger(), "Application process finished with exit status {}.", status);
    // That line stays the last: a blocking call still running on a worker (an upload that began
    // just before a quit) is left to end with the process, and whatever it reports now is
    // dropped rather than written after the end.
    logging::remove_log_outputs();
    return status;
}

}  // namespace velmora::app
