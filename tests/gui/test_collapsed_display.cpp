/*
 * Drives the bubble through its public calls and synthetic mouse events, then compares its text,
 * geometry, visibility and painted pixels with fixed numbers. The usual path is to show a circle,
 * pass text to update_content and call show_alongside_circle, which sizes, places and shows the
 * bubble; new text alone changes neither size nor position. Each test builds its own widgets, and
 * the installed window system, which outlives a test, is put back by a scope guard.
 */
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>
#include <cstdint>
#include <vector>

#include "gui/collapsed_display.h"
#include "gui/floating_circle.h"
#include "gui_test_support.h"
#include "platform/fake/fake_window_system.h"
#include "platform/windows.h"
#include "support/log_capture.h"

using namespace gui_test;
using velmora::gui::CollapsedDisplayWidget;
using velmora::platform::FocusRefusalStatus;

Q_DECLARE_METATYPE(FocusRefusalStatus)

namespace {

// A count of 3 gives "w1 w2 w3", with no separator at the end, and 0 gives an empty string. The
// numbers make a cut visible: text shortened to 100 words must end in "w100...".
QString numbered_words(int count, const QString& separator = QStringLiteral(" ")) {
    QStringList words;
    for (int i = 1; i <= count; ++i) words << QStringLiteral("w%1").arg(i);
    return words.join(separator);
}

// One word on each line, so the line count is also the word count: 100 lines are still within the
// bubble's word limit and keep their breaks.
QString lines(int count) {
    return numbered_words(count, QStringLiteral("\n"));
}

}  // namespace

// Runs on two synthetic screens (two_screens.json): the primary one 801 x 600 at the origin, a
// secondary one to its right.
class CollapsedDisplayTest : public QObject {
    Q_OBJECT

