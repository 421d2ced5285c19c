// Linux has no per-application permission for the microphone or for synthetic key presses; what
// blocks dictation here is a capture device that PortAudio cannot open, or a desktop whose
// display does not take XTest key events (a Wayland session without X11, a server without the
// extension). The macOS half of the interface reports itself unavailable.

#include <portaudio.h>

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdlib>
#include <sstream>

#include "platform/audio_devices.h"
#include "platform/permissions.h"
#include "platform/portaudio_text.h"

// Xlib after Qt: its macros (None, Bool, ...) would break Qt's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace velmora::platform {
namespace {

// The capture format of dictation.
constexpr double CAPTURE_RATE = 16000;
constexpr unsigned long CAPTURE_FRAMES = 1600;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// A settings program that shows the input devices, and the desktop it belongs to ("" for one
// that serves any desktop).
struct KnownSettings {
    const char* desktop;
    const char* executable;
    std::vector<std::string> arguments;
    const char* title;
};

const std::vector<KnownSettings>& known_settings() {
    static const std::vector<KnownSettings> programs = {
        {"GNOME", "gnome-control-center", {"sound"}, "GNOME Settings"},
        {"KDE", "systemsettings", {"kcm_pulseaudio"}, "System Settings"},
        {"KDE", "systemsettings5", {"kcm_pulseaudio"}, "System Settings"},
        {"X-Cinnamon", "cinnamon-settings", {"sound"}, "Cinnamon Settings"},
        {"MATE", "mate-volume-control", {}, "Sound Preferences"},
        // The PulseAudio (and PipeWire) mixer, on its "Input Devices" tab: at home on every
        // desktop, so it stands in when the desktop's own settings are not installed.
        {"", "pavucontrol", {"--tab=4"}, "PulseAudio Volume Control"},
    };
    return programs;
}

bool desktop_is(const std::string& current_desktops, const std::string& desktop) {
    // XDG_CURRENT_DESKTOP is a colon-separated list, e.g. "ubuntu:GNOME".
    std::istringstream names(current_desktops);
    for (std::string name; std::getline(names, name, ':');) {
        if (name == desktop) return true;
    }
    return false;
}

std::optional<ProgramCall> installed(const KnownSettings& settings) {
    const QString path = QStandardPaths::findExecutable(QString::fromLatin1(settings.executable));
    if (path.isEmpty()) return std::nullopt;
    return ProgramCall{path.toStdString(), settings.arguments, settings.title};
}

// Whether the default input device opens; with the audio lock held. Nested inside the
// application's own initialisation of PortAudio, when it has one: cheap then.
std::optional<std::string> default_capture_problem() {
    if (const PaError err = Pa_Initialize(); err != paNoError) return portaudio_error_text(err);
    std::optional<std::string> problem;
    if (Pa_GetDefaultInputDevice() == paNoDevice) {
        problem = "no default input device";
    } else {
        PaStream* stream = nullptr;
        const PaError err = Pa_OpenDefaultStream(&stream, 1, 0, paInt16, CAPTURE_RATE,
                                                 CAPTURE_FRAMES, nullptr, nullptr);
        if (err != paNoError) {
            problem = portaudio_error_text(err);
        } else {
            Pa_CloseStream(stream);
        }
    }
    Pa_Terminate();
    return problem;
}

class LinuxPermissionSystem : public PermissionSystem {
  public:
    void bind_media_framework() override {
        throw PermissionError("AVFoundation exists on macOS only");
    }
    int microphone_authorization_status() override {
        throw PermissionError("there is no microphone authorization on Linux");
    }
    void request_microphone_access(std::function<void(bool)> /*completion*/) override {
        throw PermissionError("there is no microphone authorization on Linux");
    }
    std::unique_ptr<FrameworkBundle> load_framework_bundle(const std::string& /*path*/) override {
        return nullptr;
    }

    std::optional<std::string> capture_device_problem() override {
        const AudioLibraryLock lock;
        std::optional<std::string> problem = default_capture_problem();
        // PortAudio kept since the application started knows only the devices present then; a
        // microphone plugged in since is seen once it is initialised again.
        try {
            if (problem && initialise_audio_again(lock)) problem = default_capture_problem();
        } catch (const AudioLibraryError& e) {
            problem = e.what();
        }
        return problem;
    }

    std::optional<std::string> key_synthesis_problem() override {
        const std::string display_name = environment("DISPLAY");
        if (display_name.empty()) {
            if (!environment("WAYLAND_DISPLAY").empty()) {
                return "this is a Wayland session without an X11 display (DISPLAY is not set)";
            }
            return "there is no X11 display (DISPLAY is not set)";
        }
        Display* display = XOpenDisplay(display_name.c_str());
        if (display == nullptr) return "cannot open the X11 display '" + display_name + "'";
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        const bool has_xtest =
            XTestQueryExtension(display, &event_base, &error_base, &major, &minor) != 0;
        XCloseDisplay(display);
        if (!has_xtest) return "the X11 display '" + display_name + "' has no XTEST extension";
        return std::nullopt;
    }

    std::optional<ProgramCall> sound_settings_program() override {
        const std::string desktops = environment("XDG_CURRENT_DESKTOP");
        for (const auto& settings : known_settings()) {
            if (*settings.desktop == '\0' || !desktop_is(desktops, settings.desktop)) continue;
            if (auto call = installed(settings)) return call;
        }
        for (const auto& settings : known_settings()) {
            if (*settings.desktop != '\0') continue;
            if (auto call = installed(settings)) return call;
        }
        return std::nullopt;
    }

    bool start_program(const ProgramCall& call) override {
        QStringList arguments;
        for (const auto& argument : call.arguments) arguments << QString::fromStdString(argument);
        return QProcess::startDetached(QString::fromStdString(call.program), arguments);
    }
};

std::atomic<PermissionSystem*> override_system{nullptr};

}  // namespace

PermissionSystem& permission_system() {
    if (auto* replacement = override_system.load(); replacement != nullptr) return *replacement;
    static auto* system = new LinuxPermissionSystem();
    return *system;
}

void set_permission_system(PermissionSystem* replacement) {
    override_system.store(replacement);
}

}  // namespace velmora::platform
