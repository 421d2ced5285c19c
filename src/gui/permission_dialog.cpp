#include "gui/permission_dialog.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <mutex>

#include "diagnostics/log_upload.h"
#include "gui/permission_prompts.h"
#include "gui/texts.h"
#include "logging/log.h"
#include "permissions/permissions.h"

namespace velmora::gui {

// Labels are selected as the dialog's own children, so that the message boxes it opens keep
// the application's look; the two kinds of label then name that parent too, or the general rule
// (more specific by its parent) would win over theirs.
const char permission_dialog_stylesheet[] = R"(
QDialog#PermissionStatusDialog {
    background-color: #1E1E2E;
    border: 1px solid #3A3C52;
    border-radius: 8px;
}
QDialog#PermissionStatusDialog > QLabel {
    color: #E0E0E0;
    font-size: 10pt;
}
QDialog#PermissionStatusDialog > QLabel#DialogTitleLabel {
    color: #FFFFFF;
    font-size: 16pt;
    font-weight: bold;
    margin-bottom: 10px;
}
QDialog#PermissionStatusDialog > QLabel#StatusLabel {
    font-weight: 500;
    padding-left: 10px;
}
QPushButton#TestButton {
    background-color: #6A0DAD;
    color: white;
    font-weight: 600;
    padding: 8px 15px;
    border-radius: 6px;
    border: none;
    min-width: 120px;
    font-size: 9pt;
}
QPushButton#TestButton:hover {
    background-color: #7F00FF;
}
QPushButton#TestButton:pressed {
    background-color: #5B009A;
}
QPushButton#CloseButton {
    background-color: #4A4C62;
    color: white;
    font-weight: 600;
    padding: 8px 20px;
    border-radius: 6px;
    border: none;
    min-width: 100px;
    font-size: 9pt;
    margin-top: 10px;
}
QPushButton#CloseButton:hover {
    background-color: #5A5C72;
}
QPushButton#CloseButton:pressed {
    background-color: #3E4050;
}
)";

namespace {

constexpr int DELAYED_REFRESH_MS = 500;

const logging::Logger& logger() {
    static const logging::Logger log = logging::get_logger("PermissionStatusDialog");
    return log;
}

QString coloured(const char* colour, const char* text) {
    return QStringLiteral("<font color='%1'>%2</font>")
        .arg(QLatin1String(colour), QLatin1String(text));
}

// What the rows and the accessibility test say where the operating system has no such
// permission (Linux): whether a device opens and whether key presses reach other applications.
constexpr const char* DESKTOP_MIC_AVAILABLE = "Microphone: Available";
constexpr const char* DESKTOP_MIC_MISSING = "Microphone: No capture device";
constexpr const char* DESKTOP_KEYS_AVAILABLE = "Accessibility: Available";
constexpr const char* DESKTOP_KEYS_MISSING = "Accessibility: No X11 display with XTEST";

}  // namespace

// Cleared by the dialog's destructor, under the lock the completion holds while it emits.
struct PermissionStatusDialog::PromptRelay {
    std::mutex lock;
    PermissionStatusDialog* dialog = nullptr;
};

