#pragma once

// Helpers shared by the widget tests: synthetic mouse events at global positions, rendering a
// widget into an image whose pixels can be read, and the screenshots kept in the build tree.

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QString>
#include <QWidget>
#include <cstdlib>

namespace gui_test {

// Delivers one mouse event whose pointer stands at `global` (screen coordinates), the way the
// window system would: the local position is derived from where the widget is at that moment.
inline void mouse(QWidget* widget, QEvent::Type type, QPoint global,
                  Qt::MouseButton button = Qt::LeftButton,
                  Qt::MouseButtons buttons = Qt::LeftButton) {
    const QPointF local = widget->mapFromGlobal(QPointF(global));
    QMouseEvent event(type, local, QPointF(global), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

inline void press(QWidget* w, QPoint global) {
    mouse(w, QEvent::MouseButtonPress, global, Qt::LeftButton, Qt::LeftButton);
}
inline void drag_to(QWidget* w, QPoint global) {
    mouse(w, QEvent::MouseMove, global, Qt::NoButton, Qt::LeftButton);
}
inline void hover_to(QWidget* w, QPoint global) {
    mouse(w, QEvent::MouseMove, global, Qt::NoButton, Qt::NoButton);
}
inline void release(QWidget* w, QPoint global) {
    mouse(w, QEvent::MouseButtonRelease, global, Qt::LeftButton, Qt::NoButton);
}

// The widget painted on a fully transparent canvas: what it paints, and nothing else.
inline QImage render(QWidget* widget) {
    QImage image(widget->size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Colours equal within `tolerance` per channel (antialiasing and premultiplication round).
inline bool near(QColor a, QColor b, int tolerance = 2) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance &&
           std::abs(a.alpha() - b.alpha()) <= tolerance;
}

inline QString describe(QColor c) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alpha());
}

// Saves `image` as <build>/screenshots/<name>.png over a desktop-like backdrop, so that
// translucent widgets are seen as the user sees them.
inline void save_screenshot(const QImage& image, const QString& name,
                            QColor backdrop = QColor(0x5a, 0x62, 0x70)) {
    QDir().mkpath(QStringLiteral(VELMORA_SCREENSHOT_DIR));
    QImage shot(image.size(), QImage::Format_ARGB32);
    shot.fill(backdrop);
    {
        QPainter painter(&shot);
        painter.drawImage(0, 0, image);
    }
    shot.save(QStringLiteral(VELMORA_SCREENSHOT_DIR "/%1.png").arg(name));
}

}  // namespace gui_test

#define QCOMPARE_COLOR(actual, expected, tolerance)             \
    QVERIFY2(gui_test::near((actual), (expected), (tolerance)), \
             qPrintable(QStringLiteral("got %1, expected %2")   \
                            .arg(gui_test::describe(actual), gui_test::describe(expected))))
