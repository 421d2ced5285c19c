// The permission status dialog and its explanation boxes, offscreen, against a scripted
// operating system: the two rows for each state of macOS and of Linux, both test buttons through
// every branch (the live microphone test reads the JACK-paced ALSA device, or a sound card that
// is not there), the system prompt answering from a thread of its own, and the settings the
// boxes lead to (through a replaced URL opener and the fake's program starter: nothing is really
// opened). Every message box is kept as a screenshot.

#include <QFontDatabase>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "config/resources.h"
#include "gui/permission_dialog.h"
#include "gui/permission_prompts.h"
#include "gui/style_sheet.h"
#include "gui_test_support.h"
#include "permissions/permissions.h"
#include "platform/desktop.h"
#include "platform/fake/fake_permissions.h"
#include "platform/fake/fake_system_info.h"
#include "support/alsa_capture.h"
#include "support/log_capture.h"

using namespace velmora;
using gui::PermissionStatusDialog;
using platform::FakePermissionSystem;
using platform::FakeSystemInfo;

namespace {

QString resource(const char* file, const char* folder) {
    return QString::fromStdString(config::resource_path(file, folder).string());
}

struct SeenBox {
    QMessageBox::Icon icon;
    QString title;
    QString text;
    QString informative;
};

// Answers every message box that opens with its default button, keeps what it showed and a
// screenshot of it (<prefix>_<n>), and lets the test act while a box is open, as a user who
// grants a permission in the settings before pressing OK.
class BoxWatcher {
  public:
    explicit BoxWatcher(QString prefix) : _prefix(std::move(prefix)) {
        _timer.setInterval(10);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(widget);
                if (box == nullptr || !box->isVisible()) continue;
                seen.push_back(
                    {box->icon(), box->windowTitle(), box->text(), box->informativeText()});
                QCoreApplication::processEvents();
                gui_test::save_screenshot(box->grab().toImage(),
                                          _prefix + "_" + QString::number(seen.size()));
                if (while_open) while_open(seen.back());
                QAbstractButton* ok = box->button(QMessageBox::Ok);
                if (ok != nullptr) {
                    ok->click();
                } else {
                    box->reject();
                }
            }
        });
        _timer.start();
    }
    std::vector<SeenBox> seen;
    std::function<void(const SeenBox&)> while_open;

    QStringList titles() const {
        QStringList list;
        for (const auto& box : seen) list << box.title;
        return list;
    }

  private:
    QString _prefix;
    QTimer _timer;
};

// QMessageBox is a child of the dialog; topLevelWidgets() finds it all the same because a
// dialog is a window of its own.

const QString MAC_MIC_TEXT =
    "velmora needs access to your microphone to capture audio for transcription. The operating "
    "system should prompt you for this permission when velmora first tries to use the "
    "microphone.\n\nIf you have previously denied permission, or if the prompt doesn't appear, "
    "you'll need to enable it manually in:\nSystem Settings > Privacy & Security > Microphone.";
const QString MAC_NOTE =
    "After clicking OK, you might be taken to System Settings, or you may need to navigate there "
    "manually if the OS prompt doesn't appear or if permission was previously denied.";
const std::string MIC_PANE =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
const std::string ACCESSIBILITY_PANE =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

const QString MIC_GRANTED = "<font color='green'>Microphone: Granted</font>";
const QString MIC_DENIED = "<font color='red'>Microphone: Denied/Not Determined</font>";
const QString ACC_GRANTED = "<font color='green'>Accessibility: Granted</font>";
const QString ACC_DENIED = "<font color='red'>Accessibility: Denied</font>";
const QString LINUX_MIC_OK = "<font color='green'>Microphone: Available</font>";
const QString LINUX_MIC_MISSING = "<font color='red'>Microphone: No capture device</font>";
const QString LINUX_KEYS_OK = "<font color='green'>Accessibility: Available</font>";
const QString LINUX_KEYS_MISSING =
    "<font color='red'>Accessibility: No X11 display with XTEST</font>";

}  // namespace

class PermissionDialogTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QByteArray _with_device;
    QByteArray _without_device;
    std::unique_ptr<LogCapture> _log;
    std::unique_ptr<FakeSystemInfo> _host;
    std::unique_ptr<FakePermissionSystem> _system;
    std::vector<std::string> _opened;

    void use_host(bool macos) {
        _host = macos ? std::make_unique<FakeSystemInfo>("Darwin", "arm64", true)
                      : std::make_unique<FakeSystemInfo>("Linux", "x86_64", false);
        platform::set_system_info(_host.get());
        permissions::rebind_avfoundation();
    }
    void use_capture_device(bool present) {
        qputenv("ALSA_CONFIG_PATH", present ? _with_device : _without_device);
    }
    static void click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
    static QString row_name() { return QString::fromLatin1(QTest::currentDataTag()); }
    static QString shot_name(const char* test) {
        QString name = QString::fromLatin1(test) + "_" + row_name();
        name.replace(QRegularExpression("[^A-Za-z0-9_]+"), "_");
        return "permission_" + name;
    }

  private slots:
    void initTestCase() {
        for (const char* file : {"Inter-Regular.ttf", "Inter-Bold.ttf"}) {
            QVERIFY(QFontDatabase::addApplicationFont(resource(file, "fonts")) >= 0);
        }
        gui::apply_application_style();
        // The name the boxes give the application, as the real start-up sets it.
        QCoreApplication::setApplicationName(QStringLiteral("velmora"));

        // The speech from its first word, so that the live test reads sound.
        const auto speech_path = _dir.filePath("speech.raw").toStdString();
        std::filesystem::copy_file(VELMORA_TEST_SPEECH, speech_path);
        const auto with = _dir.filePath("with_device.conf");
        std::ofstream(with.toStdString()) << alsa_file_capture_config(speech_path);
        _with_device = with.toUtf8();
        const auto without = _dir.filePath("without_device.conf");
        std::ofstream(without.toStdString())
            << "pcm.!default {\n  type asym\n  playback.pcm { type null }\n"
               "  capture.pcm { type hw card 7 device 0 }\n}\n";
        _without_device = without.toUtf8();
        platform::set_url_opener([this](const std::string& url) {
            _opened.push_back(url);
            return true;
        });
    }
    void cleanupTestCase() { platform::set_url_opener({}); }

    void init() {
        _log = std::make_unique<LogCapture>();
        _opened.clear();
        _system = std::make_unique<FakePermissionSystem>();
        platform::set_permission_system(_system.get());
        use_host(true);
        use_capture_device(true);
    }
    void cleanup() {
        platform::set_permission_system(nullptr);
        platform::set_system_info(nullptr);
        _system.reset();
        _host.reset();
        _log.reset();
    }

    // --- The dialog itself

    void layout_and_look() {
        _system->microphone_status = 3;
        _system->trusted = true;
        PermissionStatusDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));

        QCOMPARE(dialog.windowTitle(), QString("Permissions Required"));
        QCOMPARE(dialog.objectName(), QString("PermissionStatusDialog"));
        QVERIFY(dialog.isModal());
        QCOMPARE(dialog.size(), QSize(450, 300));
        QCOMPARE(dialog.minimumSize(), QSize(450, 300));
        QCOMPARE(dialog.maximumSize(), QSize(450, 300));
        QCOMPARE(dialog.app_name(), QString("velmora"));

        auto* title = dialog.findChild<QLabel*>("DialogTitleLabel");
        QVERIFY(title != nullptr);
        QCOMPARE(title->text(), QString("Permissions Missing"));
        QVERIFY(title->alignment() & Qt::AlignHCenter);
        QLabel* text = nullptr;
        for (auto* label : dialog.findChildren<QLabel*>()) {
            if (label->text().startsWith("Some necessary")) text = label;
        }
        QVERIFY(text != nullptr);
        QCOMPARE(text->text(), QString("Some necessary permissions are missing. Please grant "
                                       "them to use all features."));
        QVERIFY(text->wordWrap());
        QCOMPARE(dialog.mic_status_label()->objectName(), QString("StatusLabel"));
        QCOMPARE(dialog.accessibility_status_label()->objectName(), QString("StatusLabel"));
        QCOMPARE(dialog.test_mic_button()->text(), QString("Test Microphone"));
        QCOMPARE(dialog.test_accessibility_button()->text(), QString("Test Accessibility"));
        QCOMPARE(dialog.test_mic_button()->objectName(), QString("TestButton"));
        QCOMPARE(dialog.test_accessibility_button()->objectName(), QString("TestButton"));
        auto* close = dialog.findChild<QPushButton*>("CloseButton");
        QVERIFY(close != nullptr);
        QCOMPARE(close->text(), QString("Close"));

        // Top to bottom: title, text, the two rows, the test buttons side by side, Close
        // centred.
        const auto top = [](QWidget* w) { return w->geometry().top(); };
        QVERIFY(top(title) < top(text));
        QVERIFY(top(text) < top(dialog.mic_status_label()));
        QVERIFY(top(dialog.mic_status_label()) < top(dialog.accessibility_status_label()));
        QVERIFY(top(dialog.accessibility_status_label()) < top(dialog.test_mic_button()));
        QCOMPARE(top(dialog.test_mic_button()), top(dialog.test_accessibility_button()));
        QVERIFY(dialog.test_mic_button()->x() < dialog.test_accessibility_button()->x());
        QVERIFY(top(dialog.test_mic_button()) < top(close));
        QVERIFY(qAbs(close->geometry().center().x() - dialog.width() / 2) <= 1);

        // The dialog's own fonts and colours.
        QCOMPARE(title->font().pointSize(), 16);
        QVERIFY(title->font().bold());
        QCOMPARE(title->palette().color(QPalette::WindowText), QColor(0xFF, 0xFF, 0xFF));
        QCOMPARE(text->font().pointSize(), 10);
        QCOMPARE(text->palette().color(QPalette::WindowText), QColor(0xE0, 0xE0, 0xE0));
        QCOMPARE(dialog.mic_status_label()->font().weight(), QFont::Medium);
        QCOMPARE(dialog.mic_status_label()->font().pointSize(), 10);
        QCOMPARE(dialog.test_mic_button()->font().pointSize(), 9);
        const QImage image = gui_test::render(&dialog);
        gui_test::save_screenshot(image, "permission_dialog_macos_granted");
        QCOMPARE_COLOR(image.pixelColor(dialog.width() / 2, text->geometry().bottom() + 8),
                       QColor(0x1E, 0x1E, 0x2E), 2);
        const QPoint in_button = dialog.test_mic_button()->geometry().topLeft() + QPoint(4, 12);
        QCOMPARE_COLOR(image.pixelColor(in_button), QColor(0x6A, 0x0D, 0xAD), 2);
        const QPoint in_close = close->geometry().topLeft() + QPoint(4, 22);
        QCOMPARE_COLOR(image.pixelColor(in_close), QColor(0x4A, 0x4C, 0x62), 2);

        // Close accepts, and says nothing more.
        QSignalSpy updated(&dialog, &PermissionStatusDialog::permissions_updated);
        click(close);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
        QCOMPARE(updated.count(), 0);
    }

    void rows_show_each_state_data() {
        QTest::addColumn<bool>("macos");
        QTest::addColumn<bool>("binds");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<bool>("device");  // Linux: a capture device opens
        QTest::addColumn<bool>("keys");    // Linux: XTEST works
        QTest::addColumn<QString>("mic");
        QTest::addColumn<QString>("accessibility");
        QTest::newRow("macOS, both granted")
            << true << true << 3 << true << true << true << MIC_GRANTED << ACC_GRANTED;
        QTest::newRow("macOS, never asked, untrusted")
            << true << true << 0 << false << true << true << MIC_DENIED << ACC_DENIED;
        QTest::newRow("macOS, restricted")
            << true << true << 1 << true << true << true << MIC_DENIED << ACC_GRANTED;
        QTest::newRow("macOS, denied")
            << true << true << 2 << true << true << true << MIC_DENIED << ACC_GRANTED;
        QTest::newRow("macOS without AVFoundation")
            << true << false << 0 << true << true << true << MIC_GRANTED << ACC_GRANTED;
        QTest::newRow("Linux, all there")
            << false << false << 0 << false << true << true << LINUX_MIC_OK << LINUX_KEYS_OK;
        QTest::newRow("Linux, no capture device")
            << false << false << 0 << false << false << true << LINUX_MIC_MISSING << LINUX_KEYS_OK;
        QTest::newRow("Linux, no XTEST")
            << false << false << 0 << false << true << false << LINUX_MIC_OK << LINUX_KEYS_MISSING;
    }
    void rows_show_each_state() {
        QFETCH(bool, macos);
        QFETCH(bool, binds);
        QFETCH(int, status);
        QFETCH(bool, trusted);
        QFETCH(bool, device);
        QFETCH(bool, keys);
        QFETCH(QString, mic);
        QFETCH(QString, accessibility);
        _system->media_framework_binds = binds;
        _system->microphone_status = status;
        _system->trusted = trusted;
        if (!device) _system->capture_problem = "Invalid input device (PortAudio error -9996)";
        if (!keys) _system->key_problem = "there is no X11 display (DISPLAY is not set)";
        use_host(macos);

        PermissionStatusDialog dialog;
        QCOMPARE(dialog.mic_status_label()->text(), mic);
        QCOMPARE(dialog.accessibility_status_label()->text(), accessibility);
        QVERIFY(dialog.test_mic_button()->isEnabled());
        QVERIFY(dialog.test_accessibility_button()->isEnabled());
        QCOMPARE(_log->has_message("PermissionStatusDialog: AVFoundation not available. Mic test "
                                   "functionality limited."),
                 macos && !binds);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        gui_test::save_screenshot(gui_test::render(&dialog), shot_name("dialog"));

        // A refresh asks again and tells the listener.
        QSignalSpy updated(&dialog, &PermissionStatusDialog::permissions_updated);
        _system->microphone_status = 3;
        _system->trusted = true;
        _system->capture_problem.reset();
        _system->key_problem.reset();
        dialog.update_permission_status();
        QCOMPARE(updated.count(), 1);
        QCOMPARE(dialog.mic_status_label()->text(), macos ? MIC_GRANTED : LINUX_MIC_OK);
        QCOMPARE(dialog.accessibility_status_label()->text(), macos ? ACC_GRANTED : LINUX_KEYS_OK);
        // No box was needed for any of it.
        BoxWatcher boxes(shot_name("rows"));
        QTest::qWait(30);
        QVERIFY(boxes.seen.empty());
    }

    // --- Test Microphone

    // Access is there: the live test reads the device and says how it went.
    void microphone_test_reads_the_device_data() {
        QTest::addColumn<bool>("macos");
        QTest::addColumn<bool>("device");
        QTest::addColumn<int>("icon");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");  // the start of it
        QTest::newRow("macOS, authorized")
            << true << true << int(QMessageBox::Information) << "Microphone Test"
            << "Microphone test successful!";
        QTest::newRow("macOS, authorized, no device")
            << true << false << int(QMessageBox::Critical) << "Microphone Test Failed"
            << "Microphone test failed: ";
        QTest::newRow("Linux, a device opens")
            << false << true << int(QMessageBox::Information) << "Microphone Test"
            << "Microphone test successful!";
    }
    void microphone_test_reads_the_device() {
        QFETCH(bool, macos);
        QFETCH(bool, device);
        QFETCH(int, icon);
        QFETCH(QString, title);
        QFETCH(QString, text);
        _system->microphone_status = 3;
        _system->trusted = true;
        use_host(macos);
        use_capture_device(device);
        PermissionStatusDialog dialog;
        dialog.show();
        QSignalSpy updated(&dialog, &PermissionStatusDialog::permissions_updated);
        BoxWatcher boxes(shot_name("mic_test"));

        click(dialog.test_mic_button());
        QVERIFY(_log->has_message("Test Microphone button clicked."));
        QCOMPARE(boxes.seen.size(), std::size_t(1));
        QCOMPARE(int(boxes.seen[0].icon), icon);
        QCOMPARE(boxes.seen[0].title, title);
        QVERIFY2(boxes.seen[0].text.startsWith(text), qPrintable(boxes.seen[0].text));
        if (!device) QVERIFY(boxes.seen[0].text.contains("(PortAudio error -"));
        QCOMPARE(updated.count(), 1);
        QCOMPARE(_system->access_requests, 0);
        QVERIFY(_opened.empty());
    }

    // Never asked: the system prompt comes up, the button waits for its answer, which arrives
    // on the framework's thread and is handled on the GUI thread.
    void microphone_test_asks_the_system_data() {
        QTest::addColumn<bool>("granted");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QString>("row");
        QTest::newRow("granted") << true
                                 << QStringList{"Microphone Test", "Microphone Test"}
                                 << QStringList{"Microphone access granted. Performing audio "
                                                "test...",
                                                "Microphone test successful!"}
                                 << MIC_GRANTED;
        QTest::newRow("denied") << false << QStringList{"Microphone Access Denied"}
                                << QStringList{"Microphone permission was denied by the user."}
                                << MIC_DENIED;
    }
    void microphone_test_asks_the_system() {
        QFETCH(bool, granted);
        QFETCH(QStringList, titles);
        QFETCH(QStringList, texts);
        QFETCH(QString, row);
        _system->microphone_status = 0;
        _system->trusted = true;
        PermissionStatusDialog dialog;
        dialog.show();
        QSignalSpy updated(&dialog, &PermissionStatusDialog::permissions_updated);
        BoxWatcher boxes(shot_name("mic_prompt"));

        click(dialog.test_mic_button());
        QCOMPARE(_system->access_requests, 1);
        QVERIFY(!dialog.test_mic_button()->isEnabled());
        QTest::qWait(50);
        QVERIFY(boxes.seen.empty());
        QVERIFY(!dialog.test_mic_button()->isEnabled());

        _system->microphone_status = granted ? 3 : 2;  // what the user's answer makes it
        _system->answer_prompt_from_another_thread(granted);
        QTRY_COMPARE(boxes.titles(), titles);
        QStringList seen_texts;
        for (const auto& box : boxes.seen) seen_texts << box.text;
        QCOMPARE(seen_texts, texts);
        QCOMPARE(int(boxes.seen[0].icon),
                 int(granted ? QMessageBox::Information : QMessageBox::Warning));
        QVERIFY(dialog.test_mic_button()->isEnabled());
        QTRY_COMPARE(updated.count(), 1);
        QCOMPARE(dialog.mic_status_label()->text(), row);
        QVERIFY(_log->has_message(
            std::string("PermissionStatusDialog: Native mic prompt callback received: granted=") +
            (granted ? "true" : "false")));
    }

    // The answer may come after the dialog is gone: it is dropped.
    void prompt_answer_after_the_dialog_closed_is_dropped() {
        _system->microphone_status = 0;
        auto dialog = std::make_unique<PermissionStatusDialog>();
        dialog->show();
        click(dialog->test_mic_button());
        QCOMPARE(_system->access_requests, 1);
        dialog.reset();
        BoxWatcher boxes(shot_name("late_answer"));
        _system->answer_prompt_from_another_thread(true);
        QTest::qWait(50);
        QVERIFY(boxes.seen.empty());
        QVERIFY(!_log->has_message(
            "PermissionStatusDialog: Native mic prompt callback received: granted=true"));
    }

    // Restricted, denied or unknown: the explanation box, the Microphone pane after OK, and the
    // rows half a second later (the user granted access while the box was open).
    void microphone_test_explains_a_refusal_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("warning");
        QTest::newRow("1 restricted") << 1 << "";
        QTest::newRow("2 denied") << 2 << "";
        QTest::newRow("7 unknown") << 7 << "Mic Test: Unknown status 7. Treating as denied.";
    }
    void microphone_test_explains_a_refusal() {
        QFETCH(int, status);
        QFETCH(QString, warning);
        _system->microphone_status = status;
        _system->trusted = true;
        PermissionStatusDialog dialog;
        dialog.show();
        BoxWatcher boxes(shot_name("mic_refused"));
        boxes.while_open = [this](const SeenBox&) {
            QVERIFY(_opened.empty());  // the pane opens only after OK
            _system->microphone_status = 3;
        };

        click(dialog.test_mic_button());
        QCOMPARE(boxes.seen.size(), std::size_t(1));
        QCOMPARE(int(boxes.seen[0].icon), int(QMessageBox::Information));
        QCOMPARE(boxes.seen[0].title, QString("Microphone Access Required"));
        QCOMPARE(boxes.seen[0].text, MAC_MIC_TEXT);
        QCOMPARE(boxes.seen[0].informative, MAC_NOTE);
        QCOMPARE(_opened, std::vector<std::string>{MIC_PANE});
        QVERIFY(
            _log->has_message("User acknowledged 'Microphone Access Required' dialog. "
                              "Opening settings URL: " +
                              MIC_PANE));
        if (!warning.isEmpty()) QVERIFY(_log->has_message(warning.toStdString()));

        QCOMPARE(dialog.mic_status_label()->text(), MIC_DENIED);  // not yet
        QTest::qWait(250);
        QCOMPARE(dialog.mic_status_label()->text(), MIC_DENIED);
        QTRY_COMPARE(dialog.mic_status_label()->text(), MIC_GRANTED);
        QCOMPARE(_system->access_requests, 0);
    }

    void microphone_test_failure_and_no_avfoundation_data() {
        QTest::addColumn<bool>("binds");
        QTest::addColumn<int>("icon");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("refreshes");
        QTest::newRow("status query fails") << true << int(QMessageBox::Critical) << "Test Error"
                                            << "An error occurred: the status query failed" << 1;
        QTest::newRow("no AVFoundation")
            << false << int(QMessageBox::Information) << "Test Mic"
            << "Microphone testing is only applicable on macOS or AVFoundation is not available."
            << 0;
    }
    void microphone_test_failure_and_no_avfoundation() {
        QFETCH(bool, binds);
        QFETCH(int, icon);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(int, refreshes);
        _system->media_framework_binds = binds;
        use_host(true);
        PermissionStatusDialog dialog;
        dialog.show();
        _system->status_error = "the status query failed";
        QSignalSpy updated(&dialog, &PermissionStatusDialog::permissions_updated);
        BoxWatcher boxes(shot_name("mic_error"));

        click(dialog.test_mic_button());
        QCOMPARE(boxes.seen.size(), std::size_t(1));
        QCOMPARE(int(boxes.seen[0].icon), icon);
        QCOMPARE(boxes.seen[0].title, title);
        QCOMPARE(boxes.seen[0].text, text);
        QCOMPARE(updated.count(), refreshes);
        QVERIFY(dialog.test_mic_button()->isEnabled());
        if (binds) {
            QVERIFY(_log->text().find(" - ERROR - ") != std::string::npos);
        } else {
            QCOMPARE(_system->status_queries, 0);
        }
    }

    // Linux: a missing device is explained in plain words, and the desktop's sound settings
    // open after OK when they are installed; the rows follow half a second later.
    void microphone_test_on_linux_without_a_device_data() {
        QTest::addColumn<bool>("program");
        QTest::newRow("sound settings installed") << true;
        QTest::newRow("no sound settings") << false;
    }
    void microphone_test_on_linux_without_a_device() {
        QFETCH(bool, program);
        use_host(false);
        _system->capture_problem = "Invalid input device (PortAudio error -9996)";
        if (program) {
            _system->settings_program =
                platform::ProgramCall{"/usr/bin/gnome-control-center", {"sound"}, "GNOME Settings"};
        }
        PermissionStatusDialog dialog;
        dialog.show();
        QCOMPARE(dialog.mic_status_label()->text(), LINUX_MIC_MISSING);
        BoxWatcher boxes(shot_name("linux_mic"));
        boxes.while_open = [this](const SeenBox&) {
            QVERIFY(_system->started.empty());
            _system->capture_problem.reset();  // the user plugged a microphone in
        };

        click(dialog.test_mic_button());
        QCOMPARE(boxes.titles(), QStringList{"Microphone Access Required"});
        const auto& box = boxes.seen[0];
        QVERIFY2(box.text.startsWith("velmora needs a microphone"), qPrintable(box.text));
        QVERIFY2(box.text.endsWith("\n\nDetails: Invalid input device (PortAudio error -9996)"),
                 qPrintable(box.text));
        QCOMPARE(box.informative,
                 program ? QString("After clicking OK, GNOME Settings opens, where you can "
                                   "choose the input device.")
                         : QString());
        QCOMPARE(_system->started.size(), std::size_t(program ? 1 : 0));
        if (program) {
            QCOMPARE(_system->started[0].program, std::string("/usr/bin/gnome-control-center"));
            QCOMPARE(_system->started[0].arguments, std::vector<std::string>{"sound"});
        }
        QVERIFY(_opened.empty());
        QCOMPARE(dialog.mic_status_label()->text(), LINUX_MIC_MISSING);
        QTRY_COMPARE(dialog.mic_status_label()->text(), LINUX_MIC_OK);
    }

    // --- Test Accessibility

    void accessibility_test_data() {
        QTest::addColumn<bool>("macos");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<bool>("grant_in_box");  // the user grants while the box is open
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<int>("icon");
        QTest::newRow("macOS, trusted")
            << true << true << false << QStringList{"Accessibility Test"}
            << "Accessibility permission is now granted." << int(QMessageBox::Information);
        QTest::newRow("macOS, granted after the explanation")
            << true << false << true
            << QStringList{"Accessibility Access Required", "Accessibility Test"}
            << "Accessibility permission is now granted." << int(QMessageBox::Information);
        QTest::newRow("macOS, still untrusted")
            << true << false << false
            << QStringList{"Accessibility Access Required", "Accessibility Test"}
            << "Accessibility permission is still not granted. Please ensure you've enabled it "
               "in System Settings."
            << int(QMessageBox::Warning);
        QTest::newRow("Linux, XTEST available")
            << false << true << false << QStringList{"Accessibility Test"}
            << "Synthetic key presses now reach other applications."
            << int(QMessageBox::Information);
        QTest::newRow("Linux, no X11 display")
            << false << false << false
            << QStringList{"Accessibility Access Required", "Accessibility Test"}
            << "Synthetic key presses still cannot reach other applications. Please start the "
               "application in an X11 session."
            << int(QMessageBox::Warning);
    }
    void accessibility_test() {
        QFETCH(bool, macos);
        QFETCH(bool, trusted);
        QFETCH(bool, grant_in_box);
        QFETCH(QStringList, titles);
        QFETCH(QString, verdict);
        QFETCH(int, icon);
        _system->microphone_status = 3;
        _system->trusted = trusted;
        if (!trusted) _system->key_problem = "there is no X11 display (DISPLAY is not set)";
        use_host(macos);
        PermissionStatusDialog dialog;
        dialog.show();
        QSignalSpy updated(&dialog, &PermissionStatusDialog::permissions_updated);
        BoxWatcher boxes(shot_name("accessibility"));
        boxes.while_open = [&](const SeenBox& box) {
            if (grant_in_box && box.title == "Accessibility Access Required") {
                _system->trusted = true;
            }
        };

        click(dialog.test_accessibility_button());
        QVERIFY(_log->has_message("Test Accessibility button clicked."));
        QCOMPARE(boxes.titles(), titles);
        QCOMPARE(boxes.seen.back().text, verdict);
        QCOMPARE(int(boxes.seen.back().icon), icon);
        QCOMPARE(updated.count(), 1);
        const bool explained = titles.size() == 2;
        if (explained) {
            const auto& box = boxes.seen[0];
            QCOMPARE(int(box.icon), int(QMessageBox::Information));
            if (macos) {
                QCOMPARE(box.text,
                         QString("velmora needs Accessibility permissions to simulate keyboard "
                                 "actions (e.g., for typing text into other applications).\n\nIf "
                                 "the system prompt did not appear or if you denied permission, "
                                 "please grant this permission manually in:\nSystem Settings > "
                                 "Privacy & Security > Accessibility.\n\nYou may need to find "
                                 "velmora in the list and enable it. A restart of velmora might "
                                 "be required after granting permission."));
                QCOMPARE(box.informative, MAC_NOTE);
                QCOMPARE(_opened, std::vector<std::string>{ACCESSIBILITY_PANE});
            } else {
                QVERIFY2(box.text.contains("X11 session"), qPrintable(box.text));
                QVERIFY2(
                    box.text.endsWith("\n\nDetails: there is no X11 display (DISPLAY is not set)"),
                    qPrintable(box.text));
                QVERIFY(box.informative.isEmpty());
                QVERIFY(_opened.empty());
                QVERIFY(_system->started.empty());
            }
            // And the delayed refresh follows.
            QTRY_COMPARE(updated.count(), 2);
        } else {
            QVERIFY(_opened.empty());
            // A trusted process is never prompted.
            QVERIFY(_system->prompted_with.empty());
        }
    }

    // The boxes can be used on their own, without a parent: the main window's flows call them.
    void explanation_box_without_a_parent() {
        BoxWatcher boxes(QStringLiteral("permission_box_without_parent"));
        gui::request_microphone_permission_dialog(nullptr, QStringLiteral("Velmora"));
        QCOMPARE(boxes.titles(), QStringList{"Microphone Access Required"});
        QVERIFY(boxes.seen[0].text.startsWith("Velmora needs access to your microphone"));
        QCOMPARE(_opened, std::vector<std::string>{MIC_PANE});
    }
};

QTEST_MAIN(PermissionDialogTest)
#include "test_permission_dialog.moc"
