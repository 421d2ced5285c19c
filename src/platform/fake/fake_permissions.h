#pragma once

// A scripted permission system for tests of the logic above the seam. Its macOS half plays
// AVFoundation (any authorization status, a framework that cannot be bound, a status query or
// request that fails, a prompt whose answer the test gives from a thread of its own, as the
// framework does) and ApplicationServices (a bundle that does not load, functions that are
// missing, trust given or refused, a trust call that fails); its desktop half plays a capture
// device or display that is missing and a sound settings program that is installed or not.
// Every request is recorded.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/permissions.h"

namespace velmora::platform {

class FakePermissionSystem : public PermissionSystem {
  public:
    // --- AVFoundation
    bool media_framework_binds = true;
    int microphone_status = 0;
    std::optional<std::string> status_error;   // the status query throws this
    std::optional<std::string> request_error;  // the access request throws this
    int binds = 0;
    int status_queries = 0;
    int access_requests = 0;
    // The completion of the last access request, until the test answers it.
    std::function<void(bool)> pending_completion;

    // --- ApplicationServices
    bool bundle_loads = true;
    std::set<std::string> missing_functions;  // names the bundle does not have
    bool trusted = false;                     // what the plain trust check answers
    bool trusted_after_prompt = false;        // what the check with the prompt option answers
    std::optional<std::string> trust_error;   // both trust checks throw this
    std::vector<std::string> loaded_bundles;
    std::vector<std::string> looked_up;
    int trust_checks = 0;
    std::vector<FrameworkBundle::Options> prompted_with;

    // --- Desktop
    std::optional<std::string> capture_problem;
    std::optional<std::string> key_problem;
    std::optional<ProgramCall> settings_program;
    bool program_starts = true;
    int capture_probes = 0;
    int key_probes = 0;
    std::vector<ProgramCall> started;

    // Answers the pending access request from a thread of its own, as the framework does, and
    // returns that thread's id once the completion has returned.
    std::thread::id answer_prompt_from_another_thread(bool granted) {
        auto completion = std::exchange(pending_completion, {});
        std::thread::id id;
        std::thread framework([&] {
            id = std::this_thread::get_id();
            completion(granted);
        });
        framework.join();
        return id;
    }

    void bind_media_framework() override {
        ++binds;
        if (!media_framework_binds) throw PermissionError("AVCaptureDevice could not be bound");
    }
    int microphone_authorization_status() override {
        ++status_queries;
        if (status_error) throw PermissionError(*status_error);
        return microphone_status;
    }
    void request_microphone_access(std::function<void(bool)> completion) override {
        ++access_requests;
        if (request_error) throw PermissionError(*request_error);
        pending_completion = std::move(completion);
    }
    std::unique_ptr<FrameworkBundle> load_framework_bundle(const std::string& path) override {
        loaded_bundles.push_back(path);
        if (!bundle_loads) return nullptr;
        return std::make_unique<Bundle>(*this);
    }

    std::optional<std::string> capture_device_problem() override {
        ++capture_probes;
        return capture_problem;
    }
    std::optional<std::string> key_synthesis_problem() override {
        ++key_probes;
        return key_problem;
    }
    std::optional<ProgramCall> sound_settings_program() override { return settings_program; }
    bool start_program(const ProgramCall& call) override {
        started.push_back(call);
        return program_starts;
    }

  private:
    // ApplicationServices with the two trust checks, unless the test took them away.
    class Bundle : public FrameworkBundle {
      public:
        explicit Bundle(FakePermissionSystem& system) : _system(system) {}
        std::function<bool()> boolean_function(const std::string& name) override {
            _system.looked_up.push_back(name);
            if (name != "AXIsProcessTrusted" || _system.missing_functions.contains(name)) {
                return {};
            }
            return [system = &_system] {
                ++system->trust_checks;
                if (system->trust_error) throw PermissionError(*system->trust_error);
                return system->trusted;
            };
        }
        std::function<bool(const Options&)> boolean_function_of_options(
            const std::string& name) override {
            _system.looked_up.push_back(name);
            if (name != "AXIsProcessTrustedWithOptions" ||
                _system.missing_functions.contains(name)) {
                return {};
            }
            return [system = &_system](const Options& options) {
                ++system->trust_checks;
                system->prompted_with.push_back(options);
                if (system->trust_error) throw PermissionError(*system->trust_error);
                const auto prompt = options.find("AXTrustedCheckOptionPrompt");
                // The system's prompt may lead to trust only when it was asked to appear.
                if (prompt != options.end() && prompt->second) {
                    return system->trusted || system->trusted_after_prompt;
                }
                return system->trusted;
            };
        }

      private:
        FakePermissionSystem& _system;
    };
};

}  // namespace velmora::platform
