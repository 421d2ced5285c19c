#pragma once

// What the operating system says about the two things dictation needs from it: using the
// microphone, and sending synthetic key presses to other applications.
//
// macOS keeps a permission per application for each: the audio authorization of AVFoundation
// (with a system prompt that asks the user) and the accessibility trust of ApplicationServices.
// Linux has neither; there the question is what actually stands in the way: a capture device
// that cannot be opened, or a desktop without an X11 display that takes synthetic key events.
// An implementation answers the half that belongs to its system; the other half reports itself
// unavailable (the macOS one is not built here). Implementations report failures by throwing
// or as values; they never log.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::platform {

// A permission facility of the system failed or does not exist here.
class PermissionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A program with its arguments, started directly (never through a shell).
struct ProgramCall {
    std::string program;  // as found on PATH: an absolute path
    std::vector<std::string> arguments;
    std::string title;  // what the user knows it as, e.g. "GNOME Settings"
};

// A loaded framework bundle whose functions are looked up by name at call time.
class FrameworkBundle {
  public:
    using Options = std::map<std::string, bool>;
    virtual ~FrameworkBundle() = default;
    // The bundle's function `name` taking no argument and returning a boolean; empty when the
    // bundle has no function of that name. Calling it may throw PermissionError.
    virtual std::function<bool()> boolean_function(const std::string& name) = 0;
    // The bundle's function `name` taking one dictionary (text keys, boolean values) and
    // returning a boolean; empty when the bundle has none.
    virtual std::function<bool(const Options&)> boolean_function_of_options(
        const std::string& name) = 0;
};

class PermissionSystem {
  public:
    virtual ~PermissionSystem() = default;

    // --- Per-application permissions (macOS). GUI thread.

    // Binds the media-capture framework (AVFoundation's capture device class and its audio
    // media type). Throws PermissionError when it cannot be bound.
    virtual void bind_media_framework() = 0;
    // The audio authorization status, without prompting: 0 not determined, 1 restricted,
    // 2 denied, 3 authorized; any other value the system gives is passed on unchanged.
    virtual int microphone_authorization_status() = 0;
    // Asks the system for microphone access; it prompts the user when the status is 0.
    // `completion` is called exactly once with the granted flag, on a thread of the system's
    // choosing, possibly after this returns. Throws when the request cannot be made; then
    // `completion` is never called.
    virtual void request_microphone_access(std::function<void(bool granted)> completion) = 0;
    // The framework bundle at `path`; nullptr when it cannot be loaded.
    virtual std::unique_ptr<FrameworkBundle> load_framework_bundle(const std::string& path) = 0;

    // --- What stands in the way on a desktop without such permissions (Linux). GUI thread.

    // Why the default capture device cannot be opened in the capture format of dictation
    // (16 kHz, mono, 16-bit), in the audio library's words; empty when it can. Opens the device
    // for a moment.
    virtual std::optional<std::string> capture_device_problem() = 0;
    // Why synthetic key presses cannot reach other applications (no X11 display, or one
    // without the XTEST extension); empty when they can.
    virtual std::optional<std::string> key_synthesis_problem() = 0;
    // The desktop's sound settings, where the input device is chosen: a known settings program
    // found on PATH, opened at its input page where it has one; empty when none is installed.
    virtual std::optional<ProgramCall> sound_settings_program() = 0;
    // Starts `call` detached with its argument list. False when it could not be started.
    virtual bool start_program(const ProgramCall& call) = 0;
};

// The system's permissions; tests install a fake with set_permission_system().
PermissionSystem& permission_system();
// Replaces the permission system (nullptr restores the system's). The caller keeps ownership
// and keeps the replacement alive while a requested completion may still arrive.
void set_permission_system(PermissionSystem* replacement);

}  // namespace velmora::platform
