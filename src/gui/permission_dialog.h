#pragma once

// The small modal dialog that shows whether the microphone and accessibility are usable and lets
// the user test each: where the system can still prompt, the test brings up its prompt; where
// access is there, the microphone test records a moment of audio; otherwise the explanation box
// says where to grant it and opens those settings. On macOS the rows are the two permissions;
// on Linux they say whether a capture device opens and whether key presses can be sent.
//
// The main window opens it when something is missing at the moment recording is switched on,
// and re-evaluates on `permissions_updated`.

#include <QDialog>
#include <QMessageBox>
#include <QString>
#include <memory>

class QLabel;
class QPushButton;

namespace velmora::gui {

// The dialog's own look, applied on top of the application's style sheet.
extern const char permission_dialog_stylesheet[];

class PermissionStatusDialog : public QDialog {
    Q_OBJECT

  public:
    // Builds the dialog and runs the first status refresh (whose permissions_updated nobody
    // connected afterwards sees).
    explicit PermissionStatusDialog(QWidget* parent = nullptr);
    ~PermissionStatusDialog() override;
    PermissionStatusDialog(const PermissionStatusDialog&) = delete;
    PermissionStatusDialog& operator=(const PermissionStatusDialog&) = delete;

    // The application's name in the explanation boxes ("Velmora" when none was set).
    const QString& app_name() const { return _app_name; }

    // The two status rows and the two test buttons, for tests.
    QLabel* mic_status_label() const { return _mic_status_label; }
    QLabel* accessibility_status_label() const { return _accessibility_status_label; }
    QPushButton* test_mic_button() const { return _test_mic_button; }
    QPushButton* test_accessibility_button() const { return _test_accessibility_button; }

    // Checks both again, shows the result in the two labels and emits permissions_updated.
    void update_permission_status();

  signals:
    void permissions_updated();
    void native_mic_prompt_result_signal(bool granted);

  private:
    // The completion given to the system's microphone prompt. Callable from any thread (the
    // framework's): it only emits native_mic_prompt_result_signal.
    void _handle_dialog_native_mic_prompt_callback(bool granted);
    void _on_test_microphone();
    void _on_test_accessibility();
    void _on_dialog_native_mic_prompt_result(bool granted);

    // The live microphone test with its result box; false when the dialog went away meanwhile.
    bool _run_audio_test();
    // A modal box on the dialog; false when the dialog went away while it was open.
    bool _show_box(QMessageBox::Icon icon, const QString& title, const QString& text);
    // Refreshes the labels half a second from now (while the dialog exists).
    void _update_later();

    // The way back from the prompt's completion, which may outlive the dialog.
    struct PromptRelay;
    std::shared_ptr<PromptRelay> _prompt_relay;
    QString _app_name;
    QLabel* _mic_status_label = nullptr;
    QLabel* _accessibility_status_label = nullptr;
    QPushButton* _test_mic_button = nullptr;
    QPushButton* _test_accessibility_button = nullptr;
};

}  // namespace velmora::gui
