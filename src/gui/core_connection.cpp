#include "gui/core_connection.h"

#include <utility>

namespace velmora::gui {

async::Task<bool> CoreConnection::retry() {
    co_return false;
}

async::Task<void> CoreConnection::type_text(std::string /*text*/) {
    co_return;
}

namespace {

class AppCoreConnection final : public CoreConnection {
  public:
    explicit AppCoreConnection(core::AppCoreCallbacks callbacks) : _core(std::move(callbacks)) {}

    async::Task<bool> check_initial_token() override { return _core.check_initial_token(); }
    async::Task<void> start_core_services() override { return _core.start_core_services(); }
    async::Task<void> start_login() override { return _core.start_login(); }
    async::Task<bool> toggle_mic() override { return _core.toggle_mic(); }
    async::Task<void> logout() override { return _core.logout(); }
    async::Task<void> stop_all_services() override { return _core.stop_all_services(); }
    async::Task<bool> retry() override { return _core.retry(); }
    std::vector<core::RecentDictation> recent_dictations() const override {
        const auto& entries = _core.recent_dictations().entries();
        return {entries.begin(), entries.end()};
    }
    void set_keep_recent_dictations(bool keep) override { _core.set_keep_recent_dictations(keep); }
    async::Task<void> type_text(std::string text) override {
        return _core.type_text(std::move(text));
    }

    bool is_mic_publishing() const override { return _core.is_mic_publishing(); }
    bool is_toggle_under_way() const override { return _core.is_toggle_under_way(); }
    bool are_core_services_running() const override { return _core.are_core_services_running(); }
    backend::ApiRequestHandler* api_handler() const override { return _core.api_handler(); }

    core::AppCore* app_core() override { return &_core; }

  private:
    core::AppCore _core;
};

}  // namespace

std::unique_ptr<CoreConnection> make_app_core_connection(core::AppCoreCallbacks callbacks) {
    return std::make_unique<AppCoreConnection>(std::move(callbacks));
}

}  // namespace velmora::gui