PermissionStatusDialog::PermissionStatusDialog(QWidget* parent)
    : QDialog(parent), _prompt_relay(std::make_shared<PromptRelay>()) {
    _prompt_relay->dialog = this;
    _app_name = application_display_name();
    if (permissions::_is_macos() && !permissions::avfoundation_available()) {
        VLOG_WARNING(logger(),
                     "PermissionStatusDialog: AVFoundation not available. Mic test functionality "
                     "limited.");
    }

    setWindowTitle(QStringLiteral("Permissions Required"));
    setModal(true);
    setFixedSize(450, 300);
    setObjectName(QStringLiteral("PermissionStatusDialog"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(15);

    auto* title = new QLabel(QStringLiteral("Permissions Missing"), this);
    title->setObjectName(QStringLiteral("DialogTitleLabel"));
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);

    auto* explanation = new QLabel(
        QStringLiteral(
            "Some necessary permissions are missing. Please grant them to use all features."),
        this);
    explanation->setWordWrap(true);
    explanation->setAlignment(Qt::AlignCenter);
    layout->addWidget(explanation);

    auto* statuses = new QVBoxLayout();
    statuses->setSpacing(5);
    _mic_status_label = new QLabel(QStringLiteral("Microphone: Checking..."), this);
    _accessibility_status_label = new QLabel(QStringLiteral("Accessibility: Checking..."), this);
    for (QLabel* label : {_mic_status_label, _accessibility_status_label}) {
        label->setObjectName(QStringLiteral("StatusLabel"));
        label->setTextFormat(Qt::RichText);
        statuses->addWidget(label);
    }
    layout->addLayout(statuses);
    layout->addStretch();

    auto* tests = new QHBoxLayout();
    _test_mic_button = new QPushButton(QStringLiteral("Test Microphone"), this);
    _test_accessibility_button = new QPushButton(QStringLiteral("Test Accessibility"), this);
    tests->addStretch();
    for (QPushButton* button : {_test_mic_button, _test_accessibility_button}) {
        button->setObjectName(QStringLiteral("TestButton"));
        tests->addWidget(button);
    }
    tests->addStretch();
    layout->addLayout(tests);

    auto* close_button = new QPushButton(QStringLiteral("Close"), this);
    close_button->setObjectName(QStringLiteral("CloseButton"));
    layout->addWidget(close_button, 0, Qt::AlignHCenter);

    connect(_test_mic_button, &QPushButton::clicked, this,
            &PermissionStatusDialog::_on_test_microphone);
    connect(_test_accessibility_button, &QPushButton::clicked, this,
            &PermissionStatusDialog::_on_test_accessibility);
    connect(close_button, &QPushButton::clicked, this, &QDialog::accept);

    setStyleSheet(QString::fromLatin1(permission_dialog_stylesheet));
    // Queued when emitted on the framework's thread: the slot runs on the GUI thread.
    connect(this, &PermissionStatusDialog::native_mic_prompt_result_signal, this,
            &PermissionStatusDialog::_on_dialog_native_mic_prompt_result);
    update_permission_status();
}

PermissionStatusDialog::~PermissionStatusDialog() {
    std::lock_guard lock(_prompt_relay->lock);
    _prompt_relay->dialog = nullptr;
}

void PermissionStatusDialog::update_permission_status() {
    if (!permissions::_is_macos()) {
        const bool mic = permissions::check_microphone_permission();
        _mic_status_label->setText(mic ? coloured("green", DESKTOP_MIC_AVAILABLE)
                                       : coloured("red", DESKTOP_MIC_MISSING));
        const bool keys = permissions::ensure_accessibility_permission();
        _accessibility_status_label->setText(keys ? coloured("green", DESKTOP_KEYS_AVAILABLE)
                                                  : coloured("red", DESKTOP_KEYS_MISSING));
        emit permissions_updated();
        return;
    }
    _mic_status_label->setText(
        permissions::check_microphone_permission()
            ? QStringLiteral("<font color='green'>Microphone: Granted</font>")
            : QStringLiteral("<font color='red'>Microphone: Denied/Not Determined</font>"));
    _accessibility_status_label->setText(
        permissions::ensure_accessibility_permission()
            ? QStringLiteral("<font color='green'>Accessibility: Granted</font>")
            : QStringLiteral("<font color='red'>Accessibility: Denied</font>"));
    emit permissions_updated();
}

bool PermissionStatusDialog::_show_box(QMessageBox::Icon icon, const QString& title,
                                       const QString& text) {
    const QPointer<PermissionStatusDialog> alive(this);
    auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    const QPointer<QMessageBox> guard(box);
    box->exec();
    if (guard) guard->deleteLater();
    return !alive.isNull();
}

void PermissionStatusDialog::_update_later() {
    QTimer::singleShot(DELAYED_REFRESH_MS, this, [this] { update_permission_status(); });
}

bool PermissionStatusDialog::_run_audio_test() {
    const auto result = permissions::record_audio_test();
    const auto message = QString::fromStdString(result.message);
    if (result.success) return _show_box(QMessageBox::Information, "Microphone Test", message);
    return _show_box(QMessageBox::Critical, "Microphone Test Failed", message);
}

void PermissionStatusDialog::_on_test_microphone() {
    const auto& log = logger();
    VLOG_INFO(log, "Test Microphone button clicked.");
    const QPointer<PermissionStatusDialog> alive(this);
    try {
        if (!permissions::_is_macos()) {
            // No permission to ask for: a device that opens is tested, a missing one explained.
            if (permissions::check_microphone_permission()) {
                if (_run_audio_test()) update_permission_status();
            } else {
                request_microphone_permission_dialog(this, _app_name);
                if (alive) _update_later();
            }
            return;
        }
        if (!permissions::avfoundation_available()) {
            _show_box(QMessageBox::Information, "Test Mic",
                      "Microphone testing is only applicable on macOS or AVFoundation is not "
                      "available.");
            return;
        }
        const int raw_status = permissions::microphone_authorization_status();
        switch (raw_status) {
            case permissions::MIC_AUTHORIZED:
                if (_run_audio_test()) update_permission_status();
                return;
            case permissions::MIC_NOT_DETERMINED: {
                _test_mic_button->setEnabled(false);
                permissions::trigger_native_mic_permission_prompt(
                    [relay = _prompt_relay](bool granted) {
                        std::lock_guard lock(relay->lock);
                        if (relay->dialog != nullptr) {
                            relay->dialog->_handle_dialog_native_mic_prompt_callback(granted);
                        }
                    });
                return;
            }
            case permissions::MIC_RESTRICTED:
            case permissions::MIC_DENIED:
                break;
            default:
                VLOG_WARNING(log, "Mic Test: Unknown status {}. Treating as denied.", raw_status);
                break;
        }
        request_microphone_permission_dialog(this, _app_name);
        if (alive) _update_later();
    } catch (const std::exception& e) {
        VREPORT_ERROR(log, "Error during the microphone test: {}", e.what());
        if (!alive) return;
        if (!_show_box(QMessageBox::Critical, "Test Error",
                       QStringLiteral("An error occurred: %1").arg(QString::fromUtf8(e.what())))) {
            return;
        }
        update_permission_status();
    }
}

void PermissionStatusDialog::_on_test_accessibility() {
    VLOG_INFO(logger(), "Test Accessibility button clicked.");
    const QPointer<PermissionStatusDialog> alive(this);
    const bool macos = permissions::_is_macos();
    if (!permissions::ensure_accessibility_permission()) {
        request_accessibility_permission_dialog(this, _app_name);
        if (!alive) return;
        _update_later();
    }
    bool shown = false;
    if (permissions::ensure_accessibility_permission()) {
        shown = _show_box(QMessageBox::Information, "Accessibility Test",
                          macos ? "Accessibility permission is now granted."
                                : "Synthetic key presses now reach other applications.");
    } else {
        shown = _show_box(QMessageBox::Warning, "Accessibility Test",
                          macos ? "Accessibility permission is still not granted. Please ensure "
                                  "you've enabled it in System Settings."
                                : "Synthetic key presses still cannot reach other applications. "
                                  "Please start the application in an X11 session.");
    }
    if (shown) update_permission_status();
}

void PermissionStatusDialog::_handle_dialog_native_mic_prompt_callback(bool granted) {
    VLOG_INFO(logger(), "PermissionStatusDialog: Native mic prompt callback received: granted={}",
              granted);
    emit native_mic_prompt_result_signal(granted);
}

void PermissionStatusDialog::_on_dialog_native_mic_prompt_result(bool granted) {
    _test_mic_button->setEnabled(true);
    bool alive = false;
    if (granted) {
        alive = _show_box(QMessageBox::Information, "Microphone Test",
                          "Microphone access granted. Performing audio test...") &&
                _run_audio_test();
    } else {
        alive = _show_box(QMessageBox::Warning, "Microphone Access Denied",
                          "Microphone permission was denied by the user.");
    }
    if (alive) update_permission_status();
}

}  // namespace velmora::gui
