// The application core driven through its callbacks, with recording fakes of the GUI side, a
// fake backend and transcription service, and real audio capture from a speech file.

#include <QTcpServer>
#include <QtTest>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "async/async.h"
#include "backend/api_request_handler.h"
#include "backend/refresh_token_service.h"
#include "backend/settings_handler.h"
#include "core/app_core.h"
#include "events/event_bus.h"
#include "fakes/fake_backend.h"
#include "fakes/fake_transcription_service.h"
#include "pipeline/llm_service.h"
#include "pipeline/microphone.h"
#include "pipeline/transcription_client.h"
#include "platform/fake/fake_text_input.h"
#include "platform/text_input.h"
#include "support/alsa_capture.h"
#include "support/log_capture.h"
#include "support/test_pki.h"

using namespace velmora;
using namespace velmora::async;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// What the core told the GUI, in order, and on which thread.
struct GuiRecorder {
    // Guards the event list, because the core may report from a thread other than the one that
    // runs the test.
    std::mutex mutex;
    std::vector<std::string> events;
    // Starts true and can only fall to false, so it proves something only once a ring event has
    // also been recorded.
    bool ring_on_gui_thread = true;
    void add(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    // Hands over the recorded events and leaves the list empty, so the next comparison covers only
    // what happened since this call.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
    // Looks without consuming, which lets a test poll for an event and still compare the whole
    // sequence with take() afterwards.
    bool contains(const std::string& e) {
        std::lock_guard lock(mutex);
        return std::find(events.begin(), events.end(), e) != events.end();
    }

    // The lambdas hold a pointer to this recorder, so it must outlive the core they are given to.
    core::AppCoreCallbacks callbacks() {
        core::AppCoreCallbacks cb;
        cb.update_status_callback = [this](const std::string& m, std::optional<std::string> c) {
            add("status:" + m + ":" + c.value_or(""));
        };
        // Flattens a call into one comparable string, for example "button:on:Stop Recording:red";
        // a missing colour leaves nothing after the last colon.
        cb.update_mic_button_callback = [this](bool on, const std::string& tip,
                                               std::optional<std::string> colour) {
            add(std::string("button:") + (on ? "on" : "off") + ":" + tip + ":" +
                colour.value_or(""));
        };
        cb.show_snackbar_callback = [this](const std::string& m) { add("snackbar:" + m); };
        // Notes the request at once but runs the function later, from the event loop of the
        // application's thread. The queued connection matters: a direct call would run the
        // function inside the caller, on the caller's thread.
        cb.schedule_coro_callback = [this](std::function<void()> fn) {
            add("scheduled");
            QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn),
                                      Qt::QueuedConnection);
        };
        cb.update_display_callback = [this](const std::string& t) { add("display:" + t); };
        cb.update_mic_activation_ring_callback = [this](bool on) {
            if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
                ring_on_gui_thread = false;
            }
            add(std::string("ring:") + (on ? "true" : "false"));
        };
        return cb;
    }
};

// A generate answer whose conversation entry ("new_messages", base64) is `entry`.
std::string answer_adding_to_history(const std::string& entry) {
    // The "data" field holds JSON text inside the outer JSON, hence the separate dump() before it
    // is placed in the body.
    nlohmann::json data = {{"content", "typed"}, {"display_content", "shown"}};
    nlohmann::json body = {
        {"data", data.dump()},
        {"new_messages", QByteArray::fromStdString(entry).toBase64().toStdString()}};
    return body.dump();
}

// A microphone whose stop fails, for the error path of turning recording off.
class FailingStopMicrophone : public pipeline::MicrophonePublisher {
  public:
    using pipeline::MicrophonePublisher::MicrophonePublisher;
    // Can be cleared through a pointer to the object, so one microphone can first refuse to stop
    // and then stop normally.
    bool fail_stop = true;
    // The exception is thrown before the base class's stop() is reached, so a failed stop leaves
    // the capture as it was.
    Task<void> stop() override {
        if (fail_stop) throw std::runtime_error("device wedged");
        co_await pipeline::MicrophonePublisher::stop();
    }
};

}  // namespace

