#pragma once

// The text bubble beside the floating circle.

#include <QFont>
#include <QFontMetrics>
#include <QPoint>
#include <QString>
#include <QWidget>
#include <optional>

class FloatingCircleWidget;
class QPushButton;

namespace velmora::gui {

// Shows the latest display text next to the floating circle while the main window is hidden. It
// is 300 pixels wide, grows with its text, sits on the side of the circle that faces the screen's
// interior, can be dragged, and closes through a strip with a cross along its right side. It
// never takes the keyboard focus: the application that receives the dictated text keeps it.
class CollapsedDisplayWidget : public QWidget {
    Q_OBJECT

  public:
    static constexpr int MAX_WORDS = 100;
    static constexpr int FIXED_WIDTH = 300;
    static constexpr int PADDING = 10;
    static constexpr int BORDER_RADIUS = 8;
    static constexpr int CLOSE_AREA_WIDTH = 25;
    static constexpr int MIN_HEIGHT = 70;
    // Gap between the circle and the bubble.
    static constexpr int CIRCLE_GAP = 5;

    explicit CollapsedDisplayWidget(QWidget* parent = nullptr);

    // Texts longer than MAX_WORDS words become their first MAX_WORDS words joined by single
    // spaces with "..." glued to the last; shorter ones stay exactly as they are.
    static QString _truncate_text(const QString& text);

    const QString& displayed_text() const { return _displayed_text; }
    bool is_hovering_close_area() const { return _is_hovering_close_area; }

    // Stores the (truncated) text and repaints; neither resizes, moves nor shows the bubble.
    void update_content(const QString& text);
    // Sizes the bubble to its text, places it beside `circle_widget` on the side facing the
    // primary screen's interior, and shows it without activating it. Hides it when the circle is
    // absent or hidden.
    void show_alongside_circle(const QWidget* circle_widget);
    // A Retry button under the text while the core offers to repeat a failed dictation; the
    // bubble's height follows at its next placement.
    void set_retry_available(bool available);
    bool is_retry_available() const { return _retry_available; }
    QPushButton* retry_button() const { return _retry_button; }

  signals:
    // The user clicked the close strip; the bubble hides itself right after.
    void closed_by_user();
    void retry_requested();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    bool _in_close_area(double x) const { return x > width() - CLOSE_AREA_WIDTH; }
    void _refuse_focus_natively();

    std::optional<QPoint> drag_position;
    bool _is_hovering_close_area = false;
    QString _displayed_text = QStringLiteral("...");
    QFont _font;
    QFontMetrics _font_metrics;
    QPushButton* _retry_button = nullptr;
    bool _retry_available = false;
};

}  // namespace velmora::gui
