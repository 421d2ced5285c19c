// The permission checks against a scripted operating system: every microphone authorization
// status, the accessibility bundle and its functions, the system prompt answering from a thread
// of its own, and the desktop (Linux) branch. The log lines are the program's interface to
// whoever reads a user's log, so they are compared whole; failures must be reported (one log
// upload, counted where it arrives).

#include <QtTest>
#include <filesystem>
#include <fstream>
#include <thread>

#include "diagnostics/log_upload.h"
#include "logging/log_file.h"
#include "permissions/permissions.h"
#include "platform/desktop.h"
#include "platform/fake/fake_permissions.h"
#include "platform/fake/fake_system_info.h"
#include "support/fake_storage.h"
#include "support/log_capture.h"

using namespace velmora;
using platform::FakePermissionSystem;
using platform::FakeSystemInfo;

namespace {

// Emits on whatever thread calls answer(); a receiver living on the test's thread sees it
// through a queued connection.
class PromptRelay : public QObject {
    Q_OBJECT
  signals:
    // A queued connection copies the argument into an event. bool is a type Qt already knows, so
    // it needs no metatype registration; a custom type here might.
    void answered(bool granted);
};

}  // namespace

// Each case sets fields on the fake permission system, calls the real permissions functions, then
// checks the result, the captured log text, the fake's call counters and the number of uploads
// received. Qt Test runs init() and cleanup() around every data row, so counters and log start
// fresh for each row. A slot whose name ends in _data fills the table for the slot of the same
// name without the suffix.
class PermissionLogicTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeStorage> _storage;
    std::unique_ptr<LogCapture> _log;
    // The platform layer is handed raw pointers to this object and the next one, while the test
    // owns both. They must stay alive until cleanup() has replaced those pointers with null.
    std::unique_ptr<FakeSystemInfo> _host;
    std::unique_ptr<FakePermissionSystem> _system;

    // Swaps the simulated machine. It may be called again in the middle of a test, as the Linux
    // cases do after init() has already chosen macOS.
    void use_host(bool macos) {
        _host = macos ? std::make_unique<FakeSystemInfo>("Darwin", "arm64", true)
                      : std::make_unique<FakeSystemInfo>("Linux", "x86_64", false);
        // The assignment above has destroyed the previous host, so the new pointer has to be
        // installed before anything asks for system information again.
        platform::set_system_info(_host.get());
        // The AVFoundation binding is kept between calls and depends on the host, so it is renewed
        // after the new host is in place. Called in the other order, it would reflect the previous
        // machine.
        permissions::rebind_avfoundation();
    }

    // Waits until no log upload is in progress, then counts what the storage received. Without the
    // wait, a count of zero could merely mean that an upload had not arrived yet.
    std::size_t uploads() {
        // QVERIFY expands to a plain return on failure, which does not compile in a function
        // returning a value, hence the void lambda. A timeout marks the test as failed, but the
        // count is still returned to the caller.
        [&] { QVERIFY(diagnostics::wait_for_log_uploads_idle(FakeStorage::kWaitLimit)); }();
        return _storage->received().size();
    }

  private slots:
    // The order matters: the storage must exist before its URL can be exported, and the permission
    // system must be installed before use_host(), because that call binds AVFoundation through it.
    void init() {
        _storage = std::make_unique<FakeStorage>();
        qputenv("VELMORA_LOG_UPLOAD_URL", QByteArray::fromStdString(_storage->url()));
        std::filesystem::create_directories(logging::log_file_path().parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the text is on disk before the test body runs.
        std::ofstream(logging::log_file_path()) << "the log so far\n";
        _log = std::make_unique<LogCapture>();
        _system = std::make_unique<FakePermissionSystem>();
        platform::set_permission_system(_system.get());
        // macOS is the default host. This already rebinds once, which is why tests that care about
        // the binds counter compare it with a value taken beforehand rather than with a fixed
        // number.
        use_host(true);
    }
    // Uploads are waited for first, while the storage they talk to still exists. Then the global
    // hooks are cleared, and only after that are the objects behind them destroyed.
    void cleanup() {
        QVERIFY(diagnostics::wait_for_log_uploads_idle(FakeStorage::kWaitLimit));
        // Some tests install an opener that captures a local vector by reference. Clearing it here
        // keeps that reference from being used after the test function has returned.
        platform::set_url_opener({});
        platform::set_permission_system(nullptr);
        platform::set_system_info(nullptr);
        _system.reset();
        _host.reset();
        _log.reset();
        _storage.reset();
    }

    // --- Microphone

    void microphone_status_gives_result_and_log_line_data() {
        // QFETCH looks columns up by name and type, so a renamed or retyped column must be changed
        // in the test function as well.
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("granted");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("level");
        QTest::newRow("0 not determined")
            << 0 << false
            << "Microphone permission (AVFoundation): Not determined (status 0). OS will prompt "
               "on first use."
            << "INFO";
        QTest::newRow("1 restricted")
            << 1 << false << "Microphone permission (AVFoundation): Restricted (status 1)."
            << "WARNING";
        QTest::newRow("2 denied") << 2 << false
                                  << "Microphone permission (AVFoundation): Denied (status 2)."
                                  << "WARNING";
        QTest::newRow("3 authorized")
            << 3 << true << "Microphone permission (AVFoundation): Granted (status 3)."
            << "INFO";
        QTest::newRow("4 unknown")
            << 4 << false << "Microphone permission (AVFoundation): Unknown status 4."
            << "WARNING";
        // A negative value shows that the status is handled as a signed number and that values
        // below the known range take the same branch as those above it: not granted, with the
        // number printed as it is.
        QTest::newRow("-1 unknown")
            << -1 << false << "Microphone permission (AVFoundation): Unknown status -1."
            << "WARNING";
    }
    void microphone_status_gives_result_and_log_line() {
        QFETCH(int, status);
        QFETCH(bool, granted);
        QFETCH(QString, line);
        QFETCH(QString, level);
        _system->microphone_status = status;

        QCOMPARE(permissions::check_microphone_permission(), granted);
        const auto log = _log->text();
        // The whole log is passed as the failure message, so a mismatch shows what was written
        // instead of the expected line.
        QVERIFY2(level_of(log, line.toStdString()) == level, log.c_str());
        // Counting the shared prefix catches a second microphone line with different wording,
        // which the comparison of the exact line above would miss.
        QCOMPARE(_log->count("Microphone permission"), std::size_t(1));
        // A check only reads the status: it never brings up the system prompt.
        QCOMPARE(_system->status_queries, 1);
        // Both counters are compared before the raw read at the end of this test, so that read
        // cannot disturb them.
        QCOMPARE(_system->access_requests, 0);
        QCOMPARE(uploads(), std::size_t(0));
        // The dialog's raw read gives the same value as it is.
        QCOMPARE(permissions::microphone_authorization_status(), status);
    }

    // A framework that cannot be bound is logged once, with its error, and the microphone is
    // then left to the system: granted, without querying anything.
    void microphone_without_avfoundation_is_skipped_as_granted() {
        _system->media_framework_binds = false;
        // init() has already bound the framework successfully, so the changed switch has no effect
        // until the explicit rebind below. The count taken here leaves out that earlier binding.
        const int binds_before = _system->binds;
        permissions::rebind_avfoundation();
        QVERIFY(!permissions::avfoundation_available());

        QVERIFY(permissions::check_microphone_permission());
        // The second check shows that a failed binding is remembered. The skip line appears twice,
        // once per check, while the import error appears once and binds grows by only one.
        QVERIFY(permissions::check_microphone_permission());
        const auto log = _log->text();
        const std::string failure =
            "Failed to import AVFoundation. Microphone features will be limited on macOS.";
        QVERIFY2(level_of(log, failure) == "ERROR", log.c_str());
        QVERIFY2(log.find("AVCaptureDevice could not be bound") != std::string::npos, log.c_str());
        QCOMPARE(_log->count(failure), std::size_t(1));
        QCOMPARE(_system->binds, binds_before + 1);
        QCOMPARE(_log->count("Microphone permission check: Skipped (not macOS or AVFoundation not "
                             "available). Assuming granted or OS/library will handle."),
                 std::size_t(2));
        QCOMPARE(_system->status_queries, 0);
    }

    void microphone_query_failure_is_reported_as_not_granted() {
        // Status 3 alone would mean granted, so a false result can only come from the failing
        // query.
        _system->microphone_status = 3;
        _system->status_error = "the status query failed";
        QVERIFY(!permissions::check_microphone_permission());
        const auto log = _log->text();
        QVERIFY2(level_of(log, "Error checking microphone permission: the status query failed") ==
                     "ERROR",
                 log.c_str());
        // The failed query leads to one upload, whereas the plain refusals in the status table
        // lead to none: a denied permission is a normal outcome, not an error.
        QCOMPARE(uploads(), std::size_t(1));
    }

    // --- Accessibility

    void accessibility_data() {
        QTest::addColumn<bool>("loads");
        QTest::addColumn<QString>("missing");  // a function the bundle lacks
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<bool>("after_prompt");
        QTest::addColumn<bool>("fails");  // the trust calls throw
        QTest::addColumn<bool>("expected");
        QTest::addColumn<QString>("line");  // empty: no line of its own
        QTest::addColumn<QString>("level");
        QTest::addColumn<int>("prompts");
        QTest::addColumn<int>("uploads");
        // A process that is already trusted gets true without a prompt. The empty line column
        // means that the log is not checked for this row.
        QTest::newRow("trusted") << true << "" << true << false << false << true << ""
                                 << "" << 0 << 0;
        QTest::newRow("untrusted, granted at the prompt")
            << true << "" << false << true << false << true
            << "Accessibility permission: Granted after the prompt."
            << "INFO" << 1 << 0;
        QTest::newRow("untrusted, refused at the prompt")
            << true << "" << false << false << false << false
            << "Accessibility permission: Denied, dismissed or the prompt failed."
            << "WARNING" << 1 << 0;
        // From here on the rows set both trusted and after_prompt to true, so the expected false
        // can only result from the failure being tested and not from a refusal.
        QTest::newRow("bundle does not load")
            << false << "" << true << true << false << false
            << "Failed to load ApplicationServices.framework bundle."
            << "ERROR" << 0 << 1;
        // Either missing function is enough to fail the check, with the same message for both. No
        // prompt is shown, even when the prompting function itself is the one present.
        QTest::newRow("AXIsProcessTrusted missing")
            << true << "AXIsProcessTrusted" << true << true << false << false
            << "Failed to load AXIsProcessTrusted or AXIsProcessTrustedWithOptions functions."
            << "ERROR" << 0 << 1;
        QTest::newRow("AXIsProcessTrustedWithOptions missing")
            << true << "AXIsProcessTrustedWithOptions" << true << true << false << false
            << "Failed to load AXIsProcessTrusted or AXIsProcessTrustedWithOptions functions."
            << "ERROR" << 0 << 1;
        QTest::newRow("trust call fails")
            << true << "" << true << true << true << false
            << "Error checking accessibility permission: Foundation is not available"
            << "ERROR" << 0 << 1;
    }
    void accessibility() {
        QFETCH(bool, loads);
        QFETCH(QString, missing);
        QFETCH(bool, trusted);
        QFETCH(bool, after_prompt);
        QFETCH(bool, fails);
        QFETCH(bool, expected);
        QFETCH(QString, line);
        QFETCH(QString, level);
        QFETCH(int, prompts);
        QFETCH(int, uploads);
        _system->bundle_loads = loads;
        // An empty name would otherwise be inserted as if it were a function the bundle lacks.
        if (!missing.isEmpty()) _system->missing_functions.insert(missing.toStdString());
        _system->trusted = trusted;
        _system->trusted_after_prompt = after_prompt;
        if (fails) _system->trust_error = "Foundation is not available";

        QCOMPARE(permissions::ensure_accessibility_permission(), expected);
        // The list holds exactly one path in every row, including the one whose bundle does not
        // load, so an attempt is recorded even if it fails and is not repeated.
        QCOMPARE(
            _system->loaded_bundles,
            std::vector<std::string>{"/System/Library/Frameworks/ApplicationServices.framework"});
        const auto log = _log->text();
        if (!line.isEmpty()) QVERIFY2(level_of(log, line.toStdString()) == level, log.c_str());
        // The cast gives both sides the type int, since QCOMPARE is meant for operands of the same
        // type.
        QCOMPARE(int(_system->prompted_with.size()), prompts);
        // In rows without a prompt the list is empty and the loop checks nothing; the count above
        // covers those rows.
        for (const auto& options : _system->prompted_with) {
            QVERIFY(options ==
                    (platform::FrameworkBundle::Options{{"AXTrustedCheckOptionPrompt", true}}));
        }
        // The fetched column is a local variable named uploads that hides the method, so the call
        // needs this->.
        QCOMPARE(this->uploads(), std::size_t(uploads));
    }

    // Off macOS nothing of the macOS frameworks is touched.
    void desktop_checks_report_what_blocks_dictation_data() {
        // Null and empty strings differ here: QString() is null and means no problem, while a
        // literal is never null. The test therefore branches on isNull() and not on isEmpty().
        QTest::addColumn<QString>("capture_problem");  // null: a device opens
        QTest::addColumn<QString>("key_problem");      // null: XTEST works
        QTest::newRow("both available") << QString() << QString();
        QTest::newRow("no capture device")
            << "Invalid input device (PortAudio error -9996)" << QString();
        QTest::newRow("pure Wayland")
            << QString() << "this is a Wayland session without an X11 display";
    }
    void desktop_checks_report_what_blocks_dictation() {
        QFETCH(QString, capture_problem);
        QFETCH(QString, key_problem);
        // Taken before the switch to Linux, so the later comparison also covers the rebind inside
        // use_host(): on this host it must not reach the macOS framework at all.
        const int binds_before = _system->binds;
        use_host(false);
        if (!capture_problem.isNull()) _system->capture_problem = capture_problem.toStdString();
        if (!key_problem.isNull()) _system->key_problem = key_problem.toStdString();

        QCOMPARE(permissions::check_microphone_permission(), capture_problem.isNull());
        QCOMPARE(permissions::ensure_accessibility_permission(), key_problem.isNull());
        const auto log = _log->text();
        if (capture_problem.isNull()) {
            QVERIFY2(level_of(log,
                              "Microphone check (PortAudio): A capture device can be "
                              "opened.") == "INFO",
                     log.c_str());
        } else {
            QVERIFY2(level_of(log,
                              "Microphone check (PortAudio): No capture device can be "
                              "opened: " +
                                  capture_problem.toStdString()) == "WARNING",
                     log.c_str());
        }
        if (key_problem.isNull()) {
            QVERIFY2(level_of(log,
                              "Accessibility check (X11): Synthetic key presses are "
                              "available.") == "INFO",
                     log.c_str());
        } else {
            QVERIFY2(level_of(log,
                              "Accessibility check (X11): Synthetic key presses are "
                              "unavailable: " +
                                  key_problem.toStdString()) == "WARNING",
                     log.c_str());
        }
        // Unavailable devices or keys on Linux are reported as warnings only. The remaining checks
        // confirm that no macOS call was made and that nothing was uploaded, in the failing rows
        // too.
        QCOMPARE(_system->binds, binds_before);
        QCOMPARE(_system->status_queries, 0);
        QVERIFY(_system->loaded_bundles.empty());
        QVERIFY(!permissions::avfoundation_available());
        QCOMPARE(uploads(), std::size_t(0));
    }

    // --- The system's microphone prompt

    // The framework answers on a thread of its own and the callback runs there; a callback
    // that emits a signal brings the answer to a receiver on the GUI thread.
    void prompt_answer_reaches_the_gui_thread_data() {
        QTest::addColumn<bool>("granted");
        QTest::newRow("granted") << true;
        QTest::newRow("denied") << false;
    }
    void prompt_answer_reaches_the_gui_thread() {
        QFETCH(bool, granted);
        PromptRelay relay;
        std::optional<bool> received;
        std::thread::id received_on;
        std::thread::id called_on;
        // Declared after the variables its slot writes to, so it is destroyed before them, and its
        // connection ends with it.
        QObject receiver;
        // With the receiver as context, the connection type is chosen at each emit. The emit comes
        // from a thread other than the receiver's, so the lambda is queued and runs in the event
        // loop of the test's thread.
        connect(&relay, &PromptRelay::answered, &receiver, [&](bool answer) {
            received = answer;
            received_on = std::this_thread::get_id();
        });

        // The callback records its own thread separately from the slot's. This tells the two
        // halves apart: the callback must run on the framework's thread, the slot on the test's
        // thread.
        permissions::trigger_native_mic_permission_prompt([&relay, &called_on](bool answer) {
            called_on = std::this_thread::get_id();
            emit relay.answered(answer);
        });
        QVERIFY(_log->has_message("Requesting macOS Microphone permission via native prompt..."));
        QCOMPARE(_system->access_requests, 1);
        // qWait runs the event loop, so an answer queued too early would be delivered here and
        // caught by the next line. A plain sleep would not reveal it.
        QTest::qWait(20);
        QVERIFY(!received);  // nothing before the user answers

        const auto framework_thread = _system->answer_prompt_from_another_thread(granted);
        QCOMPARE(called_on, framework_thread);
        QVERIFY(framework_thread != std::this_thread::get_id());
        // The queued slot runs only when events are processed. QTRY_VERIFY does that while it
        // waits; a plain QVERIFY would find the optional still empty.
        QTRY_VERIFY(received.has_value());
        QCOMPARE(*received, granted);
        QCOMPARE(received_on, std::this_thread::get_id());
        QCOMPARE(uploads(), std::size_t(0));
    }

    // Without the system prompt the answer still comes later, never inside the call, on the
    // GUI thread: true without AVFoundation, false when the request failed, and off macOS
    // whether a capture device opens.
    void prompt_without_the_system_prompt_data() {
        QTest::addColumn<bool>("macos");
        QTest::addColumn<bool>("binds");
        QTest::addColumn<bool>("request_fails");
        QTest::addColumn<bool>("device");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("uploads");
        const QString skipped =
            "Native mic permission prompt: Skipped (not macOS or AVFoundation not available).";
        // The device column is false here and yet the answer is true: on macOS without
        // AVFoundation the capture device is not consulted. On Linux the same column decides the
        // answer.
        QTest::newRow("no AVFoundation") << true << false << false << false << true << skipped << 0;
        QTest::newRow("request fails") << true << true << true << false << false
                                       << "Error requesting microphone permission: no prompt" << 1;
        QTest::newRow("Linux, a device opens")
            << false << false << false << true << true << skipped << 0;
        QTest::newRow("Linux, no device")
            << false << false << false << false << false << skipped << 0;
    }
    void prompt_without_the_system_prompt() {
        QFETCH(bool, macos);
        QFETCH(bool, binds);
        QFETCH(bool, request_fails);
        QFETCH(bool, device);
        QFETCH(bool, answer);
        QFETCH(QString, line);
        QFETCH(int, uploads);
        _system->media_framework_binds = binds;
        if (request_fails) _system->request_error = "no prompt";
        if (!device) _system->capture_problem = "no default input device";
        // This rebinds AVFoundation, so it has to come after media_framework_binds is set.
        // Otherwise the first row would keep the successful binding made by init() and bring up
        // the prompt.
        use_host(macos);

        std::vector<std::pair<bool, std::thread::id>> calls;
        permissions::trigger_native_mic_permission_prompt(
            [&calls](bool granted) { calls.emplace_back(granted, std::this_thread::get_id()); });
        // No event has been processed since the call, so an entry here would mean that the
        // callback ran inside it.
        QVERIFY(calls.empty());
        QTRY_COMPARE(calls.size(), std::size_t(1));
        QCOMPARE(calls[0].first, answer);
        QCOMPARE(calls[0].second, std::this_thread::get_id());
        // Gives a second, unwanted call time to arrive. Together with the size check that follows,
        // it shows that the callback runs once and not merely at least once.
        QTest::qWait(20);
        QCOMPARE(calls.size(), std::size_t(1));
        QVERIFY2(_log->has_message(line.toStdString()), _log->text().c_str());
        QCOMPARE(this->uploads(), std::size_t(uploads));
        // No completion handler is left waiting in the fake, so no late system answer could call
        // the callback again.
        QVERIFY(_system->pending_completion == nullptr);
    }

    // --- Explanations and the settings they lead to

    void explanation_boxes_on_macos_data() {
        QTest::addColumn<bool>("microphone");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");  // for the name "velmora"
        QTest::addColumn<QString>("url");
        QTest::newRow("microphone")
            << true << "Microphone Access Required"
            << "velmora needs access to your microphone to capture audio for transcription. The "
               "operating system should prompt you for this permission when velmora first tries "
               "to use the microphone.\n\nIf you have previously denied permission, or if the "
               "prompt doesn't appear, you'll need to enable it manually in:\nSystem Settings > "
               "Privacy & Security > Microphone."
            << "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
        QTest::newRow("accessibility")
            << false << "Accessibility Access Required"
            << "velmora needs Accessibility permissions to simulate keyboard actions (e.g., for "
               "typing text into other applications).\n\nIf the system prompt did not appear or "
               "if you denied permission, please grant this permission manually in:\nSystem "
               "Settings > Privacy & Security > Accessibility.\n\nYou may need to find velmora "
               "in the list and enable it. A restart of velmora might be required after "
               "granting permission."
            << "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
    }
    void explanation_boxes_on_macos() {
        QFETCH(bool, microphone);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QString, url);
        std::vector<std::string> opened;
        // Records the address and returns true, which stands for a successful opening. The false
        // case is covered by settings_that_do_not_open_are_reported.
        platform::set_url_opener([&opened](const std::string& address) {
            opened.push_back(address);
            return true;
        });
        const auto explanation = microphone ? permissions::microphone_permission_explanation()
                                            : permissions::accessibility_permission_explanation();
        QCOMPARE(QString::fromStdString(explanation.title), title);
        QCOMPARE(QString::fromStdString(
                     permissions::fill_app_name(explanation.message_template, "velmora")),
                 text);
        QCOMPARE(explanation.informative_text,
                 std::optional<std::string>(
                     "After clicking OK, you might be taken to System Settings, or you may need "
                     "to navigate there manually if the OS prompt doesn't appear or if "
                     "permission was previously denied."));
        QVERIFY(!explanation.settings_program);
        // Building an explanation has no side effect. The settings open only through the separate
        // call below, which receives the explanation and takes the address from it.
        QVERIFY(opened.empty());

        permissions::open_permission_settings(explanation);
        QCOMPARE(opened, std::vector<std::string>{url.toStdString()});
        QVERIFY2(_log->has_message("User acknowledged '" + title.toStdString() +
                                   "' dialog. Opening settings URL: " + url.toStdString()),
                 _log->text().c_str());
        QCOMPARE(uploads(), std::size_t(0));
    }

    // On Linux the boxes say what blocks dictation and what to do, with the probe's own words;
    // the microphone box leads to the desktop's sound settings when a program for them exists.
    void explanation_boxes_on_linux_data() {
        QTest::addColumn<bool>("microphone");
        QTest::addColumn<bool>("program");
        QTest::newRow("microphone, sound settings installed") << true << true;
        QTest::newRow("microphone, no sound settings") << true << false;
        QTest::newRow("accessibility") << false << true;
    }
    void explanation_boxes_on_linux() {
        QFETCH(bool, microphone);
        QFETCH(bool, program);
        use_host(false);
        _system->capture_problem = "Invalid input device (PortAudio error -9996)";
        _system->key_problem = "there is no X11 display (DISPLAY is not set)";
        // The three parts have separate uses: the path and arguments are what gets started and
        // logged, while the last string is the name shown to the user in the informative text.
        const platform::ProgramCall pavucontrol{
            "/usr/bin/pavucontrol", {"--tab=4"}, "PulseAudio Volume Control"};
        if (program) _system->settings_program = pavucontrol;
        // The opener must return a bool, and QFAIL returns without a value, so the failure is
        // raised inside a nested void lambda.
        platform::set_url_opener([](const std::string&) {
            [] { QFAIL("no address is opened on Linux"); }();
            return false;
        });

        const auto explanation = microphone ? permissions::microphone_permission_explanation()
                                            : permissions::accessibility_permission_explanation();
        const auto text = permissions::fill_app_name(explanation.message_template, "velmora");
        QCOMPARE(QString::fromStdString(explanation.title),
                 microphone ? QString("Microphone Access Required")
                            : QString("Accessibility Access Required"));
        QVERIFY2(text.starts_with("velmora "), text.c_str());
        QVERIFY2(text.find("{app_name}") == std::string::npos, text.c_str());
        QVERIFY2(text.find("System Settings") == std::string::npos, text.c_str());
        const std::string details =
            "\n\nDetails: " + (microphone ? *_system->capture_problem : *_system->key_problem);
        QVERIFY2(text.ends_with(details), text.c_str());
        QVERIFY(!explanation.settings_url);

        // The accessibility row also has a program installed, which proves that the sound settings
        // are offered for the microphone box only.
        const bool leads_to_settings = microphone && program;
        QCOMPARE(explanation.settings_program.has_value(), leads_to_settings);
        if (leads_to_settings) {
            QCOMPARE(explanation.informative_text,
                     std::optional<std::string>("After clicking OK, PulseAudio Volume Control "
                                                "opens, where you can choose the input device."));
        } else {
            QVERIFY(!explanation.informative_text);
            // Without a program to open, the text itself says where to go.
            QVERIFY2(text.find(microphone ? "sound settings" : "X11 session") != std::string::npos,
                     text.c_str());
        }

        // An explanation with neither a URL nor a program is a valid argument. The call then
        // starts nothing and writes no acknowledgement line, as the else branch checks.
        permissions::open_permission_settings(explanation);
        if (leads_to_settings) {
            QCOMPARE(_system->started.size(), std::size_t(1));
            QCOMPARE(_system->started[0].program, pavucontrol.program);
            QCOMPARE(_system->started[0].arguments, pavucontrol.arguments);
            QVERIFY2(_log->has_message("User acknowledged 'Microphone Access Required' dialog. "
                                       "Opening sound settings: /usr/bin/pavucontrol --tab=4"),
                     _log->text().c_str());
        } else {
            QVERIFY(_system->started.empty());
            QCOMPARE(_log->count("User acknowledged"), std::size_t(0));
        }
    }

    void settings_that_do_not_open_are_reported_data() {
        QTest::addColumn<bool>("macos");
        QTest::addColumn<QString>("line");
        QTest::newRow("System Settings pane")
            << true
            << "The system could not open the settings URL "
               "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
        QTest::newRow("sound settings program")
            << false << "The sound settings could not be started: /usr/bin/pavucontrol --tab=4";
    }
    void settings_that_do_not_open_are_reported() {
        QFETCH(bool, macos);
        QFETCH(QString, line);
        use_host(macos);
        // Both ways of opening are made to fail in each row, and the host alone decides which one
        // is tried. One message and one upload are expected either way.
        platform::set_url_opener([](const std::string&) { return false; });
        _system->settings_program =
            platform::ProgramCall{"/usr/bin/pavucontrol", {"--tab=4"}, "PulseAudio Volume Control"};
        _system->program_starts = false;
        // The program is carried inside the explanation, so the host and settings_program must be
        // set before the explanation is built.
        permissions::open_permission_settings(permissions::microphone_permission_explanation());
        QVERIFY2(level_of(_log->text(), line.toStdString()) == "ERROR", _log->text().c_str());
        QCOMPARE(uploads(), std::size_t(1));
    }

    void app_name_fills_every_placeholder_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("filled");
        QTest::newRow("none") << "no name here"
                              << "velmora"
                              << "no name here";
        QTest::newRow("start, middle, end") << "{app_name} a {app_name} b {app_name}"
                                            << "V"
                                            << "V a V b V";
        QTest::newRow("adjacent") << "{app_name}{app_name}"
                                  << "ab"
                                  << "abab";
        // Inserted text is not searched again. If it were, a name containing the placeholder would
        // be replaced by itself without end.
        QTest::newRow("name holds the placeholder") << "x {app_name} y"
                                                    << "{app_name}"
                                                    << "x {app_name} y";
        // Only the complete placeholder counts. The first "{app_name" is followed by a space
        // instead of a closing brace, so it stays, and the search still finds the full one at
        // index 10, giving "{app_name n".
        QTest::newRow("half a placeholder") << "{app_name {app_name}"
                                            << "n"
                                            << "{app_name n";
        // An empty name removes the placeholder and leaves the surrounding text joined.
        QTest::newRow("empty name") << "[{app_name}]"
                                    << ""
                                    << "[]";
    }
    void app_name_fills_every_placeholder() {
        QFETCH(QString, text);
        QFETCH(QString, name);
        QFETCH(QString, filled);
        QCOMPARE(QString::fromStdString(
                     permissions::fill_app_name(text.toStdString(), name.toStdString())),
                 filled);
    }
};

// Runs the tests with a QCoreApplication: there is an event loop for queued signals and timed
// waits, but no display is needed. The moc include below is required because the Q_OBJECT classes
// are defined in a source file and not in a header.
QTEST_GUILESS_MAIN(PermissionLogicTest)
#include "test_permissions.moc"
