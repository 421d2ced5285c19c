#pragma once

// The modal settings dialog: a frameless dark panel with its own title bar, a sidebar of three
// entries and one page per entry (Transcription, AI Assistant, Updates). It is built anew on
// every opening from the settings store's table, so edits that were not saved are simply gone;
// Save writes three keys back into that table and sends the whole table to the backend in the
// background, without waiting for the answer.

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

// The window's own look, applied on top of the application's style sheet.
extern const char settings_window_stylesheet[];

class SettingsWindow : public QDialog {
    Q_OBJECT

  public:
    static constexpr QLatin1StringView TRANSCRIPTION_ENTRY{"Transcription"};
    static constexpr QLatin1StringView AI_ASSISTANT_ENTRY{"AI Assistant"};
    static constexpr QLatin1StringView UPDATES_ENTRY{"Updates"};

    // Uses the settings store and, when it exists, the API client singleton (for the update
    // checks). Loads the values and shows the Transcription page.
    explicit SettingsWindow(QWidget* parent = nullptr);
    ~SettingsWindow() override;
    SettingsWindow(const SettingsWindow&) = delete;
    SettingsWindow& operator=(const SettingsWindow&) = delete;

    // --- State. GUI thread only.
    std::optional<QPoint> drag_position;  // grab point minus the window's top-left (global)
    bool resizing = false;
    std::optional<ResizeEdge> resize_edge;
    int resize_margin = 5;
    QPoint resize_start_pos;  // global
    QRect resize_start_geom;
    backend::SettingsHandler& settings_handler;
    backend::ApiRequestHandler* api_request_handler = nullptr;
    std::unique_ptr<updates::UpdateChecker> update_checker;
    // Set when the window was opened because a mandatory update is waiting.
    bool is_mandatory_update_pending_from_main = false;
    // The information of the last check on the Updates page, and whether it offered an update.
    std::optional<updates::Json> latest_manifest_info;
    bool latest_check_found_update = false;
    // The progress dialog of the running download; null otherwise.
    QPointer<QProgressDialog> download_progress_dialog_settings;
    // Set by the progress dialog's Cancel; cleared when a download starts.
    bool download_cancelled_by_user = false;
    // Where packages are saved; empty means the user's download folder (the home folder when the
    // system names none).
    QString download_target_dir;

    // --- Widgets (owned by the dialog's widget tree).
    QFrame* title_bar_frame = nullptr;
    QLabel* title_label = nullptr;
    QFrame* sidebar_frame = nullptr;
    QListWidget* sidebar_list = nullptr;
    QStackedWidget* content_stack = nullptr;
    QWidget* transcription_page = nullptr;
    QWidget* ai_assistant_page = nullptr;
    QWidget* updates_page = nullptr;
    QComboBox* language_combo = nullptr;
    QButtonGroup* activation_button_group = nullptr;
    QRadioButton* wake_word_radio = nullptr;
    QRadioButton* direct_mic_radio = nullptr;
    QWidget* slider_container = nullptr;
    QSlider* ai_tolerance_slider = nullptr;
    QLabel* static_ai_tolerance_value_label = nullptr;
    QLabel* tooltip_value_label = nullptr;
    QLabel* current_version_label = nullptr;
    QLabel* update_status_label = nullptr;
    QLabel* release_notes_label = nullptr;
    QPushButton* check_for_updates_button = nullptr;
    QPushButton* download_update_button = nullptr;
    QPushButton* exit_button_updates = nullptr;
    QPushButton* close_app_button_updates = nullptr;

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

    void _on_sidebar_tab_changed(int row);
    void _on_check_for_updates_clicked();
    void _trigger_update_check_and_ui_refresh();
    // "Download & Install Update": the download runs as a task of the window while the progress
    // dialog shows how far it got; the window keeps painting meanwhile.
    void _on_download_update_clicked();
    void _update_settings_download_progress(
        std::int64_t current, std::int64_t total,
        const QString& title = QStringLiteral("Downloading Update..."));
    // The progress dialog's Cancel: stops the transfer (its partial file is removed) and brings
    // the page back to where the user can check or download again.
    void _handle_settings_download_cancel();
    // The running download, if any (tests await it).
    std::optional<async::TaskRef> download_task() const;
    void _update_ui_for_mandatory_status();
    void _update_ai_tolerance_labels(int value);
    void _show_tooltip_label();
    void _hide_tooltip_label();
    void _position_tooltip_label();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    QWidget* _create_transcription_page();
    QWidget* _create_ai_assistant_page();
    QWidget* _create_updates_page();
    QWidget* _create_value_page(const char* object_name, const QString& title, QLayout* content);
    async::Task<void> _download_update();
    // Runs `box` modally; false when the window went away meanwhile (the caller must stop).
    bool _exec_box(QMessageBox* box, int* result = nullptr);

    std::stop_source _download_stop;
    std::optional<async::TaskRef> _download_task;
    // Last: closed first, while everything its tasks use still lives.
    async::TaskScope _tasks;
};

}  // namespace velmora::gui
