#pragma once

// The recording view (`MicView`): the round microphone button, two lines of help and the area
// that shows the display text of each assistant answer.

#include <QString>
#include <QWidget>

class QPushButton;
class QTextEdit;

namespace velmora::gui {

class ConcentricCircleButton;

class RecordingView : public QWidget {
    Q_OBJECT

  public:
    explicit RecordingView(QWidget* parent = nullptr);

    // Recording on or off on the button: its tooltip, icon and `activeState`; the activation
    // ring pulses only while recording is on.
    void show_mic_state(bool is_on, const QString& tooltip);
    // The transcription service's activation as the button's `activationRing`: the pulse runs
    // while it is on and recording is on.
    void set_activation_ring(bool activated);
    bool is_activation_ring_on() const;
    // Replaces the whole display area with `text`, as plain text.
    void show_display_text(const QString& text);
    // The Retry button, shown while the core offers to repeat a failed dictation.
    void set_retry_available(bool available);

    QPushButton* retry_button() const { return _retry_button; }

    ConcentricCircleButton* mic_button() const { return _mic_button; }
    QTextEdit* llm_display_area() const { return _llm_display_area; }

  signals:
    void retry_requested();

  private:
    ConcentricCircleButton* _mic_button = nullptr;
    QPushButton* _retry_button = nullptr;
    QTextEdit* _llm_display_area = nullptr;
};

}  // namespace velmora::gui
