/*
 * Answers whether the microphone and synthetic key presses are usable, and supplies what the user
 * is shown when they are not. Each question splits on `_is_macos()`: one side asks the system's
 * permission services, the other tries out what the desktop can do. Both sides go through
 * `system()`, except the live capture test, which calls PortAudio directly under the library lock.
 * The only state kept between calls, apart from the logger and a constant string, is whether
 * AVFoundation is bound. An explanation is built first, its text is filled with the application's
 * name, and the same object later decides which settings open.
 */
#include "permissions/permissions.h"

#include <portaudio.h>

#include <QTimer>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "diagnostics/log_upload.h"
#include "logging/log.h"
#include "platform/audio_devices.h"
#include "platform/desktop.h"
#include "platform/system_info.h"

namespace velmora::permissions {
namespace {

// The live test's stream: the format the test has always used, about 23 ms of audio.
constexpr double TEST_RATE = 44100;
constexpr unsigned long TEST_FRAMES = 1024;

// Built on the first call rather than at program start, so it does not depend on the order in
// which static objects of other sources are initialised.
const logging::Logger& logger() {
    static const logging::Logger log = logging::get_logger("Permissions");
    return log;
}

// Looked up again on every use and never stored, so a replaced permission system is picked up by
// the next call. The AVFoundation decision does outlive a replacement, which is why
// `rebind_avfoundation` exists.
platform::PermissionSystem& system() {
    return platform::permission_system();
}

// The capture device failed during the live test; the text is PortAudio's.
class AudioTestError : public base::Error {
  public:
    using base::Error::Error;
};

// PortAudio reports errors as negative codes, so zero and positive results pass. For
// paInvalidDevice the text becomes "Invalid device (PortAudio error -9996)".
void check(PaError err, base::ThrowSite where = {}) {
    if (err >= 0) return;
    std::string text =
        std::string(Pa_GetErrorText(err)) + " (PortAudio error " + std::to_string(err) + ")";
    // This code only says that the audio system underneath failed; the useful text is in the host
    // error info. PortAudio keeps just the last such error, so it is read here, before any cleanup
    // call could replace it.
    if (err == paUnanticipatedHostError) {
        if (const auto* info = Pa_GetLastHostErrorInfo(); info != nullptr && info->errorText) {
            text += std::string(": ") + info->errorText;
        }
    }
    throw AudioTestError(text, where);
}

// GUI thread only, like everything here but the prompt's completion.
std::optional<bool> avfoundation_bound;

// The value is set to false before anything can return or throw, so every way out leaves a
// decision behind. A failed binding therefore counts as decided and is not tried again by
// `avfoundation_available`.
void bind_avfoundation() {
    avfoundation_bound = false;
    if (!_is_macos()) return;
    try {
        system().bind_media_framework();
        avfoundation_bound = true;
    } catch (const std::exception&) {
        VLOG_EXCEPTION(logger(),
                       "Failed to import AVFoundation. Microphone features will be limited on "
                       "macOS.");
    }
}

// Runs `callback` with `granted` on the next turn of this thread's event loop.
void call_back_later(std::function<void(bool)> callback, bool granted) {
    // The zero timer keeps the callback from running inside the caller's own call, so the caller
    // can finish its setup first. It needs a running event loop in this thread; without one the
    // callback never comes.
    QTimer::singleShot(0, [callback = std::move(callback), granted] { callback(granted); });
}

// The platform reports a problem as text, so an empty optional is the good case.
// `check_microphone_permission` catches whatever is thrown here.
bool desktop_microphone_check() {
    const auto problem = system().capture_device_problem();
    if (!problem) {
        VLOG_INFO(logger(), "Microphone check (PortAudio): A capture device can be opened.");
        return true;
    }
    VLOG_WARNING(logger(), "Microphone check (PortAudio): No capture device can be opened: {}",
                 *problem);
    return false;
}

bool desktop_key_synthesis_check() {
    const auto problem = system().key_synthesis_problem();
    if (!problem) {
        VLOG_INFO(logger(), "Accessibility check (X11): Synthetic key presses are available.");
        return true;
    }
    VLOG_WARNING(logger(), "Accessibility check (X11): Synthetic key presses are unavailable: {}",
                 *problem);
    return false;
}

bool macos_accessibility_check() {
    const auto& log = logger();
    // The functions are found by name at run time, so this source needs no macOS headers and also
    // builds elsewhere.
    const auto bundle = system().load_framework_bundle(APPLICATION_SERVICES_BUNDLE);
    if (!bundle) {
        VREPORT_ERROR(log, "Failed to load ApplicationServices.framework bundle.");
        return false;
    }
    const auto is_trusted = bundle->boolean_function(AX_IS_PROCESS_TRUSTED);
    const auto is_trusted_with_options =
        bundle->boolean_function_of_options(AX_IS_PROCESS_TRUSTED_WITH_OPTIONS);
    // Both functions must be found before either is called. If one is missing the answer is false,
    // even where the other could have been asked.
    if (!is_trusted || !is_trusted_with_options) {
        VREPORT_ERROR(log,
                      "Failed to load AXIsProcessTrusted or AXIsProcessTrustedWithOptions "
                      "functions.");
        return false;
    }
    // The plain query shows nothing to the user. Asking it first means that a process already
    // trusted never reaches the call that prompts.
    if (is_trusted()) return true;
    VLOG_INFO(log, "Accessibility permission: Not trusted. Asking the system to prompt the user.");
    // The system shows its prompt asynchronously, so the result is the trust as it stands now. A
    // grant the user gives in the prompt is seen by a later call.
    const bool trusted = is_trusted_with_options({{AX_TRUSTED_CHECK_OPTION_PROMPT, true}});
    if (trusted) {
        VLOG_INFO(log, "Accessibility permission: Granted after the prompt.");
    } else {
        VLOG_WARNING(log, "Accessibility permission: Denied, dismissed or the prompt failed.");
    }
    return trusted;
}

// For log lines only. Arguments are joined without quotes, so one argument "a b" looks the same as
// two; the program itself is started from the structured call.
std::string command_text(const platform::ProgramCall& call) {
    std::string text = call.program;
    for (const auto& argument : call.arguments) text += " " + argument;
    return text;
}

// The texts of the explanation boxes. Paragraphs are separated by a blank line.
constexpr const char* MICROPHONE_TITLE = "Microphone Access Required";
constexpr const char* ACCESSIBILITY_TITLE = "Accessibility Access Required";

// In these texts "{app_name}" is a plain marker, not a format field. It must be spelled exactly as
// in `fill_app_name`, or it stays visible to the user.
constexpr const char* MACOS_MICROPHONE_TEXT =
    "{app_name} needs access to your microphone to capture audio for transcription. The "
    "operating system should prompt you for this permission when {app_name} first tries to use "
    "the microphone.\n\n"
    "If you have previously denied permission, or if the prompt doesn't appear, you'll need to "
    "enable it manually in:\n"
    "System Settings > Privacy & Security > Microphone.";
constexpr const char* MACOS_ACCESSIBILITY_TEXT =
    "{app_name} needs Accessibility permissions to simulate keyboard actions (e.g., for typing "
    "text into other applications).\n\n"
    "If the system prompt did not appear or if you denied permission, please grant this "
    "permission manually in:\n"
    "System Settings > Privacy & Security > Accessibility.\n\n"
    "You may need to find {app_name} in the list and enable it. A restart of {app_name} might be "
    "required after granting permission.";
constexpr const char* MACOS_SETTINGS_NOTE =
    "After clicking OK, you might be taken to System Settings, or you may need to navigate there "
    "manually if the OS prompt doesn't appear or if permission was previously denied.";

constexpr const char* DESKTOP_MICROPHONE_TEXT =
    "{app_name} needs a microphone to capture audio for transcription, but no capture device "
    "could be opened on this computer.\n\n"
    "Connect a microphone, or check that it is plugged in and not in use by another program, "
    "then choose it as the input device in your desktop's sound settings.";
constexpr const char* DESKTOP_ACCESSIBILITY_TEXT =
    "{app_name} types text into other applications by sending key presses (the copy and paste "
    "shortcuts). That needs an X11 display with the XTEST extension, and this desktop session "
    "has none.\n\n"
    "Log in to an X11 session (the session menu of the login screen often offers one, such as "
    "\"GNOME on Xorg\"), then start {app_name} there.";

// The detail becomes a paragraph of its own after a blank line; without a problem the text is
// returned unchanged.
std::string with_details(std::string text, const std::optional<std::string>& problem) {
    if (problem) text += "\n\nDetails: " + *problem;
    return text;
}

}  // namespace

bool _is_macos() {
    return platform::system_info().is_macos();
}

bool avfoundation_available() {
    if (!avfoundation_bound) bind_avfoundation();
    return avfoundation_bound.value_or(false);
}

// Binds again even when a decision exists, and overwrites it with the new outcome.
void rebind_avfoundation() {
    bind_avfoundation();
}

bool check_microphone_permission() {
    const auto& log = logger();
    try {
        if (!_is_macos()) return desktop_microphone_check();
        // Without the framework there is no status to read, so true here means "not known to be
        // refused", not that a device works.
        if (!avfoundation_available()) {
            VLOG_INFO(log,
                      "Microphone permission check: Skipped (not macOS or AVFoundation not "
                      "available). Assuming granted or OS/library will handle.");
            return true;
        }
        const int status = system().microphone_authorization_status();
        switch (status) {
            // False here does not mean a refusal: the user has not been asked yet. A caller that
            // must tell the two apart needs `microphone_authorization_status`.
            case MIC_NOT_DETERMINED:
                VLOG_INFO(log,
                          "Microphone permission (AVFoundation): Not determined (status 0). OS "
                          "will prompt on first use.");
                return false;
            case MIC_RESTRICTED:
                VLOG_WARNING(log, "Microphone permission (AVFoundation): Restricted (status 1).");
                return false;
            case MIC_DENIED:
                VLOG_WARNING(log, "Microphone permission (AVFoundation): Denied (status 2).");
                return false;
            case MIC_AUTHORIZED:
                VLOG_INFO(log, "Microphone permission (AVFoundation): Granted (status 3).");
                return true;
            // A value outside 0 to 3, such as 4, counts as not granted, and the log keeps the
            // number.
            default:
                VLOG_WARNING(log, "Microphone permission (AVFoundation): Unknown status {}.",
                             status);
                return false;
        }
    } catch (const std::exception& e) {
        VREPORT_ERROR(log, "Error checking microphone permission: {}", e.what());
        return false;
    }
}

int microphone_authorization_status() {
    return system().microphone_authorization_status();
}

// On macOS this is more than a query, since an untrusted process makes the system prompt. An
// exception on either path counts as not granted.
bool ensure_accessibility_permission() {
    try {
        return _is_macos() ? macos_accessibility_check() : desktop_key_synthesis_check();
    } catch (const std::exception& e) {
        VREPORT_ERROR(logger(), "Error checking accessibility permission: {}", e.what());
        return false;
    }
}

std::optional<std::string> key_synthesis_problem() {
    try {
        if (_is_macos()) return std::nullopt;
        return system().key_synthesis_problem();
    } catch (const std::exception& e) {
        VREPORT_ERROR(logger(), "Error checking for synthetic key presses: {}", e.what());
        // The error text is returned as the problem, because an empty result would tell the caller
        // that key presses work.
        return std::string(e.what());
    }
}

AudioTestResult record_audio_test() {
    const auto& log = logger();
    // No other use of PortAudio while the test's stream is open.
    const platform::AudioLibraryLock lock;
    // These two record what the catch block still has to undo. Each is reset before the call that
    // releases its resource, so a failing release is not repeated there.
    bool initialised = false;
    PaStream* stream = nullptr;
    try {
        check(Pa_Initialize());
        initialised = true;
        // One input channel and no output. The null callback selects PortAudio's blocking mode,
        // which `Pa_ReadStream` requires.
        check(
            Pa_OpenDefaultStream(&stream, 1, 0, paInt16, TEST_RATE, TEST_FRAMES, nullptr, nullptr));
        check(Pa_StartStream(stream));
        // One mono frame is one sample, so 1024 elements hold the whole read. With two channels
        // the buffer would have to be twice as long.
        std::vector<std::int16_t> samples(TEST_FRAMES);
        const PaError read = Pa_ReadStream(stream, samples.data(), TEST_FRAMES);
        // An overflow only says that input before this read was dropped; the frames were read.
        if (read != paInputOverflowed) check(read);
        check(Pa_StopStream(stream));
        // The handle is nulled before the result is checked: if closing fails, the catch block
        // sees no stream and does not close it a second time.
        check(Pa_CloseStream(std::exchange(stream, nullptr)));
        initialised = false;
        check(Pa_Terminate());
        // The samples are never examined. A muted microphone that delivers only zeros passes the
        // test too.
        VLOG_INFO(log, "Microphone test successful: Audio stream opened and read.");
        return {true, "Microphone test successful!"};
    } catch (const std::exception& e) {
        VREPORT_ERROR(log, "Microphone test failed: {}", e.what());
        // Closing an active stream aborts it first.
        if (stream != nullptr) Pa_CloseStream(stream);
        // Terminate follows the close and runs only if initialising succeeded, since PortAudio
        // pairs the two calls. Cleanup results are ignored so that the message returned names the
        // first failure.
        if (initialised) Pa_Terminate();
        return {false, std::string("Microphone test failed: ") + e.what()};
    }
}

void trigger_native_mic_permission_prompt(std::function<void(bool)> main_thread_callback) {
    const auto& log = logger();
    // Checked up front because calling an empty std::function throws, and on the delayed path that
    // would happen in the event loop, outside the try block below.
    if (!main_thread_callback) {
        VLOG_ERROR(log, "Native mic permission prompt: no callback was given.");
        return;
    }
    try {
        if (!_is_macos() || !avfoundation_available()) {
            VLOG_INFO(log,
                      "Native mic permission prompt: Skipped (not macOS or AVFoundation not "
                      "available).");
            // Without a system prompt the answer is what the microphone check says now: on
            // macOS without AVFoundation that is a grant, elsewhere whether a device opens.
            const bool usable = _is_macos() || check_microphone_permission();
            call_back_later(std::move(main_thread_callback), usable);
            return;
        }
        VLOG_INFO(log, "Requesting macOS Microphone permission via native prompt...");
        // The framework calls this on a thread of its own; the callback is the caller's way
        // back to the GUI thread.
        system().request_microphone_access(main_thread_callback);
    } catch (const std::exception& e) {
        VREPORT_ERROR(log, "Error requesting microphone permission: {}", e.what());
        // The request was handed the callback without a move, so it is still available here and
        // the caller gets an answer after a failed request too.
        call_back_later(std::move(main_thread_callback), false);
    }
}

// The fields are filled by position, in the order of `PermissionExplanation`. Title and text are
// both strings, so swapping them in the struct would still compile and show them in each other's
// place.
PermissionExplanation microphone_permission_explanation() {
    if (_is_macos()) {
        return {MICROPHONE_TITLE, MACOS_MICROPHONE_TEXT, MACOS_SETTINGS_NOTE,
                MICROPHONE_SETTINGS_URL, std::nullopt};
    }
    // The device is probed again at this point, so the details describe the moment the box is
    // built, not an earlier check.
    PermissionExplanation explanation{
        MICROPHONE_TITLE, with_details(DESKTOP_MICROPHONE_TEXT, system().capture_device_problem()),
        std::nullopt, std::nullopt, system().sound_settings_program()};
    // The note promises a window only when there is a program to open; otherwise the box has no
    // note.
    if (explanation.settings_program) {
        explanation.informative_text = "After clicking OK, " + explanation.settings_program->title +
                                       " opens, where you can choose the input device.";
    }
    return explanation;
}

PermissionExplanation accessibility_permission_explanation() {
    if (_is_macos()) {
        return {ACCESSIBILITY_TITLE, MACOS_ACCESSIBILITY_TEXT, MACOS_SETTINGS_NOTE,
                ACCESSIBILITY_SETTINGS_URL, std::nullopt};
    }
    // No settings program can add an X11 display to a session; the text says what to do.
    return {ACCESSIBILITY_TITLE,
            with_details(DESKTOP_ACCESSIBILITY_TEXT, system().key_synthesis_problem()),
            std::nullopt, std::nullopt, std::nullopt};
}

// Searches the template, never the result, so a name that itself contains the marker is not
// expanded again. In "Start {app_name}." the marker is found at 6, "Start " and the name are
// appended, and the search resumes at 6 + 10 = 16.
std::string fill_app_name(const std::string& message_template, const std::string& app_name) {
    static const std::string placeholder = "{app_name}";
    std::string text;
    std::size_t from = 0;
    for (auto at = message_template.find(placeholder); at != std::string::npos;
         at = message_template.find(placeholder, from)) {
        text.append(message_template, from, at - from).append(app_name);
        from = at + placeholder.size();
    }
    // Adds what follows the last marker: the whole template if there was none, nothing if the
    // template ends with one.
    return text.append(message_template, from);
}

void open_permission_settings(const PermissionExplanation& explanation) {
    const auto& log = logger();
    try {
        // The URL takes precedence over the program. With neither, nothing is opened or logged.
        if (explanation.settings_url) {
            const auto& url = *explanation.settings_url;
            VLOG_INFO(log, "User acknowledged '{}' dialog. Opening settings URL: {}",
                      explanation.title, url);
            if (!platform::open_url(url)) {
                VREPORT_ERROR(log, "The system could not open the settings URL {}", url);
            }
        } else if (explanation.settings_program) {
            const auto command = command_text(*explanation.settings_program);
            VLOG_INFO(log, "User acknowledged '{}' dialog. Opening sound settings: {}",
                      explanation.title, command);
            if (!system().start_program(*explanation.settings_program)) {
                VREPORT_ERROR(log, "The sound settings could not be started: {}", command);
            }
        }
    } catch (const std::exception& e) {
        VREPORT_ERROR(log, "Error opening the settings: {}", e.what());
    }
}

}  // namespace velmora::permissions
