#include "gui/how_to_use_window.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <QVBoxLayout>

#include "config/resources.h"
#include "logging/log.h"

namespace velmora::gui {

const char how_to_use_stylesheet[] = R"(
QDialog#HowToUseDialog {
    background-color: #1E1E2E;
    font-family: 'Inter', 'Segoe UI', Arial, sans-serif;
}
QScrollArea#HowToUseScrollArea {
    border: none;
    background-color: #2D2F41;
    border-radius: 8px;
}
QWidget#HowToUseContentWidget {
    background-color: #2D2F41;
}
QLabel {
    color: #E0E0E0;
    background-color: transparent;
    padding-bottom: 2px;
    font-size: 10pt;
}
QLabel#HowToUseTitleLabel {
    color: #FFFFFF;
    font-size: 20pt;
    font-weight: 600;
    margin-bottom: 15px;
    padding-bottom: 10px;
    border-bottom: 1px solid #3A3C52;
}
QLabel#HowToUseIntroLabel {
    color: #C0C0C0;
    font-size: 11pt;
    margin-bottom: 10px;
}
QLabel#HowToUseSectionTitle {
    color: #7F00FF;
    font-size: 14pt;
    font-weight: 600;
    margin-top: 15px;
    margin-bottom: 5px;
}
QLabel#HowToUseSubSectionTitle {
    color: #E0E0E0;
    font-size: 12pt;
    font-weight: 600;
    margin-top: 10px;
    margin-bottom: 5px;
}
QLabel#HowToUseStepsLabel {
    color: #C0C0C0;
    font-size: 10pt;
}
QPushButton#HowToUseCloseButton {
    background-color: #6A0DAD;
    color: white;
    font-weight: 600;
    padding: 10px 25px;
    border-radius: 6px;
    border: none;
    min-width: 100px;
    font-size: 10pt;
    margin-top: 10px;
}
QPushButton#HowToUseCloseButton:hover {
    background-color: #7F00FF;
}
QPushButton#HowToUseCloseButton:pressed {
    background-color: #5B009A;
}
QScrollBar:vertical {
    border: none;
    background: #2D2F41;
    width: 10px;
    margin: 0px;
}
QScrollBar::handle:vertical {
    background: #4A4C62;
    min-height: 20px;
    border-radius: 5px;
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {
    border: none;
    background: none;
    height: 0px;
}
QScrollBar::up-arrow:vertical, QScrollBar::down-arrow:vertical {
    background: none;
    image: none;
}
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical {
    background: none;
}
)";

