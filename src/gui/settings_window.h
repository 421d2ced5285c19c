#pragma once

// The modal settings dialog: a frameless dark panel with its own title bar, a sidebar of four
// entries and one page per entry (Transcription, AI Assistant, Updates, This Computer). It is
// built anew on every opening from the settings store's table and this computer's preferences,
// so edits that were not saved are simply gone. Save writes this computer's preferences to their
// own store (they never leave the machine), writes three keys back into the settings table and
// sends the whole table to the backend in the background, without waiting for the answer.

#include <QDialog>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "async/scope.h"
#include "async/task.h"
#include "gui/frameless.h"
#include "updates/update_checker.h"

class QButtonGroup;
class QComboBox;
class QFrame;
class QLabel;
class QLayout;
class QListWidget;
class QMessageBox;
class QProgressDialog;
class QPushButton;
class QRadioButton;
class QSlider;
class QStackedWidget;
class QWidget;

namespace velmora::backend {
class ApiRequestHandler;
class SettingsHandler;
}  // namespace velmora::backend

namespace velmora::gui {

class LocalSettingsPage;

// The window's own look, applied on top of the application's style sheet.
extern const char settings_window_stylesheet[];

class SettingsWindow : public QDialog {
    Q_OBJECT

  public:
    static constexpr QLatin1StringView TRANSCRIPTION_ENTRY{"Transcription"};
    static constexpr QLatin1StringView AI_ASSISTANT_ENTRY{"AI Assistant"};
    static constexpr QLatin1StringView UPDATES_ENTRY{"Updates"};
    static constexpr QLatin1StringView THIS_COMPUTER_ENTRY{"This Computer"};

    // Uses the settings store and, when it exists, the API client singleton (for the update
    // checks). Loads the values and shows the Transcription page.
    explicit SettingsWindow(QWidget* parent = nullptr);
    ~SettingsWindow() override;
    SettingsWindow(const SettingsWindow&) = delete;
    SettingsWindow& operator=(const SettingsWindow&) = delete;

    // Copies the store's table into the controls; what the table lacks gets its default.
    void load_settings();
    // The Save buttons: the three values into the store's table, the table to the backend in
    // the background, then the dialog closes as accepted.
    void save_settings();

    // For the update prompt: opens the Updates page (which runs one check) before the window is
    // shown. With `is_mandatory_pending` the window stays locked onto that page: every other
    // sidebar entry is disabled and "Close App" replaces "Exit without saving".
    void show_updates_tab_on_open(bool is_mandatory_pending);

    // Whether a mandatory update holds the window on its Updates page.
    bool is_mandatory_update_state() const;

    // "Download & Install Update": the download runs as a task of the window while the progress
    // dialog shows how far it got; the window keeps painting meanwhile.
    void _on_download_update_clicked();
    // Shows the progress dialog (opening it on the first report) with `current` of `total`
    // bytes; a `total` of 0 means the length is unknown.
    void _update_settings_download_progress(
        std::int64_t current, std::int64_t total,
        const QString& title = QStringLiteral("Downloading Update..."));
    // The running download, if any (tests await it).
    std::optional<async::TaskRef> download_task() const;
    // The floating value label over the slider's handle, as pressing and releasing the handle
    // show and hide it.
    void _show_tooltip_label();
    void _hide_tooltip_label();

    // Where packages are saved; empty (the default) means the user's download folder, or the
    // home folder when the system names none.
    void set_download_target_dir(const QString& folder) { _download_target_dir = folder; }

    // The progress dialog of the running download; null otherwise.
    QProgressDialog* download_progress_dialog_settings() const;
    // Whether the progress dialog's Cancel ended the last download.
    bool download_cancelled_by_user() const { return _download_cancelled_by_user; }
    // The frame's press state: a move by the title bar or a resize by a border in progress.
    const std::optional<QPoint>& drag_position() const { return _drag_position; }
    bool resizing() const { return _resizing; }

