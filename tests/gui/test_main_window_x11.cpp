#include <QFontDatabase>
#include <QGuiApplication>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include "config/resources.h"
#include "gui/collapsed_display.h"
#include "gui/floating_circle.h"
#include "gui/main_window.h"
#include "gui/style_sheet.h"
#include "gui_test_support.h"
#include "x11_focus_target.h"

using namespace gui_test;
using velmora::gui::MainWindow;

// The main window on a real X server (no window manager): what its flags tell the window system,
// and where the keyboard focus goes when it collapses into the circle.
class MainWindowX11Test : public QObject, X11FocusTarget {
    Q_OBJECT

    // Whether the server shows the window that `w` names to the platform layer: the flag change
    // replaces and unmaps the native window, and the toggle must map the new one.
    bool mapped(MainWindow& w) {
        XSync(display, False);
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, static_cast<Window>(w._native_handle()), &attributes) ==
            0) {
            return false;
        }
        return attributes.map_state == IsViewable;
    }

  private slots:
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        for (const char* file : {"Inter-Regular.ttf", "Inter-Bold.ttf"}) {
            QFontDatabase::addApplicationFont(
                QString::fromStdString(velmora::config::resource_path(file, "fonts").string()));
        }
        qApp->setStyleSheet(QString::fromUtf8(velmora::gui::dark_stylesheet));
        QString why;
        QVERIFY2(start(&why), qPrintable(why));
    }

    void cleanupTestCase() { stop(); }

    // Without a window manager nobody records "above" on the server, so this checks what the
    // toggle itself owes: the window is shown again where it was, after each flag change.
    void always_on_top_shows_the_window_again_in_place() {
        MainWindow w;
        const QRect home(300, 120, 600, 450);
        w.setGeometry(home);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTRY_VERIFY(mapped(w));

        for (const bool on : {true, false}) {
            w.always_on_top_button()->click();
            QCOMPARE(w.is_always_on_top(), on);
            QCOMPARE(w.windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint), on);
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            QTRY_VERIFY(mapped(w));
            QTRY_COMPARE(w.geometry(), home);
            if (on) {
                settle();
                save_screenshot(render(&w), "main_window_always_on_top");
            }
        }
    }

    void collapsing_leaves_the_focus_with_the_other_application() {
        MainWindow w;
        const QRect home(200, 150, 600, 450);
        w.setGeometry(home);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        give_focus_to_target();

        QSignalSpy rested(w.floating_circle(), &FloatingCircleWidget::animation_finished_signal);
        w.collapse_button()->click();
        QVERIFY(QTest::qWaitForWindowExposed(w.floating_circle()));
        QVERIFY(rested.wait(3000));
        settle();
        QCOMPARE(focused_window(), target_window);
        QCOMPARE(ask_target("status"), QByteArray("active=1 focus=1"));
        QCOMPARE(w.floating_circle()->y(), home.top() + 10);
        save_screenshot(w.floating_circle()->grab().toImage(), "main_window_collapsed_circle");

        // Back from the circle: where it was, and (asked for by the click) active again.
        emit w.floating_circle()->clicked_signal();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(!w.floating_circle()->isVisible());
        QTRY_COMPARE(w.geometry(), home);
    }
};

QTEST_MAIN(MainWindowX11Test)
#include "test_main_window_x11.moc"
