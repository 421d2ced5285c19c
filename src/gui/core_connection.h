#pragma once

// What the main window's flows ask of the application core: the asynchronous operations they
// await or start, and the three pieces of state they read. The program runs on the real
// `AppCore`; tests of the window put a recording stand-in in its place, so that what the window
// does with each answer of the core can be checked without a backend.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/task.h"
#include "core/app_core.h"

namespace velmora::backend {
class ApiRequestHandler;
}  // namespace velmora::backend

namespace velmora::gui {

class CoreConnection {
  public:
    CoreConnection() = default;
    CoreConnection(const CoreConnection&) = delete;
    CoreConnection& operator=(const CoreConnection&) = delete;
    virtual ~CoreConnection() = default;

    virtual async::Task<bool> check_initial_token() = 0;
    virtual async::Task<void> start_core_services() = 0;
    virtual async::Task<void> start_login() = 0;
    virtual async::Task<bool> toggle_mic() = 0;
    virtual async::Task<void> logout() = 0;
    virtual async::Task<void> stop_all_services() = 0;
    // Repeats what failed of the latest dictation; false when nothing could be repeated. A core
    // that offers no Retry answers false.
    virtual async::Task<bool> retry();
    // The results of the latest dictations, newest first; none from a core that keeps none.
    virtual std::vector<core::RecentDictation> recent_dictations() const { return {}; }
    // Whether results are kept; off empties the list.
    virtual void set_keep_recent_dictations(bool /*keep*/) {}
    // Types `text` into the application that has the keyboard focus, as a dictation's answer is
    // typed. A core without that path types nothing.
    virtual async::Task<void> type_text(std::string text);

    virtual bool is_mic_publishing() const = 0;
    // True while a toggle runs: a further one is queued behind it by the core, not started.
    virtual bool is_toggle_under_way() const { return false; }
    virtual bool are_core_services_running() const = 0;
    // The signed-in API client, or nullptr.
    virtual backend::ApiRequestHandler* api_handler() const = 0;

    // The real core behind this connection, for its own test seams; nullptr for a stand-in.
    virtual core::AppCore* app_core() { return nullptr; }
};

// Makes the core that reports to the window through `callbacks`. May throw.
using CoreFactory =
    std::function<std::unique_ptr<CoreConnection>(core::AppCoreCallbacks callbacks)>;

// The application core itself.
std::unique_ptr<CoreConnection> make_app_core_connection(core::AppCoreCallbacks callbacks);

}  // namespace velmora::gui
