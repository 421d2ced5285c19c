/*
 * Builds the frameless settings dialog: a sidebar picks a page of a stack, load_settings fills the
 * controls from the settings handler, and save_settings writes them back, starts the save to the
 * server and closes the window. Selecting the Updates page runs a check, whose manifest is kept
 * and feeds both the lock for mandatory updates and the download. The download is a coroutine; its
 * progress reports, the user's cancel and its end share one progress dialog, one cancel flag and
 * one stop source. Painting, dragging and resizing are done by hand, since the window has no
 * system frame.
 */
#include "gui/settings_window.h"

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QDir>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPen>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QSizePolicy>
#include <QSlider>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "async/task.h"
#include "backend/api_request_handler.h"
#include "backend/settings_handler.h"
#include "backend/speech_model.h"
#include "diagnostics/log_upload.h"
#include "gui/local_settings_page.h"
#include "gui/texts.h"
#include "logging/log.h"
#include "platform/desktop.h"
#include "platform/system_info.h"
#include "updates/app_version.h"

namespace velmora::gui {

// Rules with a # match widgets by object name, so each such name must equal the text given to
// setObjectName below. Qt does not report a selector that matches nothing: after a rename on one
// side only, the widget silently falls back to the general rule for its type.
const char settings_window_stylesheet[] = R"(
QDialog {
    font-family: 'Inter', 'Segoe UI', Arial, sans-serif;
    border: none;
}
QFrame#TitleBarFrame {
    background-color: #282A3A;
    border-top-left-radius: 8px;
    border-top-right-radius: 8px;
}
QLabel#SettingsTitleLabel {
    color: #E0E0E0;
    font-weight: bold;
    padding-bottom: 0px;
}
QLabel#PendingSettingsNote {
    color: #FFB74D;
    font-size: 9pt;
    padding-bottom: 0px;
}
QFrame#SidebarFrame {
    background-color: #282A3A;
    border-right: 1px solid #3A3C52;
    border-bottom-left-radius: 8px;
}
QListWidget {
    background-color: #282A3A;
    border: none;
    outline: 0;
    padding-top: 10px;
    color: #E0E0E0;
}
QListWidget::item {
    padding: 12px 18px;
    border-radius: 6px;
    margin: 3px 6px;
    font-weight: 500;
}
QListWidget::item:selected {
    background-color: #6A0DAD;
    color: #FFFFFF;
}
QListWidget::item:hover:!selected {
    background-color: #333545;
}
QListWidget::item:disabled {
    color: #505060;
    background-color: #282A3A;
}
QWidget#TranscriptionSettingsPage, QWidget#AIAssistantSettingsPage, QWidget#UpdatesSettingsPage,
QWidget#ThisComputerSettingsPage {
    background-color: #2D2F41;
    border: none;
    border-bottom-right-radius: 8px;
}
QLabel {
    color: #E0E0E0;
    background-color: transparent;
    padding-bottom: 6px;
    font-size: 10pt;
}
QLabel#PageTitleLabel {
    font-size: 18pt;
    font-weight: 600;
    color: #FFFFFF;
    padding-bottom: 18px;
    border-bottom: 1px solid #3A3C52;
    margin-bottom: 18px;
}
QCheckBox, QRadioButton {
    color: #E0E0E0;
    spacing: 10px;
    padding: 5px 0;
    font-size: 10pt;
}
QCheckBox::indicator, QRadioButton::indicator {
    width: 18px;
    height: 18px;
}
QCheckBox::indicator {
    border-radius: 4px;
    border: 1px solid #505050;
    background-color: #3A3C52;
}
QCheckBox::indicator:checked {
    background-color: #6A0DAD;
    border: 1px solid #7F00FF;
}
QRadioButton::indicator {
    border-radius: 9px;
    border: 1px solid #505050;
    background-color: #3A3C52;
}
QRadioButton::indicator:checked {
    background-color: qradialgradient(cx:0.5, cy:0.5, radius:0.4, fx:0.5, fy:0.5,
                                      stop:0 #FFFFFF, stop:0.6 #FFFFFF, stop:0.7 #3A3C52);
    border: 2px solid #6A0DAD;
}
QComboBox {
    color: #E0E0E0;
    background-color: #3A3C52;
    border: 1px solid #4A4C62;
    padding: 6px 10px;
    border-radius: 6px;
    min-width: 180px;
    font-size: 10pt;
}
QComboBox::drop-down {
    subcontrol-origin: padding;
    subcontrol-position: top right;
    width: 20px;
    border-left: 1px solid #4A4C62;
    border-top-right-radius: 6px;
    border-bottom-right-radius: 6px;
}
QComboBox QAbstractItemView {
    background-color: #2D2F41;
    border: 1px solid #4A4C62;
    selection-background-color: #6A0DAD;
    color: #E0E0E0;
    padding: 5px;
}
QSlider {
    background: transparent;
}
QSlider::groove:horizontal {
    height: 8px;
    background: #4A4C62;
    border: 1px solid #3A3C52;
    border-radius: 4px;
    margin: 6px 0;
}
QSlider::handle:horizontal {
    width: 18px;
    height: 18px;
    background: #6A0DAD;
    border: 1px solid #7F00FF;
    margin: -5px 0;
    border-radius: 9px;
}
QSlider::handle:horizontal:hover {
    background: #7F00FF;
    border: 1px solid #9C27B0;
}
QSlider::handle:horizontal:pressed {
    background: #5B009A;
}
QLabel#StaticSliderValueLabel {
    color: #C0C0C0;
    font-size: 9pt;
    padding-right: 10px;
    min-width: 25px;
}
QLabel#TooltipSliderValueLabel {
    color: #FFFFFF;
    font-size: 9pt;
    font-weight: 500;
    background-color: #1E1E2E;
    border: 1px solid #4A4C62;
    border-radius: 4px;
    padding: 3px 6px;
}
QWidget#SliderContainerWidget {
    background: transparent;
    border: none;
}
QPushButton#SaveButton, QPushButton#ExitButton, QPushButton#ExitButtonUpdates,
QPushButton#CloseAppButtonUpdates {
    color: white;
    font-weight: 600;
    padding: 10px 22px;
    border-radius: 6px;
    border: none;
    min-width: 100px;
    font-size: 10pt;
}
QPushButton#SaveButton {
    background-color: #6A0DAD;
}
QPushButton#SaveButton:hover {
    background-color: #7F00FF;
}
QPushButton#SaveButton:pressed {
    background-color: #5B009A;
}
QPushButton#ExitButton, QPushButton#ExitButtonUpdates {
    background-color: #4A4C62;
    margin-right: 12px;
}
QPushButton#ExitButton:hover, QPushButton#ExitButtonUpdates:hover {
    background-color: #5A5C72;
}
QPushButton#ExitButton:pressed, QPushButton#ExitButtonUpdates:pressed {
    background-color: #3E4050;
}
QPushButton#CloseAppButtonUpdates {
    background-color: #D32F2F;
    margin-right: 12px;
}
QPushButton#CloseAppButtonUpdates:hover {
    background-color: #E57373;
}
QPushButton#CloseAppButtonUpdates:pressed {
    background-color: #C62828;
}
QPushButton#ExitButtonUpdates:disabled, QPushButton#CloseAppButtonUpdates:disabled {
    background-color: #303240;
    color: #707070;
}
)";

