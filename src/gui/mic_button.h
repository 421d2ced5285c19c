#pragma once

// The round microphone button of the recording view.

#include <QPushButton>

class QPropertyAnimation;

namespace velmora::gui {

// A push button whose look comes from the style sheet (object name `MicButton`, dynamic property
// `activeState` "on"/"off"), except while recording is on and the transcription service has
// switched command input on (`activationRing` "true"): then it paints itself as a pulsing blue
// disc around a green one with the microphone icon in the middle.
class ConcentricCircleButton : public QPushButton {
    Q_OBJECT
    // The opacity of the outer disc, animated by the pulse. Writes are clamped into 0..255.
    Q_PROPERTY(int _blue_alpha_prop READ blue_alpha WRITE set_blue_alpha)

  public:
    explicit ConcentricCircleButton(QWidget* parent = nullptr);
    explicit ConcentricCircleButton(const QString& text, QWidget* parent = nullptr);

    int blue_alpha() const { return _blue_alpha; }
    void set_blue_alpha(int alpha);

    bool is_fade_animation_running() const;
    // The pulse itself, for whoever needs to observe or step it (tests).
    QPropertyAnimation* fade_animation() const { return _animation; }

  public slots:
    // Starts the pulse unless it already runs.
    void start_fade_animation();
    // Stops a running pulse and makes the outer disc opaque again; does nothing otherwise.
    void stop_fade_animation();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    bool _paints_activation_ring() const;
    void _paint_activation_ring();

    int _blue_alpha = 255;
    QPropertyAnimation* _animation = nullptr;
};

}  // namespace velmora::gui