    // The controls a user works with, for tests.
    QListWidget* sidebar_list() const { return _sidebar_list; }
    QStackedWidget* content_stack() const { return _content_stack; }
    QWidget* transcription_page() const { return _transcription_page; }
    QWidget* ai_assistant_page() const { return _ai_assistant_page; }
    QWidget* updates_page() const { return _updates_page; }
    QWidget* this_computer_page() const { return _this_computer_page; }
    LocalSettingsPage* local_settings() const { return _local_settings; }
    QComboBox* language_combo() const { return _language_combo; }
    QRadioButton* wake_word_radio() const { return _wake_word_radio; }
    QRadioButton* direct_mic_radio() const { return _direct_mic_radio; }
    QWidget* slider_container() const { return _slider_container; }
    QSlider* ai_tolerance_slider() const { return _ai_tolerance_slider; }
    QLabel* static_ai_tolerance_value_label() const { return _static_ai_tolerance_value_label; }
    QLabel* tooltip_value_label() const { return _tooltip_value_label; }
    QLabel* update_status_label() const { return _update_status_label; }
    QLabel* release_notes_label() const { return _release_notes_label; }
    // Shown when the window opened while saved settings still waited for the server.
    QLabel* pending_note() const { return _pending_note; }
    QPushButton* check_for_updates_button() const { return _check_for_updates_button; }
    QPushButton* download_update_button() const { return _download_update_button; }
    QPushButton* exit_button_updates() const { return _exit_button_updates; }
    QPushButton* close_app_button_updates() const { return _close_app_button_updates; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    void _on_sidebar_tab_changed(int row);
    void _on_check_for_updates_clicked();
    void _trigger_update_check_and_ui_refresh();
    // The progress dialog's Cancel: stops the transfer (its partial file is removed) and brings
    // the page back to where the user can check or download again.
    void _handle_settings_download_cancel();
    void _update_ui_for_mandatory_status();
    void _update_ai_tolerance_labels(int value);
    void _position_tooltip_label();
    QWidget* _create_transcription_page();
    QWidget* _create_ai_assistant_page();
    QWidget* _create_updates_page();
    QWidget* _create_this_computer_page();
    QWidget* _create_value_page(const char* object_name, const QString& title, QLayout* content);
    async::Task<void> _download_update();
    // Runs `box` modally; false when the window went away meanwhile (the caller must stop).
    bool _exec_box(QMessageBox* box);
    // A download has ended (or was cancelled): the progress dialog goes, both buttons return.
    void _end_download_ui();

    // --- State. GUI thread only.
    std::optional<QPoint> _drag_position;  // grab point minus the window's top-left (global)
    bool _resizing = false;
    std::optional<ResizeEdge> _resize_edge;
    int _resize_margin = 5;
    QPoint _resize_start_pos;  // global
    QRect _resize_start_geom;
    backend::SettingsHandler& _settings_handler;
    backend::ApiRequestHandler* _api_request_handler = nullptr;
    std::unique_ptr<updates::UpdateChecker> _update_checker;
    // Set when the window was opened because a mandatory update is waiting.
    bool _is_mandatory_update_pending_from_main = false;
    // The information of the last check on the Updates page, and whether it offered an update.
    std::optional<updates::Json> _latest_manifest_info;
    bool _latest_check_found_update = false;
    QPointer<QProgressDialog> _download_progress_dialog_settings;
    // Set by the progress dialog's Cancel; cleared when a download starts.
    bool _download_cancelled_by_user = false;
    QString _download_target_dir;

    // --- Widgets (owned by the dialog's widget tree).
    QFrame* _title_bar_frame = nullptr;
    QLabel* _title_label = nullptr;
    QLabel* _pending_note = nullptr;
    QFrame* _sidebar_frame = nullptr;
    QListWidget* _sidebar_list = nullptr;
    QStackedWidget* _content_stack = nullptr;
    QWidget* _transcription_page = nullptr;
    QWidget* _ai_assistant_page = nullptr;
    QWidget* _updates_page = nullptr;
    QWidget* _this_computer_page = nullptr;
    LocalSettingsPage* _local_settings = nullptr;
    QComboBox* _language_combo = nullptr;
    QButtonGroup* _activation_button_group = nullptr;
    QRadioButton* _wake_word_radio = nullptr;
    QRadioButton* _direct_mic_radio = nullptr;
    QWidget* _slider_container = nullptr;
    QSlider* _ai_tolerance_slider = nullptr;
    QLabel* _static_ai_tolerance_value_label = nullptr;
    QLabel* _tooltip_value_label = nullptr;
    QLabel* _current_version_label = nullptr;
    QLabel* _update_status_label = nullptr;
    QLabel* _release_notes_label = nullptr;
    QPushButton* _check_for_updates_button = nullptr;
    QPushButton* _download_update_button = nullptr;
    QPushButton* _exit_button_updates = nullptr;
    QPushButton* _close_app_button_updates = nullptr;

    std::stop_source _download_stop;
    std::optional<async::TaskRef> _download_task;
    // Last: closed first, while everything its tasks use still lives.
    async::TaskScope _tasks;
};

}  // namespace velmora::gui