namespace {

// A function-local static, so the logger is fetched at the first message and then shared by the
// whole file. The reference returned stays valid until the program ends.
const logging::Logger& logger() {
    static const auto instance = logging::get_logger("SettingsWindow");
    return instance;
}

constexpr int MINIMUM_WIDTH = 700;
constexpr int MINIMUM_HEIGHT = 500;
// The same 8 pixels as the corner radii of the title bar, sidebar and pages in the style sheet.
// Change them together, or the painted panel and the widgets lying on it no longer share an
// outline.
constexpr int CORNER_RADIUS = 8;
// Shown when no tolerance is stored or the stored one cannot be read as a number. It has to lie
// inside the slider's range of 1 to 10.
constexpr int TOLERANCE_DEFAULT = 5;
// The handle's width as the floating value label's position assumes it.
constexpr int SLIDER_HANDLE_WIDTH = 16;
constexpr int TOOLTIP_GAP = 3;
// Room above the slider for the floating value label, which is not part of the layout.
constexpr int TOOLTIP_ROOM = 28;
constexpr int SLIDER_HEIGHT = 34;
// Wide enough for the title and the counts on one line each.
constexpr int PROGRESS_DIALOG_WIDTH = 360;

// Must be spelled like one of the backend's display names, since load_settings looks it up in the
// combo box. If it is not found there, the first entry is selected instead.
const char* const DEFAULT_LANGUAGE = "English (United States)";
// The two activation modes as they are stored under the activation mode key. Reading is lenient:
// whatever is not exactly "direct_mic" selects the wake word.
const char* const WAKE_WORD = "wake_word";
const char* const DIRECT_MIC = "direct_mic";

QString qstr(const std::string& text) {
    return QString::fromStdString(text);
}

// A backend value inside one of the page's rich texts.
QString escaped(const std::string& text) {
    return html_escaped(qstr(text));
}

// A JSON value as the text it stands for: a string without its quotes, anything else as JSON.
std::string as_text(const updates::Json& value) {
    // dump() alone would keep the quotes of a string, so the text en would come out as "en" with
    // its quotes. A number 7 becomes 7, and a list or object becomes its JSON text.
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// The tolerance as a whole number: a whole number unchanged, a fractional one cut toward zero, a
// text only when it spells a whole number (blanks around it and a sign allowed). Values beyond
// the int range saturate, which the slider clamps anyway.
std::optional<int> tolerance_from(const updates::Json& value) {
    // Both limits are exactly representable as double, so clamping against them before the cast
    // loses nothing.
    constexpr double low = std::numeric_limits<int>::min();
    constexpr double high = std::numeric_limits<int>::max();
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer() || value.is_number_float()) {
        // 7.9 becomes 7 and -0.5 becomes 0. Going through double also lets integers beyond the int
        // range reach the clamp below instead of wrapping.
        const double number = std::trunc(value.get<double>());
        // A NaN would pass through clamp unchanged, and casting it to int is undefined, so it
        // counts as unreadable.
        if (std::isnan(number)) return std::nullopt;
        return static_cast<int>(std::clamp(number, low, high));
    }
    if (!value.is_string()) return std::nullopt;
    std::string text = value.get<std::string>();
    // isspace is only defined for values of unsigned char and EOF; a plain char can be negative
    // for bytes of UTF-8 text, hence the casts here and at isdigit.
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::size_t i = 0;
    while (i < text.size() && blank(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    // At most one sign is taken, and i moves past it. A second sign then fails the digit test
    // below, so "+-5" is refused.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Nothing left means the text was empty, only blanks or only a sign, none of which is a
    // number.
    if (i == text.size()) return std::nullopt;
    double number = 0;
    for (; i < text.size(); ++i) {
        // One character that is no digit refuses the whole text: " +7 " gives 7, but "7.5" and "7
        // 8" give no value, although the JSON number 7.5 would give 7.
        if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return std::nullopt;
        // Capping at one above the int maximum keeps a very long row of digits from growing
        // without bound. The extra one matters for negative numbers: -2147483648 needs the
        // magnitude 2147483648, and the clamp below brings a positive one back to 2147483647.
        number = std::min(number * 10 + (text[i] - '0'), high + 1);
    }
    return static_cast<int>(std::clamp(negative ? -number : number, low, high));
}

// "true-ish" as the Updates page reads "mandatory_update": true, a non-zero number, a non-empty
// text, list or object.
bool truthy(const updates::Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    // Only emptiness counts, not what the text says: "false" and "0" are both true here.
    if (value.is_string()) return !value.get<std::string>().empty();
    if (value.is_array() || value.is_object()) return !value.empty();
    // Reached by a JSON null, which therefore means not mandatory.
    return false;
}

// The object name is what ties the button to its rules in the style sheet. The parent owns the
// button, so callers do not delete it.
QPushButton* make_button(const QString& text, const char* object_name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(object_name));
    // Enter in the language list or on the slider must not save, exit or quit by surprise.
    button->setAutoDefault(false);
    return button;
}

// The window's style sheet restyles the groove and the handle, and Qt's style-sheet style then
// draws no tick marks at all: they are drawn here, one per step, above and below the groove.
class TickedSlider : public QSlider {
  public:
    using QSlider::QSlider;

  protected:
    // The base class paints the groove and handle first; the ticks are then added on top of the
    // finished slider.
    void paintEvent(QPaintEvent* event) override {
        QSlider::paintEvent(event);
        // An interval of zero or less would keep the loop below from ever reaching the maximum,
        // and an empty range has no steps to mark.
        if (tickPosition() == NoTicks || tickInterval() <= 0 || maximum() <= minimum()) return;
        QStyleOptionSlider option;
        initStyleOption(&option);
        // Both rectangles are asked from the active style, so the ticks follow the style sheet's
        // handle size instead of repeating its numbers.
        const QRect groove =
            style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
        const QRect handle =
            style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
        // The handle's centre travels the groove's width less one handle width, because the handle
        // stays inside the groove at both ends.
        const int span = groove.width() - handle.width();
        QPainter painter(this);
        painter.setPen(QPen(QColor(0x6A, 0x6C, 0x82), 1));
        for (int value = minimum(); value <= maximum(); value += tickInterval()) {
            // Shifted by half a handle so that the tick lies under the handle's centre. With a
            // range of 1 to 10, a span of 90 and a handle 18 wide, value 4 lands at groove.left()
            // + 9 + 30.
            const int x = groove.left() + handle.width() / 2 +
                          QStyle::sliderPositionFromValue(minimum(), maximum(), value, span);
            if (tickPosition() & TicksAbove) painter.drawLine(x, 0, x, TICK_LENGTH - 1);
            if (tickPosition() & TicksBelow) {
                // With a height of 34 and a tick length of 4 this covers rows 30 to 33, the last
                // rows of the widget.
                painter.drawLine(x, height() - TICK_LENGTH, x, height() - 1);
            }
        }
    }

  private:
    static constexpr int TICK_LENGTH = 4;
};

// The label's own style sheet takes precedence over the window's QLabel rule, which would
// otherwise make the note as large and bright as a normal label. Callers pass ready markup, so
// text from outside has to be escaped before it comes here.
QLabel* make_note(const QString& rich_text, QWidget* parent) {
    auto* note = new QLabel(rich_text, parent);
    note->setTextFormat(Qt::RichText);
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("font-size: 9pt; color: #cccccc;"));
    return note;
}

}  // namespace

