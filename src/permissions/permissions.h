#pragma once

// The two things dictation needs from the operating system, checked before recording starts and
// shown by the permission dialog: using the microphone, and sending the synthetic copy and paste
// shortcuts to other applications.
//
// On macOS these are per-application permissions (AVFoundation's audio authorization,
// accessibility trust); the functions query them, ask the system to prompt for them, and say
// where in System Settings they are granted. On Linux there is no such permission; the checks
// report what actually blocks dictation on this desktop: no capture device that PortAudio can
// open, or no X11 display with the XTEST extension. Everything goes through the platform seam
// (platform/permissions.h), so the macOS logic runs in tests against a fake.
//
// All functions run on the GUI thread and block it. None of them raises: a failure is logged
// with its trace, a log upload is requested, and the answer is "not granted" or a failed test.
// The explanation boxes themselves are the GUI's (gui/permission_prompts.h); this layer gives
// their content and opens the settings once the user has read them.

#include <functional>
#include <optional>
#include <string>

#include "platform/permissions.h"

namespace velmora::permissions {

// AVFoundation's audio authorization status.
inline constexpr int MIC_NOT_DETERMINED = 0;
inline constexpr int MIC_RESTRICTED = 1;
inline constexpr int MIC_DENIED = 2;
inline constexpr int MIC_AUTHORIZED = 3;

// Where ApplicationServices is loaded from, and the names looked up in it.
inline constexpr const char* APPLICATION_SERVICES_BUNDLE =
    "/System/Library/Frameworks/ApplicationServices.framework";
inline constexpr const char* AX_IS_PROCESS_TRUSTED = "AXIsProcessTrusted";
inline constexpr const char* AX_IS_PROCESS_TRUSTED_WITH_OPTIONS = "AXIsProcessTrustedWithOptions";
inline constexpr const char* AX_TRUSTED_CHECK_OPTION_PROMPT = "AXTrustedCheckOptionPrompt";

// The System Settings panes (macOS).
inline constexpr const char* MICROPHONE_SETTINGS_URL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
inline constexpr const char* ACCESSIBILITY_SETTINGS_URL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// True on macOS (the system information of the platform seam).
bool _is_macos();

// Whether AVFoundation is bound. Decided on first use for the rest of the run: on macOS the
// binding is tried once, and a failure is logged; on other systems it is unavailable from the
// start. rebind_avfoundation() decides again (tests that install another permission system).
bool avfoundation_available();
void rebind_avfoundation();

// True when the microphone may be used. macOS: the authorization status is 3 (without
// AVFoundation the check is skipped and answers true). Linux: a capture device can be opened.
bool check_microphone_permission();

// The raw authorization status (MIC_*, or whatever other value the system gives), for the
// dialog's microphone test. macOS with AVFoundation only; throws when the query fails.
int microphone_authorization_status();

// True when synthetic key presses reach other applications. macOS: the process is a trusted
// accessibility client; when it is not, the system's own prompt is asked for (and may appear
// on every call). Linux: an X11 display with the XTEST extension.
bool ensure_accessibility_permission();

// Why synthetic key presses cannot reach other applications on this desktop, in the system's
// words (e.g. "the X11 display ':0' has no XTEST extension"); empty when they can. Linux only:
// on macOS it is a matter of accessibility trust, and this is empty.
std::optional<std::string> key_synthesis_problem();

// A live capture test: opens the default input device (16-bit, mono, 44100 Hz, 1024 frames per
// buffer), reads 1024 frames and closes it. Does not change any permission.
struct AudioTestResult {
    bool success = false;
    std::string message;  // "Microphone test successful!" or "Microphone test failed: " + error
};
AudioTestResult record_audio_test();

// Asks the system to prompt for the microphone and calls `main_thread_callback` once with the
// answer. On macOS the answer comes later, on a thread of the framework's choosing, so the
// callback must not touch widgets: it should emit a signal that is queued to a GUI object.
// Without the system prompt (Linux, or no AVFoundation) the callback runs on the next turn of
// the event loop: with true on macOS, and on Linux with whether a capture device can be opened.
void trigger_native_mic_permission_prompt(std::function<void(bool granted)> main_thread_callback);

// The content of an explanation box: its title, its text with "{app_name}" where the
// application's name goes, the note under it, and what opens once the user has read it.
struct PermissionExplanation {
    std::string title;
    std::string message_template;
    std::optional<std::string> informative_text;
    // The System Settings pane (macOS).
    std::optional<std::string> settings_url;
    // The desktop's sound settings program (Linux), when one is installed.
    std::optional<platform::ProgramCall> settings_program;
};

// The explanation of a missing microphone, and of missing accessibility, for this system.
PermissionExplanation microphone_permission_explanation();
PermissionExplanation accessibility_permission_explanation();

// `message_template` with every "{app_name}" replaced by `app_name`.
std::string fill_app_name(const std::string& message_template, const std::string& app_name);

// After the user closed the box of `explanation`: logs that, and opens its settings pane or
// program if it has one. A failure to open is logged and reported; nothing is raised.
void open_permission_settings(const PermissionExplanation& explanation);

}  // namespace velmora::permissions
