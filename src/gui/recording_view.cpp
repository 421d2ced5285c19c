/*
 * Lays out the microphone view in one column and turns state changes from outside into what the
 * button shows. Recording and ring activation are kept as text properties on the button itself,
 * not in members of the view. Each of the two setters looks at the other's property, so the fade
 * animation starts with whichever of the two comes on last and stops as soon as one goes off. The
 * Retry button does no work here: its click leaves the view as a signal.
 */
#include "gui/recording_view.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSizePolicy>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QVariant>

#include "config/resources.h"
#include "gui/mic_button.h"
#include "gui/style_sheet.h"

namespace velmora::gui {
namespace {

QIcon mic_icon(const char* file) {
    return QIcon(QString::fromStdString(config::resource_path(file, "icons").string()));
}

}  // namespace

RecordingView::RecordingView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("MicView"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(15);
    layout->setContentsMargins(15, 15, 15, 15);

    // A stretch on either side keeps the fixed-size button centred at every window width.
    auto* row = new QHBoxLayout;
    row->addStretch();
    _mic_button = new ConcentricCircleButton(this);
    _mic_button->setObjectName(QStringLiteral("MicButton"));
    _mic_button->setFixedSize(80, 80);
    _mic_button->setIconSize(QSize(40, 40));
    _mic_button->setToolTip(QStringLiteral("Start Recording"));
    // Until the core services run.
    _mic_button->setEnabled(false);
    row->addWidget(_mic_button);
    row->addStretch();
    layout->addLayout(row);

    auto* help = new QLabel(QStringLiteral("Click the mic to start/stop transcription"), this);
    help->setObjectName(QStringLiteral("MicHelpText"));
    help->setAlignment(Qt::AlignCenter);
    layout->addWidget(help);

    auto* wake_word = new QLabel(this);
    wake_word->setObjectName(QStringLiteral("WakeWordInstructionLabel"));
    wake_word->setTextFormat(Qt::RichText);
    wake_word->setText(QStringLiteral(
        "<i>Say \"Zelo\" after clicking on the mic button to activate command input.</i>"));
    wake_word->setAlignment(Qt::AlignCenter);
    layout->addWidget(wake_word);

    auto* retry_row = new QHBoxLayout;
    retry_row->addStretch();
    _retry_button = new QPushButton(QStringLiteral("Retry"), this);
    _retry_button->setObjectName(QStringLiteral("RetryButton"));
    _retry_button->setToolTip(QStringLiteral("Send the last dictation again, without speaking"));
    _retry_button->hide();
    // Signal to signal: whoever owns the view decides what a retry does.
    connect(_retry_button, &QPushButton::clicked, this, &RecordingView::retry_requested);
    retry_row->addWidget(_retry_button);
    retry_row->addStretch();
    layout->addLayout(retry_row);

    _llm_display_area = new QTextEdit(this);
    _llm_display_area->setObjectName(QStringLiteral("LlmDisplayArea"));
    _llm_display_area->setReadOnly(true);
    _llm_display_area->setPlaceholderText(QStringLiteral("LLM suggestions will appear here..."));
    _llm_display_area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout->addWidget(_llm_display_area);
}

// The property is set before repolish(), because the style rules are matched against the value it
// has at that moment.
void RecordingView::show_mic_state(bool is_on, const QString& tooltip) {
    _mic_button->setToolTip(tooltip);
    if (is_on) {
        _mic_button->setIcon(mic_icon("mic-on.svg"));
        _mic_button->setProperty("activeState", QStringLiteral("on"));
        // With the ring off, recording starts without a pulse; set_activation_ring() starts it
        // later if activation follows.
        if (is_activation_ring_on()) _mic_button->start_fade_animation();
    } else {
        _mic_button->setIcon(mic_icon("mic-off.svg"));
        _mic_button->setProperty("activeState", QStringLiteral("off"));
        _mic_button->stop_fade_animation();
    }
    // The style sheet's activeState rules apply only once the style is applied again.
    repolish(_mic_button);
}

// A property that was never set reads as empty text, which counts as off.
bool RecordingView::is_activation_ring_on() const {
    return _mic_button->property("activationRing").toString() == QLatin1String("true");
}

void RecordingView::set_activation_ring(bool activated) {
    // Repeated reports of the same state stop here, so a running animation is not started anew.
    if (is_activation_ring_on() == activated) return;
    _mic_button->setProperty("activationRing",
                             activated ? QStringLiteral("true") : QStringLiteral("false"));
    // Activation while recording is off only stores the property; the pulse then waits for
    // show_mic_state().
    if (activated && _mic_button->property("activeState").toString() == QLatin1String("on")) {
        _mic_button->start_fade_animation();
    } else if (!activated) {
        _mic_button->stop_fade_animation();
    }
    _mic_button->update();
}

void RecordingView::set_retry_available(bool available) {
    _retry_button->setVisible(available);
}

// Plain text on purpose: markup inside an answer appears as typed characters and is not rendered.
void RecordingView::show_display_text(const QString& text) {
    _llm_display_area->setPlainText(text);
}

}  // namespace velmora::gui