// The order matters: title bar, sidebar and pages are built first, then the sidebar signal is
// connected, then the values are loaded and the first row is selected. Selecting a row already
// runs the tab handler, which touches the stack, the sidebar items and the buttons of the Updates
// page, so all of these must exist by then.
SettingsWindow::SettingsWindow(QWidget* parent)
    : QDialog(parent), _settings_handler(backend::SettingsHandler::get_instance()) {
    setWindowTitle(QStringLiteral("Settings"));
    setMinimumSize(MINIMUM_WIDTH, MINIMUM_HEIGHT);
    // Replaces the dialog's default flags. Without a system frame there is no native title bar or
    // border, so moving and resizing depend on the mouse handlers at the end of the file.
    setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
    // Leaves everything paintEvent does not fill transparent, which makes the rounded corners and
    // the margin around the panel possible.
    setAttribute(Qt::WA_TranslucentBackground);
    // Without tracking, move events arrive only while a button is held, and the cursor could not
    // change when the pointer merely passes over a border.
    setMouseTracking(true);

    // The instance is fetched only when one already exists, so opening the settings does not
    // depend on the request handler having been set up.
    if (backend::ApiRequestHandler::instance_exists()) {
        _api_request_handler = &backend::ApiRequestHandler::get_instance();
    }
    _update_checker = std::make_unique<updates::UpdateChecker>(_api_request_handler);

    _title_bar_frame = new QFrame(this);
    _title_bar_frame->setObjectName(QStringLiteral("TitleBarFrame"));
    _title_bar_frame->setFixedHeight(30);
    _title_bar_frame->setMouseTracking(true);
    auto* title_layout = new QHBoxLayout(_title_bar_frame);
    title_layout->setContentsMargins(10, 0, 5, 0);
    title_layout->setSpacing(5);
    _title_label = new QLabel(QStringLiteral("Settings"), _title_bar_frame);
    _title_label->setObjectName(QStringLiteral("SettingsTitleLabel"));
    title_layout->addWidget(_title_label);
    title_layout->addStretch();
    // The values shown may be ones the server has not taken yet: the window says so rather than
    // let them pass for saved.
    _pending_note = new QLabel(pending_settings_text(), _title_bar_frame);
    _pending_note->setObjectName(QStringLiteral("PendingSettingsNote"));
    _pending_note->setTextFormat(Qt::PlainText);
    _pending_note->setAccessibleName(pending_settings_text());
    _pending_note->setVisible(_settings_handler.has_pending_settings());
    title_layout->addWidget(_pending_note);

    auto* outer = new QVBoxLayout(this);
    // The margin leaves a strip around the contents that belongs to the window itself. Presses
    // there reach mousePressEvent directly, and resize_edge_at is asked with the same margin, so
    // the two must stay equal.
    outer->setContentsMargins(_resize_margin, _resize_margin, _resize_margin, _resize_margin);
    outer->setSpacing(0);
    outer->addWidget(_title_bar_frame);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    outer->addLayout(row);

    _sidebar_frame = new QFrame(this);
    _sidebar_frame->setObjectName(QStringLiteral("SidebarFrame"));
    _sidebar_frame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    _sidebar_frame->setMouseTracking(true);
    auto* sidebar_layout = new QVBoxLayout(_sidebar_frame);
    sidebar_layout->setContentsMargins(0, 0, 0, 0);
    sidebar_layout->setSpacing(0);
    _sidebar_list = new QListWidget(_sidebar_frame);
    _sidebar_list->setObjectName(QStringLiteral("SidebarList"));
    // The order of these entries is the order of the pages added to the stack below: the tab
    // handler uses the sidebar row directly as the page index. A new entry needs its page at the
    // same place.
    for (const QLatin1StringView entry :
         {TRANSCRIPTION_ENTRY, AI_ASSISTANT_ENTRY, UPDATES_ENTRY, THIS_COMPUTER_ENTRY}) {
        new QListWidgetItem(QIcon(), entry, _sidebar_list);
    }
    _sidebar_list->setIconSize(QSize(20, 20));
    _sidebar_list->setMaximumWidth(200);
    _sidebar_list->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    _sidebar_list->setMouseTracking(true);
    sidebar_layout->addWidget(_sidebar_list);

    _content_stack = new QStackedWidget(this);
    _content_stack->setObjectName(QStringLiteral("ContentStack"));
    _content_stack->setMouseTracking(true);
    // Created before load_settings runs, which writes into the controls these functions store in
    // members.
    _transcription_page = _create_transcription_page();
    _ai_assistant_page = _create_ai_assistant_page();
    _updates_page = _create_updates_page();
    _this_computer_page = _create_this_computer_page();
    _content_stack->addWidget(_transcription_page);
    _content_stack->addWidget(_ai_assistant_page);
    _content_stack->addWidget(_updates_page);
    _content_stack->addWidget(_this_computer_page);

    // Stretch factors 1 and 4 share out the width, with the sidebar list additionally capped at
    // 200 pixels.
    row->addWidget(_sidebar_frame, 1);
    row->addWidget(_content_stack, 4);

    connect(_sidebar_list, &QListWidget::currentRowChanged, this,
            [this](int index) { _on_sidebar_tab_changed(index); });

    // Runs before any page is shown, so the controls never appear with their built-in defaults
    // first.
    load_settings();
    // Emits currentRowChanged, as the list starts without a current row; the handler then shows
    // the first page. Since that is not the Updates page, opening the window this way starts no
    // update check.
    _sidebar_list->setCurrentRow(0);
    setStyleSheet(QString::fromLatin1(settings_window_stylesheet));
}

SettingsWindow::~SettingsWindow() = default;

// Null until the first progress report has created the dialog, and null again once
// _end_download_ui has taken it out.
QProgressDialog* SettingsWindow::download_progress_dialog_settings() const {
    return _download_progress_dialog_settings;
}

// The common frame of the pages whose values can be saved: title, content, a stretch and the two
// buttons. The Updates page builds its own, because its bottom row changes with the mandatory
// state and has no Save.
QWidget* SettingsWindow::_create_value_page(const char* object_name, const QString& title,
                                            QLayout* content) {
    auto* page = new QWidget(this);
    page->setObjectName(QString::fromLatin1(object_name));
    // A plain QWidget paints its style-sheet background only with this attribute.
    page->setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(25, 20, 25, 20);
    layout->setSpacing(15);
    layout->setAlignment(Qt::AlignTop);
    auto* title_widget = new QLabel(title, page);
    title_widget->setObjectName(QStringLiteral("PageTitleLabel"));
    layout->addWidget(title_widget);
    // The page's layout takes over the content layout and reparents its widgets to the page. This
    // is why the callers may create them without a parent or with the window as parent.
    layout->addLayout(content);
    layout->addStretch();
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* exit_button = make_button(QStringLiteral("Exit without saving"), "ExitButton", page);
    auto* save_button = make_button(QStringLiteral("Save"), "SaveButton", page);
    buttons->addWidget(exit_button);
    buttons->addWidget(save_button);
    layout->addLayout(buttons);
    // Exit only closes the dialog. The controls on these pages are written to the settings handler
    // in save_settings and nowhere else, so leaving this way drops the edits made to them.
    connect(exit_button, &QPushButton::clicked, this, &QDialog::reject);
    // Every page with a Save button runs the same save, which takes in the values of all pages,
    // not just the one in view.
    connect(save_button, &QPushButton::clicked, this, [this] { save_settings(); });
    return page;
}