namespace {

const logging::Logger& logger() {
    static const auto instance = logging::get_logger("HowToUseWindow");
    return instance;
}

constexpr int TITLE_POINT_SIZE = 20;
constexpr int SECTION_POINT_SIZE = 14;
constexpr int SUB_SECTION_POINT_SIZE = 12;

// A widget style sheet does not reach inside a label's rich text, so the paragraph spacing, line
// height and the colours of bold and italic runs travel with each text as a document style.
const char STEPS_DOCUMENT_STYLE[] =
    "<style>"
    "p, li { margin-top: 0px; margin-bottom: 4px; line-height: 160%; }"
    "ul { margin-top: 0px; margin-bottom: 4px; }"
    "b { color: #FFFFFF; font-weight: 600; }"
    "i { color: #B0B0B0; }"
    "</style>";

// A bullet paragraph: the bullet and two non-breaking spaces lead the text.
QString bullet(const QString& body) {
    return QStringLiteral("<p>\u2022&nbsp;&nbsp;") + body + QStringLiteral("</p>");
}

QString block_activation_modes() {
    return QStringLiteral(
        "<ul>"
        "<li><b>Wake Word Mode:</b> say the wake word <b>\"Zelo\"</b> before your command. "
        "Best when you keep the microphone on all day and want the assistant to answer only "
        "when you address it.</li>"
        "<li><b>Direct Mode:</b> speak your command as soon as the microphone button is green, "
        "without the wake word. Best for continuous interaction.</li>"
        "</ul>"
        "<p>You can change the mode under "
        "<b>Settings &gt; Transcription &gt; Activation Mode</b>.</p>");
}

const char PAUSE_NOTE[] =
    "<i>(Pause for about one second after the wake word before you go on.)</i>";

QString block_typing() {
    return QStringLiteral(
               "<p>a. Switch the service on with the <b>microphone button</b>: it is <b>red</b> "
               "when off and <b>green</b> when on.</p>"
               "<p>b. Depending on the <b>Activation Mode</b>, say the wake word <b>\"Zelo\"</b> "
               "and then your command, or only the command. %1</p>"
               "<p>c. Place the cursor in any text field: an e-mail, a document, a chat.</p>"
               "<p>d. State your command, for example <i>\"Zelo, write an e-mail to my colleague "
               "Anna asking for the quarterly report.\"</i></p>"
               "<p>e. If the assistant needs more details, it asks in its window; answer the "
               "follow-up questions by voice.</p>"
               "<p>f. The assistant types the generated text where your cursor is.</p>")
        .arg(QLatin1StringView(PAUSE_NOTE));
}

QString block_correction() {
    return QStringLiteral(
               "<p>a. Make sure the service is on (the <b>microphone button</b> is green).</p>"
               "<p>b. Select the text you want to change in any editable field.</p>"
               "<p>c. Say how to change it, with or without the wake word depending on the "
               "<b>Activation Mode</b>. %1 For example <i>\"Zelo, make this more "
               "professional.\"</i></p>"
               "<p>d. The assistant may ask for details in its window.</p>"
               "<p>e. The selection is replaced by the revised text.</p>")
        .arg(QLatin1StringView(PAUSE_NOTE));
}

QString block_explanation() {
    return QStringLiteral(
               "<p>a. Make sure the service is on (the <b>microphone button</b> is green).</p>"
               "<p>b. Select text anywhere on the screen: a web page, a PDF, a message.</p>"
               "<p>c. Say your question, with or without the wake word depending on the "
               "<b>Activation Mode</b>. %1 For example <i>\"Zelo, explain this in simple "
               "terms.\"</i></p>"
               "<p>d. The explanation appears in the assistant's <b>display window</b>.</p>")
        .arg(QLatin1StringView(PAUSE_NOTE));
}

QString block_circular_mode() {
    return QStringLiteral(
               "<p>The assistant works exactly the same way when the app is collapsed into its "
               "small floating circle (the <b>Collapse</b> button at the top right of the "
               "window).</p>") +
           bullet(QStringLiteral("Click the <b>top half</b> of the circle to switch the service "
                                 "on or off; it is green while the microphone is on.")) +
           bullet(QStringLiteral("Click the <b>bottom half</b> (blue) to return to the full "
                                 "window.")) +
           bullet(QStringLiteral("A small <b>display</b> may appear beside the circle to show "
                                 "the assistant's answers; it closes with its cross."));
}

QString block_use_cases() {
    const char* const cases[][2] = {
        {"Drafting:", "dictate e-mails, messages, reports and posts in any application."},
        {"Refinement:", "make a selected text shorter, clearer, friendlier or more formal."},
        {"Coding:", "describe a function or a command and have it written at the cursor."},
        {"Learning:", "select a difficult passage and ask for a simple explanation."},
        {"Information Retrieval:", "ask a question and get a short answer in the display."},
        {"Brainstorming:", "ask for ideas, titles or outlines and refine them by voice."},
        {"Translation:", "translate a selected text or dictate in one language for another."},
        {"Data Entry:", "fill in forms and tables by speaking instead of typing."},
        {"Meeting Support:", "turn spoken notes into summaries and action items."},
    };
    QString text;
    for (const auto& [label, description] : cases) {
        text += bullet(QStringLiteral("<b>%1</b> %2")
                           .arg(QLatin1StringView(label), QLatin1StringView(description)));
    }
    return text;
}

QFont title_font(int point_size) {
    QFont font(QStringLiteral("Inter"), point_size);
    font.setBold(true);
    return font;
}

QLabel* make_label(const QString& text, const char* object_name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1StringView(object_name));
    label->setWordWrap(true);
    return label;
}

