#pragma once

// The always-on-top circle that stands in for the main window while that is hidden.

#include <QColor>
#include <QPoint>
#include <QPointer>
#include <QWidget>
#include <optional>

class QPropertyAnimation;

// Outside the project's namespace on purpose: the style sheet selects this widget by its class
// name, and Qt's style sheets see a namespaced class as "velmora--gui--FloatingCircleWidget".
//
// The upper half shows the recording state (green on, red off) and asks for a recording toggle
// when clicked; the lower half (blue) asks for the main window back. The circle can be dragged and
// glides to the nearer left or right edge of the primary screen when let go. While recording is
// on and command input is active its outline pulses and a red dot sits on its upper right.
class FloatingCircleWidget : public QWidget {
    Q_OBJECT
    // The opacity of the outline while pulsing, animated by the pulse. Writes are clamped into
    // 0..255 and repaint.
    Q_PROPERTY(int _border_alpha_prop READ border_alpha WRITE set_border_alpha)

  public:
    static constexpr int SIZE = 60;
    static constexpr int SNAP_DURATION_MS = 300;

    explicit FloatingCircleWidget(QWidget* parent = nullptr);

    // The x position at which a circle of `width` whose left side is at `x` comes to rest:
    // the left edge of `available` when its centre is nearer to that edge, otherwise (a tie
    // included) flush with the right edge. `available` is a screen's available geometry.
    static int snap_target_x(const QRect& available, int x, int width);

    int border_alpha() const { return _border_alpha; }
    void set_border_alpha(int alpha);
    QPropertyAnimation* border_animation() const { return _border_animation; }
    bool is_border_animation_running() const;
    // Recording on and command input active: the outline pulses and the dot shows.
    bool is_pulsing() const { return _mic_on && _is_activated; }

    // The end-of-drag glide, started without a drag: used when the main window collapses into
    // the circle. Goes through the release handling exactly as a real drag's end does.
    void force_snap();

    // Whether command input is active, as update_activation_status last said.
    bool is_activated() const { return _is_activated; }
    // The press and drag state between a press and its release; all empty or false otherwise.
    const std::optional<QPoint>& drag_position() const { return _drag_position; }
    const std::optional<QPoint>& press_pos() const { return _press_pos; }
    bool is_dragging() const { return _is_dragging; }
    // The running glide to the screen edge; null when none runs.
    QPropertyAnimation* snap_animation() const;

    // Replaces the fills of the two halves and of the activation dot (the outline keeps its
    // colour), so that a test can see the outline alone.
    void set_fill_colors_for_testing(const QColor& mic_on, const QColor& mic_off,
                                     const QColor& bottom_half);

  public slots:
    void update_mic_status(bool is_on);
    void update_activation_status(bool activated);
    void start_border_animation();
    void stop_border_animation();

  signals:
    // A click (no drag) pressed in the lower half.
    void clicked_signal();
    // A click (no drag) pressed in the upper half, its middle row included.
    void mic_toggle_requested_signal();
    // The glide to the screen edge has ended; `position` is where the circle now stands.
    void animation_finished_signal(QPoint position);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void _update_animation_state();
    void _snap_to_edge();
    void _make_sticky_once();

    bool _mic_on = false;
    bool _is_activated = false;
    std::optional<QPoint> _drag_position;  // grab point minus the circle's top-left (global)
    std::optional<QPoint> _press_pos;      // press position in the circle's own coordinates
    bool _is_dragging = false;
    QColor _color_mic_on{0x2e, 0xcc, 0x71};
    QColor _color_mic_off{0xe7, 0x4c, 0x3c};  // also the activation dot
    QColor _color_bottom_half{0x34, 0x98, 0xdb};
    QColor _color_border_default{0xf0, 0xf0, 0xf0};
    QPointer<QPropertyAnimation> _snap_animation;
    int _border_alpha = 255;
    QPropertyAnimation* _border_animation = nullptr;
    bool _sticky_attempted = false;
};

namespace velmora::gui {
using ::FloatingCircleWidget;
}  // namespace velmora::gui