QWidget* SettingsWindow::_create_transcription_page() {
    auto* form = new QFormLayout();
    form->setSpacing(10);
    form->setLabelAlignment(Qt::AlignLeft);

    _language_combo = new QComboBox(this);
    // The display name itself is what gets stored and compared later; the combo box carries no
    // separate key for a language.
    for (const auto& name : backend::get_all_display_names()) _language_combo->addItem(qstr(name));
    form->addRow(new QLabel(QStringLiteral("Language:")), _language_combo);
    form->addRow(
        new QLabel(QString()),
        make_note(QStringLiteral("<i>Note: If you are using English and your specific country's "
                                 "English version <br>does not work, please try 'English "
                                 "(United States)'.</i>"),
                  this));

    auto* modes = new QWidget(this);
    // Lets the page's colour show through behind the two radio buttons.
    modes->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* modes_layout = new QVBoxLayout(modes);
    modes_layout->setContentsMargins(0, 0, 0, 0);
    modes_layout->setSpacing(5);
    _wake_word_radio = new QRadioButton(QStringLiteral("Use 'Zelo' wake word"), modes);
    _direct_mic_radio = new QRadioButton(QStringLiteral("Turn on mic directly"), modes);
    // A starting state so that one mode is always chosen; load_settings then sets the stored one.
    _wake_word_radio->setChecked(true);
    _activation_button_group = new QButtonGroup(this);
    _activation_button_group->addButton(_wake_word_radio, 1);
    _activation_button_group->addButton(_direct_mic_radio, 2);
    modes_layout->addWidget(_wake_word_radio);
    modes_layout->addWidget(_direct_mic_radio);
    form->addRow(new QLabel(QStringLiteral("Activation Mode:")), modes);

    return _create_value_page("TranscriptionSettingsPage", QStringLiteral("Transcription"), form);
}

QWidget* SettingsWindow::_create_ai_assistant_page() {
    auto* content = new QVBoxLayout();
    content->setSpacing(10);
    content->addWidget(
        new QLabel(QStringLiteral("Tolerance towards ambiguity (1=Lenient, 10=Strict):")));
    content->addWidget(make_note(
        QStringLiteral("<i>Note: A higher level means the AI may ask more clarifying questions. "
                       "<br>A lower level might result in more generic content. Adjust to your "
                       "preference.</i>"),
        this));

    _slider_container = new QWidget(this);
    _slider_container->setObjectName(QStringLiteral("SliderContainerWidget"));
    auto* container_layout = new QVBoxLayout(_slider_container);
    // The top margin reserves space for the floating label, which the layout does not know about.
    // With 28 pixels of room and a gap of 3, a label up to 25 pixels high fits above a slider that
    // begins right below the margin.
    container_layout->setContentsMargins(0, TOOLTIP_ROOM, 0, 0);
    container_layout->setSpacing(2);
    auto* slider_row = new QHBoxLayout();
    _static_ai_tolerance_value_label =
        new QLabel(QString::number(TOLERANCE_DEFAULT), _slider_container);
    _static_ai_tolerance_value_label->setObjectName(QStringLiteral("StaticSliderValueLabel"));
    _static_ai_tolerance_value_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    _ai_tolerance_slider = new TickedSlider(Qt::Horizontal, _slider_container);
    // Room for the tick marks above and below the handle.
    _ai_tolerance_slider->setMinimumHeight(SLIDER_HEIGHT);
    // The range is set before the value because QSlider clamps on setValue. It also bounds what
    // load_settings passes in: a stored 40 shows as 10 and a stored 0 as 1.
    _ai_tolerance_slider->setRange(1, 10);
    _ai_tolerance_slider->setValue(TOLERANCE_DEFAULT);
    _ai_tolerance_slider->setSingleStep(1);
    _ai_tolerance_slider->setTickPosition(QSlider::TicksBothSides);
    _ai_tolerance_slider->setTickInterval(1);
    _ai_tolerance_slider->setFocusPolicy(Qt::StrongFocus);
    slider_row->addWidget(_static_ai_tolerance_value_label);
    slider_row->addWidget(_ai_tolerance_slider);
    container_layout->addLayout(slider_row);
    // A child of the container but in no layout, so it can float over the slider;
    // _position_tooltip_label moves it by hand.
    _tooltip_value_label = new QLabel(QString::number(TOLERANCE_DEFAULT), _slider_container);
    _tooltip_value_label->setObjectName(QStringLiteral("TooltipSliderValueLabel"));
    _tooltip_value_label->hide();
    content->addWidget(_slider_container);

    // valueChanged also covers the keyboard and the wheel, so the fixed label is right however the
    // value changes. The floating one is shown only between press and release of the handle.
    connect(_ai_tolerance_slider, &QSlider::valueChanged, this,
            [this](int value) { _update_ai_tolerance_labels(value); });
    connect(_ai_tolerance_slider, &QSlider::sliderPressed, this, [this] { _show_tooltip_label(); });
    connect(_ai_tolerance_slider, &QSlider::sliderReleased, this,
            [this] { _hide_tooltip_label(); });

    return _create_value_page("AIAssistantSettingsPage", QStringLiteral("AI Assistant"), content);
}

// The page supplies only the frame here. The preferences inside belong to LocalSettingsPage, and
// save_settings calls its save() along with the other values.
QWidget* SettingsWindow::_create_this_computer_page() {
    _local_settings = new LocalSettingsPage(this);
    auto* content = new QVBoxLayout();
    content->addWidget(_local_settings);
    return _create_value_page("ThisComputerSettingsPage", QStringLiteral("This Computer"), content);
}