  private slots:
    // Runs before the other tests, which QtTest skips if it fails. The clamping numbers rest on
    // this width: QRect::right() is 800, so a bubble 300 wide is held at x = 500 or less.
    void initTestCase() {
        QCOMPARE(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 801, 600));
    }

    // The limit counts words between runs of white space, not characters. Up to 100 words the text
    // passes through untouched, spacing included; above that it is rebuilt from the first 100
    // words with single spaces and "..." directly after the last.
    void truncation_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("101 words: first 100 and a glued ellipsis")
            << numbered_words(101) << numbered_words(100) + "...";
        QTest::newRow("exactly 100 words with line breaks stays as it is")
            << lines(100) << lines(100);
        QTest::newRow("100 words with odd spacing stays as it is")
            << "  " + numbered_words(100, " \t ") + "\n\n"
            << "  " + numbered_words(100, " \t ") + "\n\n";
        QTest::newRow("101 words with mixed white space are joined by single spaces")
            << "\n  " + numbered_words(101, "\t\n  ") + "  \n"
            << numbered_words(100) + "...";
        QTest::newRow("many more words") << numbered_words(500) << numbered_words(100) + "...";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("short") << "Hello,  world!\n"
                               << "Hello,  world!\n";
    }
    void truncation() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        CollapsedDisplayWidget bubble;
        // A new bubble holds a placeholder. Checking it first gives the empty row its meaning: the
        // placeholder has to give way to an empty text.
        QCOMPARE(bubble.displayed_text(), QStringLiteral("..."));
        bubble.update_content(text);
        QCOMPARE(bubble.displayed_text(), shown);
    }

    void window_never_asks_for_focus() {
        CollapsedDisplayWidget bubble;
        QCOMPARE(bubble.objectName(), QStringLiteral("CollapsedDisplayWidget"));
        // Each setting covers a different route to the focus: NoFocus for the widget itself,
        // WA_ShowWithoutActivating for show(), WindowDoesNotAcceptFocus for the window system.
        QCOMPARE(bubble.focusPolicy(), Qt::NoFocus);
        QVERIFY(bubble.testAttribute(Qt::WA_ShowWithoutActivating));
        QVERIFY(bubble.windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
        QVERIFY(bubble.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(bubble.windowFlags().testFlag(Qt::FramelessWindowHint));
        QCOMPARE(bubble.width(), 300);
    }

    // Qt's flags are one half of the no-focus promise; the window system's own hint is the other,
    // asked for each time the bubble is shown. Whatever the window system answers, the bubble
    // shows and is placed as always; only a real failure is worth a warning.
    void native_focus_refusal_data() {
        QTest::addColumn<FocusRefusalStatus>("answer");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("warning");
        QTest::newRow("hint set") << FocusRefusalStatus::applied << ""
                                  << "";
        QTest::newRow("no X11 display (Wayland): nothing to set, nothing to report")
            << FocusRefusalStatus::unavailable << ""
            << "";
        QTest::newRow("window manager did not accept the request")
            << FocusRefusalStatus::failed << "the window manager did not accept the request"
            << "Could not mark the bubble as never taking the focus: the window manager did not "
               "accept the request";
        QTest::newRow("no native window")
            << FocusRefusalStatus::no_native_window << ""
            << "Could not mark the bubble as never taking the focus: it has no native window.";
    }
    void native_focus_refusal() {
        QFETCH(FocusRefusalStatus, answer);
        QFETCH(QString, reason);
        QFETCH(QString, warning);
        // Declared before the guard and the widgets, so it is destroyed after them: the widgets go
        // first, then the guard uninstalls the fake, then the fake itself goes.
        velmora::platform::FakeWindowSystem windows;
        windows.focus_answer = {answer, reason.toStdString()};
        velmora::platform::set_window_system(&windows);
        const auto restore = qScopeGuard([] { velmora::platform::set_window_system(nullptr); });
        const LogCapture log;

        FloatingCircleWidget circle;
        circle.move(0, 250);
        circle.show();
        CollapsedDisplayWidget bubble;
        bubble.update_content(QStringLiteral("One short line."));
        QVERIFY(windows.focus_refusals.empty());  // neither building nor filling asks

        bubble.show_alongside_circle(&circle);
        QVERIFY(bubble.isVisible());
        QCOMPARE(bubble.pos(), QPoint(64, 244));
        QVERIFY(bubble.windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
        // Read after the show, since winId() would create a native window if there were none. The
        // circle was shown while the list was still empty, so the single entry belongs to the
        // bubble.
        const auto own_window = static_cast<std::uintptr_t>(bubble.winId());
        QCOMPARE(windows.focus_refusals, std::vector<std::uintptr_t>{own_window});

        // Hidden by the main window, then shown for the next text: asked again, also after a
        // failure, since the next answer may differ.
        bubble.hide();
        bubble.show_alongside_circle(&circle);
        QVERIFY(bubble.isVisible());
        QCOMPARE(windows.focus_refusals, (std::vector<std::uintptr_t>{own_window, own_window}));

        // One warning for each of the two shows; the quiet answers leave none.
        const std::size_t warnings = warning.isEmpty() ? 0 : 2;
        QCOMPARE(log.count("CollapsedDisplayWidget - WARNING"), warnings);
        if (warnings > 0) {
            QVERIFY2(log.has_message(warning.toStdString()), log.text().c_str());
        }
    }

    // The system's own seam on a platform without X11 (the offscreen one these tests run on,
    // as under Wayland): there is no hint to set, and it says so rather than failing.
    void system_seam_without_an_x11_display() {
        // The expected answer holds for this platform plugin, so the plugin is checked first.
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
        CollapsedDisplayWidget bubble;
        bubble.show();
        const auto result = velmora::platform::refuse_window_focus(bubble.winId());
        QCOMPARE(result.status, FocusRefusalStatus::unavailable);
        QVERIFY(bubble.isVisible());
    }

    // Where the bubble goes for a one-line text (height 70) beside a circle at `circle_pos`.
    void placement_beside_circle_data() {
        // The x values fit a circle 60 pixels wide. Placed to the right, the bubble starts 5 past
        // the circle's QRect::right(): 0 + 59 + 5 = 64. Placed to the left, it starts at circle x
        // - 5 - 300, so 741 gives 436 and 400 gives 95.
        QTest::addColumn<QPoint>("circle_pos");
        QTest::addColumn<QPoint>("expected");
        // Circle centre y = top + 29 (QRect::center), so y = top + 29 - 35.
        QTest::newRow("circle at the left edge: to its right, 5 apart")
            << QPoint(0, 250) << QPoint(64, 244);
        // The boundary is inclusive: at x = 30, half of 60, the right side still wins, giving 30 +
        // 59 + 5 = 94.
        QTest::newRow("half a circle in still counts as the left edge")
            << QPoint(30, 250) << QPoint(94, 244);
        QTest::newRow("one pixel further: to its left, clamped to the screen")
            << QPoint(31, 250) << QPoint(0, 244);
        QTest::newRow("circle at the right edge: to its left, 5 apart")
            << QPoint(741, 250) << QPoint(436, 244);
        QTest::newRow("middle of the screen: to the left") << QPoint(400, 300) << QPoint(95, 294);
        QTest::newRow("near the top: clamped to the top") << QPoint(741, 0) << QPoint(436, 0);
        // 560 + 29 - 35 = 554 would run off the screen. The limit is QRect::bottom() minus the
        // height, 599 - 70 = 529, one less than a flush fit.
        QTest::newRow("near the bottom: clamped to the bottom")
            << QPoint(741, 560) << QPoint(436, 529);
        // 1200 - 305 = 895 lies on the secondary screen; the limit on the primary is 800 - 300 =
        // 500.
        QTest::newRow("circle on the secondary screen: clamped into the primary")
            << QPoint(1200, 250) << QPoint(500, 244);
    }
    void placement_beside_circle() {
        QFETCH(QPoint, circle_pos);
        QFETCH(QPoint, expected);
        FloatingCircleWidget circle;
        circle.move(circle_pos);
        circle.show();
        CollapsedDisplayWidget bubble;
        bubble.update_content(QStringLiteral("One short line."));
        bubble.show_alongside_circle(&circle);
        QVERIFY(bubble.isVisible());
        QCOMPARE(bubble.height(), 70);  // the minimum for a single line
        QCOMPARE(bubble.pos(), expected);
    }

    void taller_than_the_screen_stays_at_the_top() {
        FloatingCircleWidget circle;
        circle.move(741, 300);
        circle.show();
        CollapsedDisplayWidget bubble;
        bubble.update_content(lines(100));
        bubble.show_alongside_circle(&circle);
        QVERIFY(bubble.height() > 600);
        // Above the screen's height the two limits contradict each other: a bubble 700 high would
        // have a lower limit of 599 - 700 = -101. The top limit wins, so the start of the text
        // stays on the screen.
        QCOMPARE(bubble.pos(), QPoint(436, 0));
    }

    void height_grows_with_the_wrapped_text() {
        FloatingCircleWidget circle;
        circle.move(0, 0);
        circle.show();
        CollapsedDisplayWidget bubble;
        // Both calls are needed, as the height changes in show_alongside_circle. The bubble is
        // reused, so the last check also shows that it shrinks again.
        auto height_for = [&](const QString& text) {
            bubble.update_content(text);
            bubble.show_alongside_circle(&circle);
            return bubble.height();
        };
        const int line = QFontMetrics(QFont("Inter", 10)).lineSpacing();
        QCOMPARE(height_for(lines(2)), 70);
        const int ten = height_for(lines(10));
        const int twenty = height_for(lines(20));
        QVERIFY(ten > 70);
        // Comparing two heights cancels the padding and leaves ten line spacings. The 2 pixels
        // allow for rounding.
        QVERIFY2(std::abs((twenty - ten) - 10 * line) <= 2,
                 qPrintable(QStringLiteral("%1 %2 %3").arg(ten).arg(twenty).arg(line)));
        // A long paragraph wraps inside 255 pixels: taller than one line.
        QVERIFY(height_for(numbered_words(60)) > 70);
        QCOMPARE(height_for(QStringLiteral("x")), 70);
    }

    void hidden_circle_hides_the_bubble() {
        FloatingCircleWidget circle;
        CollapsedDisplayWidget bubble;
        // Shown first, so that being hidden afterwards is an effect of the call and not the
        // starting state.
        bubble.show();
        bubble.show_alongside_circle(&circle);  // never shown
        QVERIFY(!bubble.isVisible());
        bubble.show();
        bubble.show_alongside_circle(nullptr);
        QVERIFY(!bubble.isVisible());
    }

    void update_content_neither_resizes_moves_nor_shows() {
        CollapsedDisplayWidget bubble;
        bubble.move(123, 45);
        const QSize before = bubble.size();
        bubble.update_content(lines(40));
        QCOMPARE(bubble.pos(), QPoint(123, 45));
        QCOMPARE(bubble.size(), before);
        QVERIFY(!bubble.isVisible());
    }

    void close_strip_data() {
        QTest::addColumn<int>("x");
        QTest::addColumn<bool>("closes");
        // The strip is the last 24 of the 300 columns, 276 to 299, so 275 and 276 are the two
        // sides of its border.
        QTest::newRow("strip's first column (x = 276)") << 276 << true;
        QTest::newRow("right edge") << 299 << true;
        QTest::newRow("just left of the strip (x = 275)") << 275 << false;
        QTest::newRow("text area") << 100 << false;
    }
    void close_strip() {
        QFETCH(int, x);
        QFETCH(bool, closes);
        CollapsedDisplayWidget bubble;
        bubble.move(200, 200);
        bubble.show();
        QSignalSpy closed(&bubble, &CollapsedDisplayWidget::closed_by_user);
        const QPoint global = bubble.mapToGlobal(QPoint(x, 30));
        press(&bubble, global);
        release(&bubble, global);
        QCOMPARE(closed.count(), closes ? 1 : 0);
        QCOMPARE(bubble.isVisible(), !closes);

        // Other buttons never close it.
        bubble.show();
        mouse(&bubble, QEvent::MouseButtonPress, global, Qt::RightButton, Qt::RightButton);
        // The spy still holds the first close, so the count must stay as it was. The bubble was
        // shown again above because the closing rows had hidden it.
        QCOMPARE(closed.count(), closes ? 1 : 0);
        QVERIFY(bubble.isVisible());
    }

    void dragged_away_then_back_beside_the_circle() {
        FloatingCircleWidget circle;
        circle.move(0, 250);
        circle.show();
        CollapsedDisplayWidget bubble;
        bubble.show_alongside_circle(&circle);
        QCOMPARE(bubble.pos(), QPoint(64, 244));

        const QPoint grab = bubble.mapToGlobal(QPoint(100, 30));
        press(&bubble, grab);
        drag_to(&bubble, grab + QPoint(30, 10));
        drag_to(&bubble, grab + QPoint(150, 100));
        release(&bubble, grab + QPoint(150, 100));
        // The offset is measured from the grab point, not added up per step: 64 + 150 = 214 and
        // 244 + 100 = 344. Adding both moves would give (244, 354).
        QCOMPARE(bubble.pos(), QPoint(214, 344));

        // The pointer moving without a button no longer drags.
        hover_to(&bubble, grab + QPoint(200, 200));
        QCOMPARE(bubble.pos(), QPoint(214, 344));

        // Moving the circle leaves the bubble where it is until the next text.
        circle.move(0, 400);
        QCOMPARE(bubble.pos(), QPoint(214, 344));
        bubble.update_content(QStringLiteral("next"));
        bubble.show_alongside_circle(&circle);
        // The dragged place is dropped and the circle's new one used: y = 400 + 29 - 35 = 394.
        QCOMPARE(bubble.pos(), QPoint(64, 394));
    }

    void close_mark_turns_red_under_the_pointer() {
        FloatingCircleWidget circle;
        circle.move(741, 250);
        circle.show();
        CollapsedDisplayWidget bubble;
        bubble.update_content(
            QStringLiteral("Meeting moved to Thursday at 10:00. I have updated the invite and "
                           "told the team."));
        bubble.show_alongside_circle(&circle);
        QCOMPARE(bubble.height(), 70);
        // The cross's centre is the strip's centre, (287.5, 35); its two lines overlap there.
        const QPoint cross(287, 34);
        const QColor idle = render(&bubble).pixelColor(cross);
        QCOMPARE_COLOR(idle, QColor(224, 224, 224), 12);
        save_screenshot(render(&bubble), "bubble");

        // y = 10 is well above the cross: the strip reacts there too, not just the mark.
        hover_to(&bubble, bubble.mapToGlobal(QPoint(290, 10)));
        QVERIFY(bubble.is_hovering_close_area());
        QCOMPARE_COLOR(render(&bubble).pixelColor(cross), QColor(231, 76, 60), 12);
        save_screenshot(render(&bubble), "bubble_close_hover");

        hover_to(&bubble, bubble.mapToGlobal(QPoint(150, 10)));
        QVERIFY(!bubble.is_hovering_close_area());
        QCOMPARE_COLOR(render(&bubble).pixelColor(cross), QColor(224, 224, 224), 12);

        // Back into the strip first, so that the leave event has a hover to end. sendEvent
        // delivers it at once, so the checks can follow directly.
        hover_to(&bubble, bubble.mapToGlobal(QPoint(290, 10)));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&bubble, &leave);
        QVERIFY(!bubble.is_hovering_close_area());
        QCOMPARE_COLOR(render(&bubble).pixelColor(cross), QColor(224, 224, 224), 12);
    }

    void painted_panel_and_text_area() {
        FloatingCircleWidget circle;
        circle.move(0, 100);
        circle.show();
        CollapsedDisplayWidget bubble;
        // Breaks 400 letters into 57 words of seven and one of a single letter. These 58 words
        // stay under the 100-word limit, and the spaces give the wrapping places to break.
        bubble.update_content(
            QString(400, QChar('M')).replace(QRegularExpression("(.{7})"), "\\1 "));
        bubble.show_alongside_circle(&circle);
        const QImage image = render(&bubble);
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);  // rounded corner
        QCOMPARE_COLOR(image.pixelColor(5, bubble.height() / 2), QColor(30, 30, 30), 0);
        // Text stays within its 255-pixel column: nothing light between it and the close strip
        // except the cross, whose arms span 281.5 .. 293.5.
        int text_pixels = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const bool light = image.pixelColor(x, y).red() > 150;
                if (!light) continue;
                if (x < 265) {
                    ++text_pixels;
                } else {
                    // Columns 265 to 279 must stay dark. The cross may be light from 280 on,
                    // slightly outside its arms for smoothed edges, and within 8 rows of the
                    // middle.
                    QVERIFY2(x >= 280 && std::abs(y - bubble.height() / 2) <= 8,
                             qPrintable(QStringLiteral("light pixel at %1, %2").arg(x).arg(y)));
                }
            }
        }
        // Guards the loop above, which a bubble without text would also pass.
        QVERIFY(text_pixels > 500);
        save_screenshot(image, "bubble_long_text");
    }
};

QTEST_MAIN(CollapsedDisplayTest)
#include "test_collapsed_display.moc"
