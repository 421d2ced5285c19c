#include <QProcess>
#include <QPushButton>
#include <QtTest>

#include "gui/collapsed_display.h"
#include "gui/floating_circle.h"
#include "gui_test_support.h"
#include "platform/windows.h"
#include "x11_focus_target.h"

using namespace gui_test;
using velmora::gui::CollapsedDisplayWidget;
using velmora::platform::FocusRefusalStatus;

// Under a real X server (no window manager), another process holds the keyboard focus in a text
// field, as the application receiving dictated text does. Showing, refilling and clicking the
// bubble must leave that focus where it is.
class BubbleFocusTest : public QObject, X11FocusTarget {
    Q_OBJECT

    void expect_focus_with_target() {
        QCOMPARE(focused_window(), target_window);
        QCOMPARE(ask_target("status"), QByteArray("active=1 focus=1"));
    }

    void click_at(QPoint global) {
        QProcess xdotool;
        xdotool.start("xdotool", {"mousemove", QString::number(global.x()),
                                  QString::number(global.y()), "click", "1"});
        QVERIFY(xdotool.waitForFinished(5000));
        QCOMPARE(xdotool.exitCode(), 0);
    }

  private slots:
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QString why;
        QVERIFY2(start(&why), qPrintable(why));
        QTRY_COMPARE_WITH_TIMEOUT(focused_window(), target_window, 5000);
    }

    void cleanupTestCase() { stop(); }

    void showing_the_bubble_keeps_the_focus_elsewhere() {
        FloatingCircleWidget circle;
        circle.move(1220, 200);
        circle.show();
        QVERIFY(QTest::qWaitForWindowExposed(&circle));
        give_focus_to_target();  // whatever showing the circle did

        CollapsedDisplayWidget bubble;
        bubble.update_content(QStringLiteral("The first answer, shown beside the circle."));
        bubble.show_alongside_circle(&circle);
        QVERIFY(QTest::qWaitForWindowExposed(&bubble));
        settle();
        expect_focus_with_target();
        save_screenshot(bubble.grab().toImage(), "bubble_under_x11");

        // What a window manager reads before it gives a mapped window the focus.
        XWMHints* hints = XGetWMHints(display, static_cast<Window>(bubble.winId()));
        QVERIFY(hints != nullptr);
        const bool refuses_input = (hints->flags & InputHint) != 0 && hints->input == False;
        XFree(hints);
        QVERIFY(refuses_input);

        // The next display text: refilled and placed again while shown.
        bubble.update_content(
            QStringLiteral("A second, longer answer that wraps over more "
                           "than one line inside the bubble's text column."));
        bubble.show_alongside_circle(&circle);
        settle();
        expect_focus_with_target();

        // Hidden by the main window, then shown again for a later text.
        bubble.hide();
        settle();
        bubble.show_alongside_circle(&circle);
        QVERIFY(QTest::qWaitForWindowExposed(&bubble));
        settle();
        expect_focus_with_target();
    }

    void clicking_the_bubble_keeps_the_focus_elsewhere() {
        FloatingCircleWidget circle;
        circle.move(1220, 400);
        circle.show();
        QVERIFY(QTest::qWaitForWindowExposed(&circle));
        CollapsedDisplayWidget bubble;
        bubble.show_alongside_circle(&circle);
        QVERIFY(QTest::qWaitForWindowExposed(&bubble));
        give_focus_to_target();

        click_at(bubble.mapToGlobal(QPoint(100, 30)));  // the text area: a drag that goes nowhere
        settle();
        QVERIFY(bubble.isVisible());
        expect_focus_with_target();

        QSignalSpy closed(&bubble, &CollapsedDisplayWidget::closed_by_user);
        click_at(bubble.mapToGlobal(QPoint(290, 30)));  // the close strip
        QTRY_COMPARE(closed.count(), 1);
        settle();
        QVERIFY(!bubble.isVisible());
        expect_focus_with_target();
    }

    // The Retry button under the text asks for the Retry and leaves the focus where it is.
    void clicking_retry_keeps_the_focus_elsewhere() {
        FloatingCircleWidget circle;
        circle.move(1220, 600);
        circle.show();
        QVERIFY(QTest::qWaitForWindowExposed(&circle));
        CollapsedDisplayWidget bubble;
        bubble.update_content(QStringLiteral("The dictation failed."));
        bubble.set_retry_available(true);
        bubble.show_alongside_circle(&circle);
        QVERIFY(QTest::qWaitForWindowExposed(&bubble));
        give_focus_to_target();
        QSignalSpy retry(&bubble, &CollapsedDisplayWidget::retry_requested);
        QSignalSpy closed(&bubble, &CollapsedDisplayWidget::closed_by_user);
        auto* button = bubble.retry_button();
        QVERIFY(button->isVisible());
        click_at(button->mapToGlobal(button->rect().center()));
        QTRY_COMPARE(retry.count(), 1);
        settle();
        QCOMPARE(closed.count(), 0);
        QVERIFY(bubble.isVisible());
        expect_focus_with_target();
        save_screenshot(bubble.grab().toImage(), "bubble_with_retry_under_x11");
    }

    // The system's seam on a real X server, on windows other than the bubble: it changes the
    // hint of a window that takes the focus and keeps its other hints, and it tells a window
    // that is not there apart from one it could mark.
    void system_seam_on_an_x_server() {
        QWidget ordinary(nullptr, Qt::FramelessWindowHint);
        ordinary.setGeometry(600, 500, 200, 50);
        ordinary.show();
        QVERIFY(QTest::qWaitForWindowExposed(&ordinary));
        const auto window = static_cast<Window>(ordinary.winId());
        XSync(display, False);
        XWMHints* before = XGetWMHints(display, window);
        QVERIFY(before != nullptr);
        const long flags_before = before->flags;
        const bool took_input = (before->flags & InputHint) == 0 || before->input != False;
        XFree(before);
        QVERIFY(took_input);  // otherwise the call below would have nothing to show

        const auto applied = velmora::platform::refuse_window_focus(ordinary.winId());
        QCOMPARE(applied.status, FocusRefusalStatus::applied);
        QVERIFY(applied.error.empty());
        XSync(display, False);
        XWMHints* after = XGetWMHints(display, window);
        QVERIFY(after != nullptr);
        QCOMPARE(after->flags, flags_before | InputHint);
        QCOMPARE(after->input, False);
        XFree(after);

        // A window that existed and is gone: made and destroyed on our own connection.
        const Window gone =
            XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
        XDestroyWindow(display, gone);
        XSync(display, False);
        const auto failed = velmora::platform::refuse_window_focus(gone);
        QCOMPARE(failed.status, FocusRefusalStatus::failed);
        QVERIFY2(failed.error.find("no window") != std::string::npos, failed.error.c_str());

        QCOMPARE(velmora::platform::refuse_window_focus(0).status,
                 FocusRefusalStatus::no_native_window);
    }

    // The checks above could pass if nothing ever moved the focus. Without a window manager a
    // window merely shown does not take it, but a click on an ordinary window does: the same
    // click on a window like the bubble without its no-focus settings steals the focus.
    void clicking_an_ordinary_window_takes_the_focus() {
        QWidget ordinary(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        ordinary.setGeometry(600, 300, 300, 70);
        ordinary.show();
        QVERIFY(QTest::qWaitForWindowExposed(&ordinary));
        give_focus_to_target();
        click_at(ordinary.mapToGlobal(QPoint(100, 30)));
        QTRY_COMPARE_WITH_TIMEOUT(focused_window(), static_cast<Window>(ordinary.winId()), 5000);
        ordinary.hide();
        give_focus_to_target();
    }
};

QTEST_MAIN(BubbleFocusTest)
#include "test_bubble_focus.moc"