// Builds the page in its resting state: the release notes, the download button and Close App stay
// hidden until a check or the mandatory state calls for them. _on_check_for_updates_clicked and
// _update_ui_for_mandatory_status do the switching afterwards.
QWidget* SettingsWindow::_create_updates_page() {
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("UpdatesSettingsPage"));
    page->setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(25, 20, 25, 20);
    layout->setSpacing(15);
    layout->setAlignment(Qt::AlignTop);

    auto* title_widget = new QLabel(QStringLiteral("Application Updates"), page);
    title_widget->setObjectName(QStringLiteral("PageTitleLabel"));
    layout->addWidget(title_widget);
    _current_version_label =
        new QLabel(QStringLiteral("Current installed version: <b>%1</b>")
                       .arg(QString::fromLatin1(updates::APP_VERSION).toHtmlEscaped()),
                   page);
    _current_version_label->setTextFormat(Qt::RichText);
    layout->addWidget(_current_version_label);
    _update_status_label = new QLabel(
        QStringLiteral("Click 'Check for Updates' to see the latest version information."), page);
    _update_status_label->setObjectName(QStringLiteral("UpdateStatusLabel"));
    _update_status_label->setWordWrap(true);
    _update_status_label->setTextFormat(Qt::RichText);
    layout->addWidget(_update_status_label);
    _release_notes_label = new QLabel(page);
    _release_notes_label->setTextFormat(Qt::RichText);
    _release_notes_label->setObjectName(QStringLiteral("ReleaseNotesLabel"));
    // Makes links usable by mouse and Tab key. QLabel does not open them by itself unless told to;
    // it emits linkActivated, which is handled below.
    _release_notes_label->setTextInteractionFlags(Qt::LinksAccessibleByMouse |
                                                  Qt::LinksAccessibleByKeyboard);
    // The system browser, through the platform's handler (which tests replace).
    connect(_release_notes_label, &QLabel::linkActivated, this, [](const QString& link) {
        if (!platform::open_url(link.toStdString())) {
            VLOG_WARNING(logger(), "Could not open release notes: {}", link.toStdString());
        }
    });
    _release_notes_label->hide();
    layout->addWidget(_release_notes_label);

    auto* actions = new QHBoxLayout();
    _check_for_updates_button =
        make_button(QStringLiteral("Check for Updates"), "CheckForUpdatesButton", page);
    // The doubled ampersand shows as a single one; a lone one would be taken as the marker of a
    // keyboard shortcut.
    _download_update_button =
        make_button(QStringLiteral("Download && Install Update"), "DownloadUpdateButton", page);
    _download_update_button->hide();
    actions->addWidget(_check_for_updates_button);
    actions->addWidget(_download_update_button);
    actions->addStretch();
    layout->addLayout(actions);
    layout->addStretch();

    auto* bottom = new QHBoxLayout();
    bottom->addStretch();
    _exit_button_updates =
        make_button(QStringLiteral("Exit without saving"), "ExitButtonUpdates", page);
    _close_app_button_updates =
        make_button(QStringLiteral("Close App"), "CloseAppButtonUpdates", page);
    _close_app_button_updates->hide();
    // Both buttons sit side by side in the layout, but _update_ui_for_mandatory_status shows just
    // one of them at a time.
    bottom->addWidget(_exit_button_updates);
    bottom->addWidget(_close_app_button_updates);
    layout->addLayout(bottom);

    connect(_check_for_updates_button, &QPushButton::clicked, this,
            [this] { _on_check_for_updates_clicked(); });
    connect(_download_update_button, &QPushButton::clicked, this,
            [this] { _on_download_update_clicked(); });
    connect(_exit_button_updates, &QPushButton::clicked, this, &QDialog::reject);
    connect(_close_app_button_updates, &QPushButton::clicked, this, [] {
        VLOG_INFO(logger(), "Close App clicked for a mandatory update: quitting.");
        QCoreApplication::quit();
    });
    return page;
}

// ---------------------------------------------------------------------------------------------
// Values

void SettingsWindow::load_settings() {
    VLOG_INFO(logger(), "Loading settings from SettingsHandler cache...");

    const auto saved_language =
        as_text(_settings_handler.get_setting(backend::LANGUAGE_KEY, DEFAULT_LANGUAGE));
    // MatchFixedString compares the whole text without regard to case, so a stored name that
    // differs only in capitals still finds its entry.
    int index = _language_combo->findText(qstr(saved_language), Qt::MatchFixedString);
    if (index < 0) {
        VLOG_WARNING(logger(), "Saved language '{}' not found. Using default.", saved_language);
        // findText gives -1 when the default is missing as well; max(0, ...) then picks the first
        // entry rather than clearing the selection.
        index = std::max(0, _language_combo->findText(QString::fromLatin1(DEFAULT_LANGUAGE),
                                                      Qt::MatchFixedString));
    }
    _language_combo->setCurrentIndex(index);

    const auto tolerance =
        tolerance_from(_settings_handler.get_setting(backend::TOLERANCE_KEY, TOLERANCE_DEFAULT));
    // A stored "8" gives 8 and 8.7 gives 8, while "high" cannot be read and gives the default of
    // 5.
    _ai_tolerance_slider->setValue(tolerance.value_or(TOLERANCE_DEFAULT));
    // setValue emits no change when the value stays: the labels follow the slider either way.
    _update_ai_tolerance_labels(_ai_tolerance_slider->value());

    const auto mode = _settings_handler.get_setting(backend::ACTIVATION_MODE_KEY, WAKE_WORD);
    // The type is tested first because get<std::string>() throws for a value that is not a string.
    if (mode.is_string() && mode.get<std::string>() == DIRECT_MIC) {
        _direct_mic_radio->setChecked(true);
    } else {
        _wake_word_radio->setChecked(true);
    }
}

// Writes all values into the local table first and only then starts the save to the server, which
// takes its data from the handler. The dialog closes whether or not that save could be started;
// the user is told which of the two happened.
void SettingsWindow::save_settings() {
    VLOG_INFO(logger(), "Save button clicked.");
    // This computer's own preferences stay here; the backend's table follows as before.
    _local_settings->save();
    const std::string selected_language = _language_combo->currentText().toStdString();
    const int ai_tolerance = _ai_tolerance_slider->value();
    // One radio button is enough to decide, as the two exclude each other.
    const std::string activation_mode = _direct_mic_radio->isChecked() ? DIRECT_MIC : WAKE_WORD;
    VLOG_INFO(logger(), "Current Settings State: Language={}, AI Tolerance={}, Activation Mode={}",
              selected_language, ai_tolerance, activation_mode);

    _settings_handler.update_setting(backend::LANGUAGE_KEY, selected_language);
    _settings_handler.update_setting(backend::ACTIVATION_MODE_KEY, activation_mode);
    // Stored as a number from 1 to 10, the slider's range, so tolerance_from reads it back
    // unchanged.
    _settings_handler.update_setting(backend::TOLERANCE_KEY, ai_tolerance);

    // The save outlives the dialog, which closes at once: its outcome is only logged by the
    // store, and a failed save leaves the new values in the table for a later one.
    if (async::on_loop_thread()) {
        [[maybe_unused]] auto save =
            async::spawn("save settings to server", _settings_handler.save_settings());
        VLOG_INFO(logger(), "Scheduled background task to save settings to server.");
    } else {
        VLOG_WARNING(logger(), "Could not schedule save_settings task: {}",
                     "no running event loop on this thread");
        QMessageBox::warning(
            this, QStringLiteral("Save Warning"),
            QStringLiteral("Could not schedule settings save to server. Settings updated "
                           "locally."));
    }
    QMessageBox::information(
        this, QStringLiteral("Save Settings"),
        QStringLiteral("Settings updated locally. Saving to server in background."));
    // Called after the message boxes, which are modal children of this dialog and run their own
    // event loop until they are answered.
    accept();
}

// ---------------------------------------------------------------------------------------------
// Tolerance value labels

void SettingsWindow::_update_ai_tolerance_labels(int value) {
    const QString text = QString::number(value);
    _static_ai_tolerance_value_label->setText(text);
    _tooltip_value_label->setText(text);
    // The label is in no layout, so nothing else resizes it when "9" becomes "10". This has to
    // happen before the positioning, which centres it by its width.
    _tooltip_value_label->adjustSize();
    _position_tooltip_label();
}

void SettingsWindow::_show_tooltip_label() {
    // Refreshed before showing, because the slider may have been laid out or resized since the
    // label was last placed, and a resize changes no value.
    _update_ai_tolerance_labels(_ai_tolerance_slider->value());
    _tooltip_value_label->show();
}

void SettingsWindow::_hide_tooltip_label() {
    _tooltip_value_label->hide();
}

