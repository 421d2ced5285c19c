// The road of one dictated sentence through the application core, without windows: a stored
// token verified at start-up, the core services started, recording switched on, speech from a
// file captured as the default input device and streamed to a fake transcription service, one
// second of silence, "/generate" on a fake backend, the answer pasted into a text field of
// another X11 process and its display text delivered, recording switched off, everything stopped.

#include <QApplication>
#include <QtTest>

#include "async/async.h"
#include "async/blocking.h"
#include "backend/refresh_token_service.h"
#include "backend/settings_handler.h"
#include "config/identifiers.h"
#include "core/app_core.h"
#include "fakes/fake_backend.h"
#include "fakes/fake_transcription_service.h"
#include "platform/text_input.h"
#include "support/alsa_capture.h"
#include "support/log_capture.h"
#include "support/paste_target_process.h"
#include "support/test_pki.h"

using namespace velmora;
using namespace velmora::async;
using namespace std::chrono_literals;

namespace {

// Stands in for the window. The callbacks capture this object by pointer, so it must outlive the
// core that holds them; the test declares it before the core and it is therefore destroyed after
// it.
struct GuiSide {
    std::vector<std::string> displayed;
    std::vector<std::string> snackbars;
    core::AppCoreCallbacks callbacks() {
        core::AppCoreCallbacks cb;
        cb.update_status_callback = [](const std::string&, std::optional<std::string>) {};
        cb.update_mic_button_callback = [](bool, const std::string&, std::optional<std::string>) {};
        cb.show_snackbar_callback = [this](const std::string& m) { snackbars.push_back(m); };
        // Queued delivery runs the function later, from the event loop of the application's
        // thread, never inside the caller. It makes progress only while that loop is being
        // processed.
        cb.schedule_coro_callback = [](std::function<void()> fn) {
            QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn),
                                      Qt::QueuedConnection);
        };
        cb.update_display_callback = [this](const std::string& t) { displayed.push_back(t); };
        cb.update_mic_activation_ring_callback = [](bool) {};
        return cb;
    }
};

}  // namespace

class DictationEndToEndTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // The test's own X connection, opened once for the whole class and used to see when the target
    // process has the focus.
    Display* _display = nullptr;

  private slots:
    void initTestCase() {
        _display = XOpenDisplay(nullptr);
        QVERIFY(_display != nullptr);
        use_alsa_file_capture(_dir.path().toStdString(), VELMORA_TEST_SPEECH);
        // The fake servers below present the "trusted" test certificate, so the program has to
        // accept this CA before it first connects.
        qputenv("VELMORA_EXTRA_CA_FILE", QByteArray::fromStdString(pki("trusted-ca.pem")));
    }
    void cleanupTestCase() { XCloseDisplay(_display); }

    void one_dictated_sentence() {
        LogCapture log;
        FakeBackend backend(pki("trusted"));
        backend.on("POST", "/refresh_id_token", 200,
                   R"({"id_token": "idt-e2e", "expires_in": 3600, "user_id": "user-e2e"})");
        backend.on("GET", "/", 200, R"({"ok": true})");
        backend.on("GET", "/settings", 200,
                   backend::Json{{"transcription/language", "English (United States)"},
                                 {"ai_assistant/tolerance", 6}}
                       .dump());
        // The leading and trailing blanks in the display text are deliberate: the GUI is expected
        // to receive "Rewritten." without them.
        const backend::Json answer_data{{"content", "Hello world, rewritten."},
                                        {"display_content", " Rewritten. "}};
        // The inner object is dumped first, so "data" is a string holding JSON and not a nested
        // object; the program has to parse twice to reach the content.
        const backend::Json answer{{"data", answer_data.dump()}, {"new_messages", "WyJoZWxsbyJd"}};
        backend.on("POST", "/generate", 200, answer.dump());
        qputenv("CLOUD_FUNCTION_URL", QByteArray::fromStdString(backend.url()));

        // The service answers with a final transcript once a second of audio has arrived.
        FakeTranscriptionService service(pki("trusted"));
        qputenv("VELMORA_TRANSCRIPTION_URL", service.url().toUtf8());
        // More audio keeps arriving after the tenth chunk. Without this flag each later message
        // would send the transcript again, and the check for exactly one "/generate" request could
        // fail.
        bool answered = false;
        QObject::connect(&service, &FakeTranscriptionService::received, &service, [&] {
            // Ten chunks of 3200 bytes, the size checked further down, make 32000 bytes, the
            // second of audio meant above.
            if (!answered && service.binaries.size() >= 10) {
                answered = true;
                service.send(R"({"transcription": "hello world", "isFinished": true})");
            }
        });

        backend::RefreshTokenService vault;
        QVERIFY(vault.save_token("rt-e2e"));
        // Pasting goes through the clipboard, so a known text is put there first to show later
        // that it comes back.
        platform::text_input().write_clipboard_text("the user's own clipboard");
        PasteTargetProcess target(VELMORA_PASTE_TARGET);
        // The target needs the focus before dictation starts, or the answer would have no text
        // field to land in.
        QVERIFY(target.wait_for_focus(_display));

        GuiSide gui;
        core::AppCore core(gui.callbacks());
        QVERIFY(run_until_complete(core.check_initial_token()));
        // The 6 comes from the fake "/settings" reply, so the start-up check has also loaded the
        // stored settings by the time it completes.
        QCOMPARE(backend::SettingsHandler::get_instance().get_setting("ai_assistant/tolerance"),
                 backend::Json(6));
        run_until_complete(core.start_core_services());
        QVERIFY(run_until_complete(core.toggle_mic()));

        QVERIFY(wait_until([&] { return target.text() == "Hello world, rewritten."; }, 30s));
        QVERIFY(wait_until([&] { return !gui.displayed.empty(); }));
        QCOMPARE(gui.displayed, std::vector<std::string>{"Rewritten."});
        // Polled, because the text can show up in the target before the old clipboard content is
        // back.
        QVERIFY(wait_until([] {
            return platform::text_input().read_clipboard_text() == "the user's own clipboard";
        }));

        // What the service and the backend saw.
        QCOMPARE(service.authorization, QByteArray("Bearer idt-e2e"));
        // The stored settings and this run's session reached the service's configuration.
        const auto config = backend::Json::parse(service.texts.value(0).toStdString());
        QCOMPARE(config["language_name"], backend::Json("English (United States)"));
        QCOMPARE(config["session_id"], backend::Json(config::get_global_session_id()));
        QCOMPARE(config["force_transcribe"], backend::Json(false));
        for (const auto& chunk : service.binaries) QCOMPARE(chunk.size(), qsizetype(3200));
        const auto generate = backend.requests("/generate");
        // A failed comparison leaves the test function, so this also guards the index 0 used next.
        QCOMPARE(generate.size(), std::size_t(1));
        QCOMPARE(generate[0].header("Authorization"), std::string("Bearer idt-e2e"));
        const auto body = backend::Json::parse(generate[0].body);
        QCOMPARE(body["text_to_process"], backend::Json("hello world"));
        // With nothing selected in the target, the field is null, not an empty string.
        QCOMPARE(body["highlighted_text"], backend::Json(nullptr));
        // The tolerance of 6 from the settings travels under this name.
        QCOMPARE(body["ambiguity_level"], backend::Json(6));
        // A string containing an empty JSON array, not an array: this is the first sentence, so
        // there is no history yet.
        QCOMPARE(body["chat_history"], backend::Json("[]"));

        QVERIFY(run_until_complete(core.toggle_mic()));
        // The last text and the close code are final only once the client has disconnected.
        QVERIFY(wait_until([&] { return service.client_gone; }));
        QCOMPARE(service.texts.last(), QString("END_STREAM"));
        // 1000 is the WebSocket code for a normal closure.
        QCOMPARE(service.close_code, 1000);

        run_until_complete(core.stop_all_services());
        QVERIFY(!core.are_core_services_running());
        QVERIFY(!core.event_bus_for_testing());
        QVERIFY(!core.transcription_client_for_testing());
        // No worker is left running a blocking call of the stopped services.
        QVERIFY(wait_until([] { return async::blocking_pool().activeThreadCount() == 0; }, 5s));
        QVERIFY(gui.snackbars.empty());
        // The log has been captured since the first line of the test, so this covers sign-in,
        // streaming and shutdown for both the refresh token and the ID token.
        for (const char* secret : {"rt-e2e", "idt-e2e"}) {
            QVERIFY2(log.text().find(secret) == std::string::npos, secret);
        }
        vault.delete_token();
    }
};

QTEST_MAIN(DictationEndToEndTest)
#include "test_dictation_e2e.moc"