// Runs a real core against local fakes. The backend and the ApiRequestHandler instance are shared
// by the whole run, while the transcription service, the recorder and the core are new for each
// test. A test that alters shared state must therefore put it back itself.
class AppCoreTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    std::unique_ptr<FakeBackend> _backend;
    std::unique_ptr<FakeTranscriptionService> _service;
    std::unique_ptr<GuiRecorder> _gui;
    // Declared last so that it is destroyed first, while the recorder its callbacks point to still
    // exists.
    std::unique_ptr<core::AppCore> _core;

    // Signs the core in the way a verified sign-in leaves it.
    void sign_in() {
        // Fetches the shared handler without arguments, which relies on initTestCase having given
        // it an address and a token.
        _core->set_api_handler_for_testing(&backend::ApiRequestHandler::get_instance());
    }
    // Takes the handler away from the core only; the shared instance itself stays configured for
    // later tests.
    void sign_out() { _core->set_api_handler_for_testing(nullptr); }

  private slots:
    // Runs once before the tests. The certificate authority and the capture source are put in
    // place before any core exists that could connect or record.
    void initTestCase() {
        qputenv("VELMORA_EXTRA_CA_FILE", QByteArray::fromStdString(pki("trusted-ca.pem")));
        use_alsa_file_capture(_dir.path().toStdString(), VELMORA_TEST_SPEECH);
        _backend = std::make_unique<FakeBackend>(pki("trusted"));
        // This token is the one recording_on_off_on later expects in the transcription service's
        // authorization header, as "Bearer idt-core".
        _backend->on("POST", "/refresh_id_token", 200,
                     R"({"id_token": "idt-core", "expires_in": 3600})");
        backend::ApiRequestHandler::get_instance(_backend->url(), "rt-core");
    }
    // Runs before each test. The environment variable is set again each time because the new
    // service has its own URL, and because a test may have pointed it elsewhere.
    void init() {
        _service = std::make_unique<FakeTranscriptionService>(pki("trusted"));
        _service->close_after_end_stream = true;
        qputenv("VELMORA_TRANSCRIPTION_URL", _service->url().toUtf8());
        _gui = std::make_unique<GuiRecorder>();
        _core = std::make_unique<core::AppCore>(_gui->callbacks());
    }
    // Runs after each test, including one that failed halfway with a recording on. The core is
    // stopped and destroyed before the service it may still be connected to.
    void cleanup() {
        run_until_complete(_core->stop_all_services());
        _core.reset();
        _service.reset();
    }

    // Without a start the toggle returns false and sends only the message; the exact comparison
    // shows that the button is not touched.
    void toggle_before_services_run() {
        QVERIFY(!run_until_complete(_core->toggle_mic()));
        QCOMPARE(_gui->take(), std::vector<std::string>{"snackbar:Error: Base services not ready"});
    }

    void services_need_a_signed_in_client() {
        LogCapture log;
        try {
            run_until_complete(_core->start_core_services());
            // QFAIL records the failure and returns from the test, so reaching it does not fall
            // through to the checks below.
            QFAIL("start_core_services did not throw");
        } catch (const std::exception& e) {
            QCOMPARE(std::string(e.what()),
                     std::string(
                         "Authentication handler not initialized before starting core services."));
        }
        QVERIFY(!_core->are_core_services_running());
        sign_in();
        run_until_complete(_core->start_core_services());
        QVERIFY(_core->are_core_services_running());
        // A start with the services already up returns normally and only logs, unlike the
        // signed-out start above, which throws.
        run_until_complete(_core->start_core_services());
        QVERIFY(log.has_message("Base core services already running."));
    }

    // A second start while the first is suspended in an await (two success reports of a
    // sign-in) does nothing: the first start's bus and services stay the ones that run.
    void second_start_while_starting_does_nothing() {
        LogCapture log;
        sign_in();
        // Both calls are made before either is waited for, so the second meets a start still in
        // progress. Waiting for the second one first shows that it finishes on its own.
        const auto first = _core->start_core_services();
        const auto second = _core->start_core_services();
        run_until_complete(second);
        run_until_complete(first);
        QVERIFY(_core->are_core_services_running());
        QVERIFY(log.has_message("Core services are already starting."));
        const auto text = log.text();
        const std::string started = "Core services started.";
        // The first and the last match lie at the same position, so the message was not logged
        // twice.
        QCOMPARE(text.find(started), text.rfind(started));
        QVERIFY(run_until_complete(_core->toggle_mic()));
        // Audio arriving at the service shows that the bus and the services left by the two starts
        // still work together.
        QTRY_VERIFY_WITH_TIMEOUT(_service->binaries.size() >= 1, 10000);
    }

    void stop_with_nothing_running() {
        LogCapture log;
        // Stopping an idle core must be harmless, since cleanup() does it after tests that started
        // nothing.
        run_until_complete(_core->stop_all_services());
        QVERIFY(log.has_message("No services appear to be running."));
        QVERIFY(!_core->are_core_services_running());
    }

    // On, off, on: a new transcription client each time, the assistant service restarted.
    void recording_on_off_on() {
        LogCapture log;
        sign_in();
        run_until_complete(_core->start_core_services());
        QVERIFY(run_until_complete(_core->toggle_mic()));
        QVERIFY(_core->is_mic_publishing());
        QCOMPARE(_gui->take(), std::vector<std::string>{"button:on:Stop Recording:red"});
        // Kept only to compare addresses later; the client it points to is gone once recording
        // stops.
        const auto* first_client = _core->transcription_client_for_testing();
        QTRY_VERIFY_WITH_TIMEOUT(_service->binaries.size() >= 3,
                                 10000);  // audio reaches the service
        QVERIFY(_service->binaries[0].size() == 3200);

        QVERIFY(run_until_complete(_core->toggle_mic()));
        QVERIFY(!_core->is_mic_publishing());
        QVERIFY(!_core->transcription_client_for_testing());
        QCOMPARE(_gui->take(),
                 std::vector<std::string>{"button:off:Start Recording:black_opacity_50"});
        // Polled, because the end of the stream reaches the assistant service some time after the
        // toggle has returned.
        QTRY_VERIFY(
            _core->llm_service_for_testing()->is_stopped());  // STOP_SIGNAL of the ended stream

        QVERIFY(run_until_complete(_core->toggle_mic()));
        QTRY_COMPARE(_service->connections, 2);
        QVERIFY(_core->transcription_client_for_testing() != nullptr);
        // A new client may be allocated at the address of the freed one, so equal pointers would
        // not prove that the old client was reused. The second connection settles it.
        QVERIFY(_core->transcription_client_for_testing() != first_client ||
                _service->connections == 2);
        QVERIFY(!_core->llm_service_for_testing()->is_stopped());
        QCOMPARE(_service->authorization, QByteArray("Bearer idt-core"));

        // Stops while the second recording is still on, so this also covers turning the microphone
        // off as part of a full shutdown.
        run_until_complete(_core->stop_all_services());
        QVERIFY(!_core->is_mic_publishing());
        QVERIFY(!_core->are_core_services_running());
        QVERIFY(!_core->event_bus_for_testing());
        QVERIFY(log.has_message("Event bus shutdown complete."));
    }

    void activation_reaches_the_ring_on_the_gui_thread() {
        sign_in();
        run_until_complete(_core->start_core_services());
        QVERIFY(run_until_complete(_core->toggle_mic()));
        // Drops the button event of the toggle, so that the exact comparison below sees only what
        // the activation caused.
        _gui->take();
        _service->send(R"({"activated": true})");
        QTRY_VERIFY(_gui->contains("ring:true"));
        const auto events = _gui->take();
        // The handler only schedules; the ring is set later, on the GUI thread.
        QCOMPARE(events, (std::vector<std::string>{"scheduled", "ring:true"}));
        QVERIFY(_gui->ring_on_gui_thread);
    }

    // The backend out of reach when a recording starts (no ID token for the transcription
    // service can be had): the message says so, not that a token is missing, and the recording
    // stays off with the services ready.
    void recording_start_names_the_unreachable_server() {
        // Port 0 lets the system pick a free port; closing the listener leaves an address where
        // nothing answers. The number has to be read before the close.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const auto port = probe.serverPort();
        probe.close();
        auto& api = backend::ApiRequestHandler::get_instance();
        api.reset();
        backend::ApiRequestHandler::get_instance(
            QString("https://127.0.0.1:%1").arg(port).toStdString(), "rt-core");
        // The handler is shared with the tests that follow, so it gets its working address back
        // even when a failed check returns early.
        const auto restore = qScopeGuard([this] {
            backend::ApiRequestHandler::get_instance().reset();
            backend::ApiRequestHandler::get_instance(_backend->url(), "rt-core");
        });
        sign_in();
        run_until_complete(_core->start_core_services());
        QVERIFY(!run_until_complete(_core->toggle_mic()));
        const auto events = _gui->take();
        QCOMPARE(events.size(), std::size_t{2});
        QCOMPARE(events[0], std::string("button:off:Start Recording:black_opacity_50"));
        const std::string shown = events[1];
        const std::string prefix = "snackbar:Mic start error: Velmora cannot reach its server (";
        // The reason in the brackets varies, so only the fixed text around it is compared; the
        // address and port are looked for separately.
        QVERIFY2(shown.starts_with(prefix) && shown.ends_with(")."), shown.c_str());
        QVERIFY2(shown.find("127.0.0.1 port " + std::to_string(port)) != std::string::npos,
                 shown.c_str());
        QVERIFY(_core->are_core_services_running());
        QVERIFY(!_core->is_mic_publishing());
        // The ID token is needed first, so without one the transcription service is not even
        // contacted.
        QCOMPARE(_service->connections, 0);
    }

    void refused_transcription_leaves_ready_state() {
        LogCapture log;
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        // Replaces the address set in init(), after the core was built but before its services
        // start. Nothing needs restoring, as init() sets it again for the next test.
        qputenv("VELMORA_TRANSCRIPTION_URL",
                QString("wss://127.0.0.1:%1/").arg(probe.serverPort()).toUtf8());
        probe.close();
        sign_in();
        run_until_complete(_core->start_core_services());
        QVERIFY(!run_until_complete(_core->toggle_mic()));
        // The microphone worked: the message names the service that turned the connection away.
        QCOMPARE(_gui->take(),
                 (std::vector<std::string>{"button:off:Start Recording:black_opacity_50",
                                           "snackbar:Dictation could not start: the transcription "
                                           "service refused the connection."}));
        QVERIFY(_core->are_core_services_running());
        QVERIFY(!_core->is_mic_publishing());
        QVERIFY(!_core->transcription_client_for_testing());
        // Capture started before the connection was tried, and stopped with its failure.
        const auto text = log.text();
        const auto opened = text.find(" - Microphone stream opened successfully.");
        const auto refused = text.find(" - Connection refused.");
        const auto stopped = text.find(" - MicrophonePublisher stopped.");
        QVERIFY(opened != std::string::npos && refused != std::string::npos &&
                stopped != std::string::npos);
        // Positions in the log text stand for order in time: opened, then refused, then stopped.
        QVERIFY(opened < refused && refused < stopped);
    }

    void signed_out_with_running_services() {
        sign_in();
        run_until_complete(_core->start_core_services());
        // Signing out after the start separates this case from services that were not started: the
        // bus is up and only the handler is missing.
        sign_out();
        QVERIFY(!run_until_complete(_core->toggle_mic()));
        QCOMPARE(_gui->take(),
                 (std::vector<std::string>{"snackbar:Error: Authentication handler not ready.",
                                           "button:off:Start Recording:black_opacity_50"}));
        QCOMPARE(_service->connections, 0);
    }

    void failed_stop_stays_recording() {
        LogCapture log;
        sign_in();
        run_until_complete(_core->start_core_services());
        // A microphone whose stop fails takes the place of the real one.
        auto failing = std::make_unique<FailingStopMicrophone>(*_core->event_bus_for_testing());
        // Ownership moves to the core below; this pointer keeps access to fail_stop and is valid
        // while the core keeps the microphone.
        auto* mic = failing.get();
        _core->replace_microphone_for_testing(std::move(failing));
        QVERIFY(run_until_complete(_core->toggle_mic()));
        _gui->take();

        // A failed stop returns false and the core still counts as recording, so the button stays
        // on with an error text instead of claiming that the microphone is off.
        QVERIFY(!run_until_complete(_core->toggle_mic()));
        QVERIFY(_core->is_mic_publishing());
        QCOMPARE(_gui->take(),
                 (std::vector<std::string>{"button:on:Stop Recording (Error):red",
                                           "snackbar:Error stopping services. Check logs."}));
        QVERIFY(log.has_message("Failed to stop one or both services cleanly."));

        // The next toggle tries to stop again, and succeeds.
        mic->fail_stop = false;
        QVERIFY(run_until_complete(_core->toggle_mic()));
        QVERIFY(!_core->is_mic_publishing());
        QCOMPARE(_gui->take(),
                 std::vector<std::string>{"button:off:Start Recording:black_opacity_50"});
    }

    // One person signs out and another signs in on the same program: the second account's first
    // generate request carries none of the first one's conversation, and a settings load that
    // fails leaves the defaults, not the first account's table; logout empties both.
    void one_accounts_data_never_reaches_the_next() {
        // Settings and chat history live outside the core, so a new core per test does not clear
        // them; both are emptied before the first account signs in.
        auto& settings = backend::SettingsHandler::get_instance();
        settings.reset_for_testing();
        pipeline::clear_chat_history_for_testing();
        platform::FakeTextInput typing;
        platform::set_text_input(&typing);
        // Declared after the fake text input and so run before its destruction, which keeps the
        // global pointer from outliving the object.
        const auto restore = qScopeGuard([&settings] {
            platform::set_text_input(nullptr);
            settings.reset_for_testing();
        });
        qputenv("CLOUD_FUNCTION_URL", QByteArray::fromStdString(_backend->url()));
        _backend->on("GET", "/", 200, "{}");
        _backend->on("GET", "/settings", 200, R"({"ai_assistant/tolerance": 7})");
        _backend->on("POST", "/generate", 200, answer_adding_to_history("A said this"));
        // One full dictation: start, wait until audio arrives, deliver a finished transcript, wait
        // for exactly one generate request, stop. A failed check inside the lambda leaves only the
        // lambda, hence the currentTestFailed() test after each call.
        const auto dictate = [this] {
            QVERIFY(run_until_complete(_core->toggle_mic()));
            QTRY_VERIFY_WITH_TIMEOUT(_service->connections > 0 && !_service->binaries.empty(),
                                     10000);
            _service->send(R"({"transcription": "hello there", "isFinished": true})");
            QTRY_COMPARE_WITH_TIMEOUT(int(_backend->requests("/generate").size()), 1, 10000);
            QVERIFY(run_until_complete(_core->toggle_mic()));
        };

        QVERIFY(backend::RefreshTokenService().save_token("rt-account-a"));
        QVERIFY(run_until_complete(_core->check_initial_token()));
        QVERIFY(settings.get_setting("ai_assistant/tolerance") == 7);
        run_until_complete(_core->start_core_services());
        dictate();
        if (QTest::currentTestFailed()) return;
        // The tolerance of 7 from the first account's settings travels as "ambiguity_level", which
        // proves that the loaded table is really used before its removal is tested.
        QCOMPARE(
            nlohmann::json::parse(_backend->requests("/generate").front().body)["ambiguity_level"],
            nlohmann::json(7));
        // The entry is added once the answer has been processed, which can be after the request
        // was seen, so the size is polled.
        QTRY_COMPARE(pipeline::chat_history().size(), std::size_t{1});

        run_until_complete(_core->logout());
        QVERIFY(pipeline::chat_history().empty());
        QVERIFY(settings.get_all_settings().empty());

        // Account B: its settings cannot be loaded.
        _backend->clear_requests();
        _backend->on("GET", "/settings", 500, R"({"error": "unavailable"})");
        QVERIFY(backend::RefreshTokenService().save_token("rt-account-b"));
        QVERIFY(run_until_complete(_core->check_initial_token()));
        QVERIFY(settings.get_all_settings().empty());
        const auto refreshes = _backend->requests("/refresh_id_token");
        QVERIFY(!refreshes.empty());
        QVERIFY(refreshes.back().body.find("rt-account-b") != std::string::npos);
        // The connection count is still above zero from the first account, so the wait in
        // dictate() depends on this list being empty to notice new audio.
        _service->binaries.clear();
        run_until_complete(_core->start_core_services());
        dictate();
        if (QTest::currentTestFailed()) return;
        const auto body = nlohmann::json::parse(_backend->requests("/generate").front().body);
        // The history is sent as JSON text, so an empty one is the string "[]" and not an empty
        // array.
        QCOMPARE(body["chat_history"], nlohmann::json("[]"));
        QVERIFY(body["ambiguity_level"] != nlohmann::json(7));
    }
};

// Creates a QCoreApplication without a display; its thread is the one the recorder treats as the
// GUI thread.
QTEST_GUILESS_MAIN(AppCoreTest)
#include "test_app_core.moc"