// Works out where the handle's centre is, carries that point into the container's coordinates and
// puts the label centred above it, clear of the slider by TOOLTIP_GAP.
void SettingsWindow::_position_tooltip_label() {
    const int minimum = _ai_tolerance_slider->minimum();
    const int maximum = _ai_tolerance_slider->maximum();
    // The share of the range that lies before the value: 5 in 1 to 10 gives 4/9. An empty range
    // gives 0 instead of a division by zero.
    const double ratio =
        maximum > minimum
            ? static_cast<double>(_ai_tolerance_slider->value() - minimum) / (maximum - minimum)
            : 0.0;
    // The centre moves over the width less one handle and starts half a handle in. For a slider
    // 316 wide at value 5 this is 300 * 4/9 + 8, about 141.
    const QPoint handle_centre(
        static_cast<int>((_ai_tolerance_slider->width() - SLIDER_HANDLE_WIDTH) * ratio +
                         SLIDER_HANDLE_WIDTH / 2.0),
        _ai_tolerance_slider->height() / 2);
    // The slider lies beside the fixed label inside the container, so its own x differs from the
    // container's; going through global coordinates accounts for the offset.
    const QPoint in_container =
        _slider_container->mapFromGlobal(_ai_tolerance_slider->mapToGlobal(handle_centre));
    const int slider_top = _ai_tolerance_slider->mapTo(_slider_container, QPoint(0, 0)).y();
    // At either end of the range the handle sits closer to the container's edge than half the
    // label's width: the label is kept whole inside the container there.
    const int x =
        std::clamp(in_container.x() - _tooltip_value_label->width() / 2, 0,
                   std::max(0, _slider_container->width() - _tooltip_value_label->width()));
    _tooltip_value_label->move(x, slider_top - _tooltip_value_label->height() - TOOLTIP_GAP);
    // Keeps the label in front of its sibling widgets, which could otherwise cover it.
    _tooltip_value_label->raise();
}

// ---------------------------------------------------------------------------------------------
// Pages and updates

void SettingsWindow::_on_sidebar_tab_changed(int row) {
    // The list reports -1 when no row is current, which is no page of the stack.
    if (row < 0) return;
    _content_stack->setCurrentIndex(row);
    const auto* item = _sidebar_list->item(row);
    if (item != nullptr && item->text() == UPDATES_ENTRY) {
        _trigger_update_check_and_ui_refresh();
    } else {
        _update_ui_for_mandatory_status();
    }
}

void SettingsWindow::show_updates_tab_on_open(bool is_mandatory_pending) {
    VLOG_INFO(logger(), "Opening the settings window on the Updates page (mandatory pending: {}).",
              is_mandatory_pending);
    // Stored before the row changes, because the check started by that change ends in
    // _update_ui_for_mandatory_status, which reads it.
    _is_mandatory_update_pending_from_main = is_mandatory_pending;
    const auto items = _sidebar_list->findItems(UPDATES_ENTRY, Qt::MatchExactly);
    if (items.isEmpty()) return;
    const int row = _sidebar_list->row(items.first());
    // setCurrentRow emits nothing when the row is already current, so the check is started
    // directly in that case. In the other case the tab handler starts it, and calling it here too
    // would run it twice.
    if (_sidebar_list->currentRow() == row) {
        _trigger_update_check_and_ui_refresh();
    } else {
        _sidebar_list->setCurrentRow(row);
    }
}

// The flag handed in by show_updates_tab_on_open wins over everything: a check that finds nothing
// new does not clear it. Without it, the last check must have found an update whose manifest marks
// it as mandatory.
bool SettingsWindow::is_mandatory_update_state() const {
    if (_is_mandatory_update_pending_from_main) return true;
    if (!_latest_check_found_update || !_latest_manifest_info ||
        !_latest_manifest_info->is_object()) {
        return false;
    }
    // A manifest without the key counts as optional, as does one with a value that truthy()
    // rejects, such as false, 0 or an empty text.
    const auto it = _latest_manifest_info->find("mandatory_update");
    return it != _latest_manifest_info->end() && truthy(*it);
}

// Brings the bottom buttons and the sidebar in line with the current page and the mandatory state.
// It sets both directions in full each time, so it can be called after any change and also undoes
// an earlier lock.
void SettingsWindow::_update_ui_for_mandatory_status() {
    const auto* current = _sidebar_list->currentItem();
    const bool page_shown = current != nullptr && current->text() == UPDATES_ENTRY;
    // The lock needs the Updates page to be in view. On another page the sidebar stays usable, so
    // the user can still get there.
    const bool locked = page_shown && is_mandatory_update_state();
    if (locked) {
        _exit_button_updates->hide();
        _close_app_button_updates->show();
        _close_app_button_updates->setEnabled(true);
        _close_app_button_updates->setToolTip(
            QStringLiteral("A mandatory update requires the app to close."));
    } else {
        _exit_button_updates->show();
        _exit_button_updates->setEnabled(true);
        _exit_button_updates->setToolTip(
            QStringLiteral("Exit settings without saving changes on this tab."));
        _close_app_button_updates->hide();
    }
    for (int row = 0; row < _sidebar_list->count(); ++row) {
        auto* item = _sidebar_list->item(row);
        const bool enabled = !locked || item->text() == UPDATES_ENTRY;
        const Qt::ItemFlags selectable = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        // Only the two flags for enabled and selectable are touched; the others an item has are
        // kept. While locked, the Updates entry alone remains selectable, and the rest turn grey
        // through the sheet's disabled rule.
        item->setFlags(enabled ? item->flags() | selectable : item->flags() & ~selectable);
    }
}

void SettingsWindow::_trigger_update_check_and_ui_refresh() {
    _on_check_for_updates_clicked();
}

void SettingsWindow::_on_check_for_updates_clicked() {
    VLOG_INFO(logger(), "Settings: Check for Updates clicked.");
    // Disabled before processEvents below, so that a click already waiting in the queue cannot
    // start a second check inside this one.
    _check_for_updates_button->setEnabled(false);
    _update_status_label->setText(QStringLiteral("Checking for updates..."));
    // What an earlier check offered is hidden first; only a new successful result brings it back.
    _release_notes_label->hide();
    _download_update_button->hide();
    // The check blocks this thread: paint the status first.
    QCoreApplication::processEvents();

    try {
        auto [found, info] = _update_checker->check_for_updates();
        // Both results are kept in members, since the mandatory test and the download use them
        // long after this function has returned.
        _latest_check_found_update = found;
        _latest_manifest_info = std::move(info);
        // Three outcomes: an update with a manifest is offered for download; no manifest means the
        // information could not be fetched, whatever the found flag says; a manifest without an
        // update means the installed version is current.
        if (found && _latest_manifest_info) {
            const auto& manifest = *_latest_manifest_info;
            const auto version = as_text(manifest.value("latest_version", updates::Json()));
            const auto type = truthy(manifest.value("mandatory_update", updates::Json(false)))
                                  ? QStringLiteral("Mandatory")
                                  : QStringLiteral("Optional");
            _update_status_label->setText(
                QStringLiteral("<font color='green'><b>%1 Update Available: Version %2</b></font>")
                    .arg(type, escaped(version)));
            const auto notes = manifest.value("release_notes_url", updates::Json());
            // Null, a missing key and an empty text all mean that there are no notes, and the link
            // then stays hidden.
            if (!notes.is_null() && !(notes.is_string() && notes.get<std::string>().empty())) {
                const auto url = as_text(notes);
                _release_notes_label->setText(
                    QStringLiteral("<a href='%1'>View Release Notes</a>").arg(escaped(url)));
                _release_notes_label->show();
            }
            _download_update_button->show();
        } else if (!_latest_manifest_info) {
            _update_status_label->setText(
                QStringLiteral("<font color='orange'>Could not retrieve update info.</font>"));
        } else {
            _update_status_label->setText(
                QStringLiteral("You are running the latest version: <b>%1</b>")
                    .arg(escaped(_update_checker->current_version_str)));
        }
    } catch (const std::exception& e) {
        VREPORT_ERROR(logger(), "Error during update check: {}", e.what());
        _update_status_label->setText(
            QStringLiteral("<font color='red'>Error: %1</font>").arg(escaped(e.what())));
        // The exception may come after the members were set. Clearing both keeps _download_update
        // and the mandatory test from working with a manifest whose handling failed halfway.
        _latest_manifest_info.reset();
        _latest_check_found_update = false;
    }
    // Reached after success and after a caught error alike, so the button does not stay disabled.
    _check_for_updates_button->setEnabled(true);
    _update_ui_for_mandatory_status();
}