QLabel* make_plain(const QString& text, const char* object_name, QWidget* parent) {
    QLabel* label = make_label(text, object_name, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* make_steps(const QString& rich_text, QWidget* parent) {
    QLabel* label = make_label(QLatin1StringView(STEPS_DOCUMENT_STYLE) + rich_text,
                               "HowToUseStepsLabel", parent);
    label->setTextFormat(Qt::RichText);
    return label;
}

QLabel* make_title(const QString& text, const char* object_name, int point_size, QWidget* parent) {
    QLabel* label = make_plain(text, object_name, parent);
    label->setFont(title_font(point_size));
    return label;
}

// One of the two pictures, scaled to fit within `bounds` at the screen's pixel density (so it
// stays sharp on a high-density display); null when the file cannot be loaded.
QLabel* make_picture(const char* file, QSize bounds, QWidget* parent) {
    const QString path = QString::fromStdString(config::resource_path(file, "images").string());
    const QPixmap pixmap(path);
    if (pixmap.isNull()) {
        VLOG_WARNING(logger(), "Failed to load {}", file);
        return nullptr;
    }
    const qreal ratio = parent->devicePixelRatioF();
    QPixmap scaled = pixmap.scaled(bounds * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(ratio);
    auto* label = new QLabel(parent);
    label->setPixmap(scaled);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

}  // namespace

HowToUseWindow::HowToUseWindow(QWidget* parent) : QDialog(parent) {
    setWindowTitle(WINDOW_TITLE);
    setModal(true);
    setMinimumSize(MINIMUM_WIDTH, MINIMUM_HEIGHT);
    setObjectName(QStringLiteral("HowToUseDialog"));
    setStyleSheet(QLatin1StringView(how_to_use_stylesheet));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(15);

    _scroll_area = new QScrollArea(this);
    _scroll_area->setObjectName(QStringLiteral("HowToUseScrollArea"));
    _scroll_area->setWidgetResizable(true);
    _scroll_area->setFrameShape(QFrame::NoFrame);

    _content_widget = new QWidget();
    _content_widget->setObjectName(QStringLiteral("HowToUseContentWidget"));
    auto* content = new QVBoxLayout(_content_widget);
    content->setContentsMargins(15, 15, 15, 15);
    content->setSpacing(7);

    QWidget* page = _content_widget;
    auto section = [&](const char* text) {
        content->addWidget(
            make_title(QLatin1StringView(text), "HowToUseSectionTitle", SECTION_POINT_SIZE, page));
    };
    auto sub_section = [&](const char* text) {
        content->addWidget(make_title(QLatin1StringView(text), "HowToUseSubSectionTitle",
                                      SUB_SECTION_POINT_SIZE, page));
    };

    QLabel* title = make_title(QStringLiteral("How to Use velmora"), "HowToUseTitleLabel",
                               TITLE_POINT_SIZE, page);
    title->setAlignment(Qt::AlignCenter);
    content->addWidget(title);
    content->addWidget(make_plain(
        QStringLiteral("Velmora is your AI-powered assistant designed to streamline your writing, "
                       "comprehension, and creative tasks.Here's how to get started:"),
        "HowToUseIntroLabel", page));

    section("Home Page Guide:");
    _home_image_label = make_picture("home.png", HOME_IMAGE_BOUNDS, page);
    if (_home_image_label != nullptr) content->addWidget(_home_image_label);

    section("Activation Modes:");
    content->addWidget(make_plain(QStringLiteral("velmora offers two ways to activate the AI "
                                                 "assistant after the microphone is turned on "
                                                 "(green):"),
                                  "HowToUseStepsLabel", page));
    content->addWidget(make_steps(block_activation_modes(), page));
    sub_section("1. AI Assisted Typing");
    content->addWidget(make_steps(block_typing(), page));
    sub_section("2. AI Assisted Correction/Replacement");
    content->addWidget(make_steps(block_correction(), page));
    sub_section("3. AI Assisted Explanation");
    content->addWidget(make_steps(block_explanation(), page));

    section("When the App is Collapsed (Circular Mode):");
    content->addWidget(make_steps(block_circular_mode(), page));
    _collapsed_image_label = make_picture("collapsed.png", COLLAPSED_IMAGE_BOUNDS, page);
    if (_collapsed_image_label != nullptr) content->addWidget(_collapsed_image_label);

    section("Possible Use Cases:");
    content->addWidget(make_steps(block_use_cases(), page));
    section("Internet Connectivity & Data:");
    content->addWidget(make_plain(
        QStringLiteral("The AI assistant uses models that usually need internet. If your command "
                       "requires real-time info (e.g., 'What's the weather?'), the assistant can "
                       "fetch it if the AI service supports it."),
        "HowToUseStepsLabel", page));
    content->addStretch();

    _scroll_area->setWidget(_content_widget);
    outer->addWidget(_scroll_area);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    _close_button = new QPushButton(QStringLiteral("Close"), this);
    _close_button->setObjectName(QStringLiteral("HowToUseCloseButton"));
    connect(_close_button, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(_close_button);
    buttons->addStretch();
    outer->addLayout(buttons);
}

HowToUseWindow* HowToUseWindow::show_or_raise(QPointer<QWidget>& held, QWidget* parent) {
    if (held && held->isVisible()) {
        held->raise();
        held->activateWindow();
        return qobject_cast<HowToUseWindow*>(held.data());
    }
    auto* window = new HowToUseWindow(parent);
    window->setAttribute(Qt::WA_DeleteOnClose);
    held = window;
    window->show();
    return window;
}

}  // namespace velmora::gui
