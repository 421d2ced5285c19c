#pragma once

// The main window on a stand-in core, for the dictation shortcut's tests: the core records each
// recording toggle and can hold a start under way until the test lets it finish, the way a real
// start waits for the transcription service. The window is taken through start-up to the
// recording view (signed in) over a scripted Linux permission system.

#include <QStackedWidget>
#include <QStringList>
#include <QtTest>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "async/async.h"
#include "gui/core_connection.h"
#include "gui/login_view.h"
#include "gui/main_window.h"
#include "gui/main_window_flows.h"
#include "gui/recording_view.h"
#include "permissions/permissions.h"
#include "platform/fake/fake_permissions.h"
#include "platform/fake/fake_system_info.h"

namespace shortcut_test {

using namespace velmora;

class StandInCore : public gui::CoreConnection {
  public:
    explicit StandInCore(core::AppCoreCallbacks callbacks) : callbacks(std::move(callbacks)) {}

    core::AppCoreCallbacks callbacks;
    QStringList calls;
    bool token_valid = true;
    bool mic_publishing = false;
    bool services_running = false;
    // Set by the test to hold starts of recording until it opens the gate.
    bool hold_starts = false;
    async::Event start_gate;

    async::Task<bool> check_initial_token() override { co_return token_valid; }
    async::Task<void> start_core_services() override {
        services_running = true;
        co_return;
    }
    async::Task<void> start_login() override { co_return; }
    async::Task<bool> toggle_mic() override {
        calls << (mic_publishing ? "stop" : "start");
        if (!mic_publishing && hold_starts) co_await start_gate.wait();
        co_await async::sleep(std::chrono::milliseconds(0));
        mic_publishing = !mic_publishing;
        callbacks.update_mic_button_callback(
            mic_publishing, mic_publishing ? "Stop Recording" : "Start Recording",
            std::string(mic_publishing ? "red" : "black_opacity_50"));
        co_return true;
    }
    async::Task<void> logout() override {
        services_running = false;
        mic_publishing = false;
        callbacks.logout_complete_callback();
        co_return;
    }
    async::Task<void> stop_all_services() override {
        services_running = false;
        mic_publishing = false;
        co_return;
    }
    bool is_mic_publishing() const override { return mic_publishing; }
    bool are_core_services_running() const override { return services_running; }
    backend::ApiRequestHandler* api_handler() const override { return nullptr; }
};

// A Linux host whose microphone is there, for the recording toggle's permission checks.
struct LinuxHost {
    platform::FakeSystemInfo info{"Linux", "x86_64", false};
    platform::FakePermissionSystem permissions;

    LinuxHost() {
        platform::set_system_info(&info);
        platform::set_permission_system(&permissions);
        permissions::rebind_avfoundation();
    }
    ~LinuxHost() {
        platform::set_permission_system(nullptr);
        platform::set_system_info(nullptr);
        permissions::rebind_avfoundation();
    }
    LinuxHost(const LinuxHost&) = delete;
    LinuxHost& operator=(const LinuxHost&) = delete;
};

struct Session {
    std::unique_ptr<gui::MainWindow> window;
    StandInCore* core = nullptr;

    // The window through start-up: to the recording view when `signed_in`, else to the login view.
    void start(bool signed_in) {
        window = std::make_unique<gui::MainWindow>(
            nullptr,
            [this](core::AppCoreCallbacks callbacks) -> std::unique_ptr<gui::CoreConnection> {
                auto made = std::make_unique<StandInCore>(std::move(callbacks));
                core = made.get();
                return made;
            });
        window->setGeometry(100, 100, 600, 450);
        window->flows().set_post_init_update_check_delay(std::chrono::hours(1));
        core->token_valid = signed_in;
        (void)window->start_initial_check();
        QWidget* expected = signed_in ? static_cast<QWidget*>(window->mic_view())
                                      : static_cast<QWidget*>(window->login_view());
        QTRY_COMPARE(window->stacked_widget()->currentWidget(), expected);
    }
};

}  // namespace shortcut_test