// ---------------------------------------------------------------------------------------------
// Download

std::optional<async::TaskRef> SettingsWindow::download_task() const {
    if (_download_task && !_download_task->done()) return _download_task;
    return std::nullopt;
}

// Returns the page to its state before the download. Both the cancel and the normal end come
// through here; if no progress was ever reported there is no dialog, and only the buttons are
// enabled again.
void SettingsWindow::_end_download_ui() {
    // Taken out and disconnected first: the dialog's close emits its cancel signal, which must
    // not count as the user's cancel nor come back in here.
    if (QPointer<QProgressDialog> dialog =
            std::exchange(_download_progress_dialog_settings, nullptr)) {
        dialog->disconnect(this);
        dialog->close();
        // Closing can already delete a dialog, in which case the QPointer has become null and
        // there is nothing left to remove.
        if (dialog) dialog->deleteLater();
    }
    _download_update_button->setEnabled(true);
    _check_for_updates_button->setEnabled(true);
}

// Shows a box and returns false if the window was destroyed meanwhile. A caller with more work to
// do must stop at once on false, without touching a member.
bool SettingsWindow::_exec_box(QMessageBox* box) {
    // The box is a child of the window: when the window goes away during the box's own event
    // loop, the box goes with it and nothing of the window may be touched afterwards.
    const QPointer<SettingsWindow> alive(this);
    const QPointer<QMessageBox> guard(box);
    box->exec();
    // deleteLater rather than delete: the box still exists right after this returns, so the caller
    // can ask it which button was clicked.
    if (guard) guard->deleteLater();
    return !alive.isNull();
}

void SettingsWindow::_on_download_update_clicked() {
    if (download_task()) return;  // one download at a time
    auto task = _tasks.start("update download", _download_update());
    // The reference is what download_task() looks at, and so what keeps a second click from
    // starting another download while this one runs.
    _download_task = task.ref();
}

// Runs in stages: check the manifest, pick a folder, wait for the transfer, then report the
// outcome. The window stays responsive during the wait, so a cancel or even a new check can happen
// there, and the code after it relies on local copies and the cancel flag.
async::Task<void> SettingsWindow::_download_update() {
    if (!_latest_manifest_info || !_latest_manifest_info->is_object()) {
        auto* box =
            new QMessageBox(QMessageBox::Warning, QStringLiteral("Update Error"),
                            QStringLiteral("No update info. Check again."), QMessageBox::Ok, this);
        _exec_box(box);
        co_return;
    }
    // Left over as true from a cancelled download, the flag would make every progress report and
    // the final result of this one be ignored.
    _download_cancelled_by_user = false;
    // A copy, not a reference: a check that runs during the download replaces the member, while
    // the messages at the end must still describe the update that was fetched.
    const updates::Json manifest = *_latest_manifest_info;
    const auto version = as_text(manifest.value("latest_version", updates::Json()));
    const auto link = manifest.value("download_link", updates::Json());
    if (!link.is_string() || link.get<std::string>().empty()) {
        auto* box =
            new QMessageBox(QMessageBox::Critical, QStringLiteral("Download Error"),
                            QStringLiteral("Download URL for your platform is not available."),
                            QMessageBox::Ok, this);
        _exec_box(box);
        co_return;
    }
    const std::string download_url = link.get<std::string>();
    VLOG_INFO(logger(), "Settings: User chose to download update. URL: {}", download_url);
    _download_update_button->setEnabled(false);
    _check_for_updates_button->setEnabled(false);

    const QString app = application_display_name();
    const QString title = QStringLiteral("Downloading %1 %2...").arg(app, qstr(version));
    // A folder set on the window comes first, then the system's download folder, then the home
    // directory if the system names none.
    QString folder = _download_target_dir;
    if (folder.isEmpty()) {
        folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    }
    if (folder.isEmpty()) folder = QDir::homePath();

    // A stop source cannot be reset once a stop was requested. Reusing the one from a cancelled
    // download would stop the new transfer at its start.
    _download_stop = std::stop_source();
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
    auto on_progress = [this, title](std::int64_t written, std::int64_t total) {
        // The title is captured by value, because the progress dialog is built only when the first
        // report arrives.
        _update_settings_download_progress(written, total, title);
    };
    const updates::DownloadResult result = co_await _update_checker->download_update_package_async(
        download_url, folder.toStdString(), on_progress, _download_stop.get_token());

    // After the user's cancel, _handle_settings_download_cancel has already closed the dialog,
    // enabled the buttons and set the status text, so no message follows here.
    if (_download_cancelled_by_user || result.cancelled()) {
        VLOG_INFO(logger(),
                  "Download was cancelled during the synchronous download_update_package call.");
        co_return;
    }
    // Before the result boxes, so that the progress dialog is gone when they appear.
    _end_download_ui();
    // Cancelling was dealt with above, so a missing path at this point means that the transfer
    // failed.
    if (!result.path) {
        auto* box = new QMessageBox(
            QMessageBox::Critical, QStringLiteral("Download Failed"),
            QStringLiteral("The update download failed. Please try again later or check logs."),
            QMessageBox::Ok, this);
        _exec_box(box);
        co_return;
    }

    const std::string downloaded_path = result.path->string();
    VLOG_INFO(logger(), "Update downloaded to: {}", downloaded_path);
    QString text = QStringLiteral(
                       "<b>%1 %2 has been downloaded to:</b><br>%3<br><br><b>To complete "
                       "the update:</b><br>1. Close this application.<br>2. Open the "
                       "downloaded file and install the update.<br>")
                       .arg(html_escaped(app), escaped(version), escaped(downloaded_path));
    if (platform::system_info().is_macos()) {
        text +=
            QStringLiteral("   (Drag the new .app to Applications, replacing the old one).<br>");
    }
    text += QStringLiteral("3. Relaunch Velmora.");
    auto* done = new QMessageBox(QMessageBox::Information,
                                 QStringLiteral("Download Complete - Install Manually"), text,
                                 QMessageBox::NoButton, this);
    // The text contains markup; the values put into it were escaped above, so a path with a < or &
    // appears literally.
    done->setTextFormat(Qt::RichText);
    auto* open_location =
        done->addButton(QStringLiteral("Open Download Location"), QMessageBox::ActionRole);
    auto* ok = done->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    done->setDefaultButton(ok);
    // The button is a child of the box, so a null guard shows that the box is gone too. The test
    // below checks it before asking the box for the clicked button.
    const QPointer<QAbstractButton> open_guard(open_location);
    if (!_exec_box(done)) co_return;
    const bool open_pressed = open_guard && done->clickedButton() == open_location;
    // Failing to open the folder is only logged: the box has already shown the full path.
    if (open_pressed && !platform::reveal_file(downloaded_path)) {
        VLOG_WARNING(logger(), "Could not open download location: {}",
                     "the system refused to open " + result.path->parent_path().string());
    }

    // Read from the local copy of the manifest, so a check made during the download does not
    // change whether the application closes.
    const auto mandatory = manifest.find("mandatory_update");
    if (mandatory != manifest.end() && truthy(*mandatory)) {
        auto* box = new QMessageBox(
            QMessageBox::Information, QStringLiteral("Mandatory Update"),
            QStringLiteral("This is a mandatory update. The application will now close to allow "
                           "you to install it."),
            QMessageBox::Ok, this);
        if (!_exec_box(box)) co_return;
        // Only reached after the user has answered the box and the window still exists.
        QApplication::closeAllWindows();
    }
}

void SettingsWindow::_update_settings_download_progress(std::int64_t current, std::int64_t total,
                                                        const QString& title) {
    // Reports may still arrive after a cancel, before the transfer notices the stop. The dialog
    // has been taken out by then, and without this test such a report would open a new one.
    if (_download_cancelled_by_user) return;
    if (!_download_progress_dialog_settings) {
        auto* dialog = new QProgressDialog(title, QStringLiteral("Cancel"), 0, 100, this);
        dialog->setWindowModality(Qt::WindowModal);
        // By default the dialog resets and hides itself at its maximum. It should stay until
        // _end_download_ui closes it, since 100 can be reached before the transfer is over.
        dialog->setAutoClose(false);
        dialog->setAutoReset(false);
        // Shown at once: the download already runs, nothing to wait for.
        dialog->setMinimumDuration(0);
        dialog->setMinimumWidth(PROGRESS_DIALOG_WIDTH);
        connect(dialog, &QProgressDialog::canceled, this,
                [this] { _handle_settings_download_cancel(); });
        _download_progress_dialog_settings = dialog;
        dialog->show();
    }
    // setValue on a modal QProgressDialog processes pending events, so a Cancel can run inside it
    // and clear the member. The local pointer is therefore used for the rest of the function.
    QProgressDialog* dialog = _download_progress_dialog_settings;
    if (dialog->wasCanceled()) {
        _handle_settings_download_cancel();
        return;
    }
    constexpr std::int64_t mib = 1048576;
    // A total of zero or less means the length is not known: the bar stays at 0 and only the
    // amount written is shown.
    if (total > 0) {
        // A compressed body is counted as it is written, decoded, and may pass the announced
        // length: the bar stops at full.
        dialog->setValue(static_cast<int>(std::min<std::int64_t>(100, current * 100 / total)));
        // With 5242880 of 20971520 bytes the bar stands at 25 and the text reads 5MB / 20MB. The
        // division drops fractions, so anything below one full 1048576 shows as 0MB.
        dialog->setLabelText(QStringLiteral("%1\nDownloaded %2MB / %3MB")
                                 .arg(title)
                                 .arg(current / mib)
                                 .arg(total / mib));
    } else {
        dialog->setValue(0);
        dialog->setLabelText(QStringLiteral("%1\nDownloaded %2MB").arg(title).arg(current / mib));
    }
}

// Can be reached from the dialog's canceled signal and from a progress report that finds the
// dialog cancelled. The flag lets only the first of them through.
void SettingsWindow::_handle_settings_download_cancel() {
    if (_download_cancelled_by_user) return;
    VLOG_INFO(logger(), "Settings: Download cancelled by user.");
    // Set before the stop request and the closing of the dialog, so that reports arriving during
    // either are already ignored.
    _download_cancelled_by_user = true;
    // The transfer stops now and its partial file is removed; the download task then ends
    // without showing anything.
    _download_stop.request_stop();
    _end_download_ui();
    _update_status_label->setText(QStringLiteral("Update download cancelled."));
    _update_ui_for_mandatory_status();
}

// ---------------------------------------------------------------------------------------------
// Frame: the rounded panel, the drag by the title bar and the resize by the borders

void SettingsWindow::paintEvent(QPaintEvent* /*event*/) {
    // The window is translucent: only the rounded panel inside the resize margin is painted.
    QPainter painter(this);
    // Smooths the curved corners, which lie directly against the transparent margin.
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(
        QRectF(rect()).adjusted(_resize_margin, _resize_margin, -_resize_margin, -_resize_margin),
        CORNER_RADIUS, CORNER_RADIUS);
    painter.fillPath(path, QColor(0x1E, 0x1E, 0x2E));
}

// Decides what the following moves mean: a press in the border strip starts a resize, one on the
// title bar a drag. Any other press is ignored and passed on.
void SettingsWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    const QPoint pos = event->position().toPoint();
    const QPoint global = event->globalPosition().toPoint();
    // Tested before the title bar, so the border strip wins wherever the two meet.
    if (const auto edge = resize_edge_at(rect(), pos, _resize_margin)) {
        _resizing = true;
        _resize_edge = edge;
        _resize_start_pos = global;
        // The geometry at the press is kept for the whole resize. Each move is computed from it
        // and the total distance, so being held at the minimum size adds no error: the edge meets
        // the pointer again on the way back.
        _resize_start_geom = geometry();
        event->accept();
        return;
    }
    if (_title_bar_frame->geometry().contains(pos)) {
        // The distance from the window's corner to the pointer. Pressed at (500, 300) with the
        // window at (400, 280) it is (100, 20); with the pointer at (530, 310) the window moves to
        // (430, 290).
        _drag_position = global - frameGeometry().topLeft();
        event->accept();
        return;
    }
    event->ignore();
}

void SettingsWindow::mouseMoveEvent(QMouseEvent* event) {
    const QPoint global = event->globalPosition().toPoint();
    // An exact comparison: with a second button held as well, the window is neither moved nor
    // resized.
    if (event->buttons() == Qt::LeftButton) {
        if (_resizing && _resize_edge) {
            // Global positions are used because the window itself moves when its left or top edge
            // is dragged, which would shift local coordinates under the pointer.
            setGeometry(resized_geometry(_resize_start_geom, *_resize_edge,
                                         global - _resize_start_pos, minimumSize()));
            event->accept();
            return;
        }
        if (_drag_position) {
            move(global - *_drag_position);
            event->accept();
            return;
        }
    } else if (!_resizing) {
        // No drag is running here: the cursor only announces which edge a press at this place
        // would take hold of.
        if (const auto edge = resize_edge_at(rect(), event->position().toPoint(), _resize_margin)) {
            setCursor(cursor_for(*edge));
        } else {
            unsetCursor();
        }
    }
    event->ignore();
}

void SettingsWindow::mouseReleaseEvent(QMouseEvent* event) {
    // Only the release that ends a drag or resize begun here is consumed; other releases are
    // passed on.
    if (event->button() != Qt::LeftButton || (!_resizing && !_drag_position)) {
        event->ignore();
        return;
    }
    // All three are cleared together, so the next press starts without anything left over from
    // this one.
    _resizing = false;
    _resize_edge.reset();
    _drag_position.reset();
    unsetCursor();
    event->accept();
}

}  // namespace velmora::gui
