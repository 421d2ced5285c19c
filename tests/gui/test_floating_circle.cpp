#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>

#include "gui/floating_circle.h"
#include "gui/style_sheet.h"
#include "gui_test_support.h"

using namespace gui_test;

namespace {

const QColor GREEN{0x2e, 0xcc, 0x71};
const QColor RED{0xe7, 0x4c, 0x3c};
const QColor BLUE{0x34, 0x98, 0xdb};

// The test runs on two synthetic screens (two_screens.json): the primary one is 801 pixels wide,
// so a 60-pixel circle can stand with its centre exactly in the middle (x = 370, centre 400).
QRect primary_available() {
    return QGuiApplication::primaryScreen()->availableGeometry();
}

void set_state(FloatingCircleWidget& circle, bool mic_on, bool activated) {
    circle.update_mic_status(mic_on);
    circle.update_activation_status(activated);
}

}  // namespace

class FloatingCircleTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        QCOMPARE(QGuiApplication::screens().size(), 2);
        QCOMPARE(primary_available(), QRect(0, 0, 801, 600));
    }

    void click_halves_data() {
        QTest::addColumn<QPoint>("local");
        QTest::addColumn<bool>("toggles_mic");
        QTest::newRow("top row") << QPoint(30, 0) << true;
        QTest::newRow("upper half") << QPoint(10, 20) << true;
        QTest::newRow("middle row y=30 belongs to the upper half") << QPoint(30, 30) << true;
        QTest::newRow("y=31 is the lower half") << QPoint(30, 31) << false;
        QTest::newRow("bottom row") << QPoint(30, 59) << false;
    }
    void click_halves() {
        QFETCH(QPoint, local);
        QFETCH(bool, toggles_mic);
        FloatingCircleWidget circle;
        circle.move(200, 200);
        circle.show();
        QSignalSpy mic(&circle, &FloatingCircleWidget::mic_toggle_requested_signal);
        QSignalSpy clicked(&circle, &FloatingCircleWidget::clicked_signal);

        const QPoint global = circle.mapToGlobal(local);
        press(&circle, global);
        release(&circle, global);

        QCOMPARE(mic.count(), toggles_mic ? 1 : 0);
        QCOMPARE(clicked.count(), toggles_mic ? 0 : 1);
        QVERIFY(circle.snap_animation() == nullptr);
        QCOMPARE(circle.pos(), QPoint(200, 200));
        QVERIFY(!circle.press_pos() && !circle.drag_position() && !circle.is_dragging());
    }

    void ignored_presses_and_releases_data() {
        QTest::addColumn<bool>("press_with_right_button");
        QTest::addColumn<bool>("release_with_right_button");
        QTest::addColumn<bool>("press_at_all");
        QTest::newRow("right-button click") << true << true << true;
        QTest::newRow("left press, right release") << false << true << true;
        QTest::newRow("release without a press") << false << false << false;
    }
    void ignored_presses_and_releases() {
        QFETCH(bool, press_with_right_button);
        QFETCH(bool, release_with_right_button);
        QFETCH(bool, press_at_all);
        FloatingCircleWidget circle;
        circle.move(200, 200);
        circle.show();
        QSignalSpy mic(&circle, &FloatingCircleWidget::mic_toggle_requested_signal);
        QSignalSpy clicked(&circle, &FloatingCircleWidget::clicked_signal);
        const QPoint global = circle.mapToGlobal(QPoint(30, 10));
        if (press_at_all) {
            const auto button = press_with_right_button ? Qt::RightButton : Qt::LeftButton;
            mouse(&circle, QEvent::MouseButtonPress, global, button, button);
        }
        const auto button = release_with_right_button ? Qt::RightButton : Qt::LeftButton;
        mouse(&circle, QEvent::MouseButtonRelease, global, button, Qt::NoButton);
        QCOMPARE(mic.count() + clicked.count(), 0);
    }

    // Movements are given in units of the platform's start-drag distance d, as (dx, dy) =
    // (a * d + b, c * d + e), so the rows read "below", "at" and "beyond" the threshold.
    void drag_threshold_data() {
        QTest::addColumn<QPoint>("d_factor");
        QTest::addColumn<QPoint>("offset");
        QTest::addColumn<bool>("drags");
        QTest::newRow("one short, horizontal") << QPoint(1, 0) << QPoint(-1, 0) << false;
        QTest::newRow("one short, vertical") << QPoint(0, 1) << QPoint(0, -1) << false;
        QTest::newRow("one short, split over both axes") << QPoint(1, 0) << QPoint(-4, 3) << false;
        QTest::newRow("one short, backwards") << QPoint(-1, 0) << QPoint(1, 0) << false;
        QTest::newRow("exactly the distance") << QPoint(1, 0) << QPoint(0, 0) << true;
        QTest::newRow("exactly, split over both axes") << QPoint(1, 0) << QPoint(-4, 4) << true;
        QTest::newRow("well beyond") << QPoint(3, 2) << QPoint(0, 0) << true;
    }
    void drag_threshold() {
        QFETCH(QPoint, d_factor);
        QFETCH(QPoint, offset);
        QFETCH(bool, drags);
        const int d = QApplication::startDragDistance();
        QVERIFY(d > 4);
        const QPoint movement = d_factor * d + offset;

        FloatingCircleWidget circle;
        circle.move(100, 300);
        circle.show();
        QSignalSpy mic(&circle, &FloatingCircleWidget::mic_toggle_requested_signal);
        QSignalSpy snapped(&circle, &FloatingCircleWidget::animation_finished_signal);

        const QPoint start = circle.mapToGlobal(QPoint(30, 10));
        press(&circle, start);
        // Walk there in small steps, as a real pointer does.
        for (int i = 1; i <= 4; ++i) drag_to(&circle, start + movement * i / 4);
        QCOMPARE(circle.is_dragging(), drags);
        QCOMPARE(circle.pos(), drags ? QPoint(100, 300) + movement : QPoint(100, 300));
        release(&circle, start + movement);

        if (!drags) {
            QCOMPARE(mic.count(), 1);
            QCOMPARE(circle.pos(), QPoint(100, 300));
            QVERIFY(circle.snap_animation() == nullptr);
            return;
        }
        QCOMPARE(mic.count(), 0);
        QVERIFY(snapped.wait(5000));
        QCOMPARE(circle.pos(), QPoint(0, 300 + movement.y()));
    }

    void snap_target_x_data() {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("expected");
        const QRect odd(0, 0, 801, 600);  // right() == 800, middle column 400
        QTest::newRow("centre exactly in the middle snaps right") << odd << 370 << 740;
        QTest::newRow("one pixel left of the middle snaps left") << odd << 369 << 0;
        QTest::newRow("already at the left edge") << odd << 0 << 0;
        QTest::newRow("already at the right edge") << odd << 740 << 740;
        QTest::newRow("beyond the right edge") << odd << 1200 << 740;
        QTest::newRow("beyond the left edge") << odd << -300 << 0;
        const QRect even(0, 0, 800, 600);  // right() == 799: no exact middle column
        QTest::newRow("even width, centre 399") << even << 369 << 0;
        QTest::newRow("even width, centre 400") << even << 370 << 739;
        const QRect offset(-1280, 24, 1280, 776);  // right() == -1
        QTest::newRow("screen left of the origin, left half") << offset << -1000 << -1280;
        QTest::newRow("screen left of the origin, right half") << offset << -500 << -61;
    }
    void snap_target_x() {
        QFETCH(QRect, available);
        QFETCH(int, x);
        QFETCH(int, expected);
        QCOMPARE(FloatingCircleWidget::snap_target_x(available, x, 60), expected);
    }

    // Real drags on the two synthetic screens, ending where the row says; the glide always ends
    // at an edge of the primary screen with the height unchanged.
    void drag_release_glides_to_primary_edge_data() {
        QTest::addColumn<QPoint>("drop");
        QTest::addColumn<int>("expected_x");
        QTest::newRow("centre exactly mid-screen") << QPoint(370, 250) << 740;
        QTest::newRow("just left of the middle") << QPoint(369, 250) << 0;
        QTest::newRow("near the left edge") << QPoint(40, 100) << 0;
        QTest::newRow("near the right edge") << QPoint(700, 520) << 740;
        QTest::newRow("on the secondary screen") << QPoint(1200, 300) << 740;
    }
    void drag_release_glides_to_primary_edge() {
        QFETCH(QPoint, drop);
        QFETCH(int, expected_x);
        FloatingCircleWidget circle;
        circle.move(500, 400);
        circle.show();
        QSignalSpy snapped(&circle, &FloatingCircleWidget::animation_finished_signal);
        QSignalSpy clicked(&circle, &FloatingCircleWidget::clicked_signal);

        const QPoint grab(30, 45);
        press(&circle, circle.mapToGlobal(grab));
        drag_to(&circle, QPoint(500, 400) + grab + QPoint(20, 0));
        drag_to(&circle, drop + grab);
        QCOMPARE(circle.pos(), drop);
        release(&circle, drop + grab);
        QVERIFY(!circle.is_dragging());
        QVERIFY(circle.snap_animation() != nullptr);

        QVERIFY(snapped.wait(5000));
        QCOMPARE(snapped.count(), 1);
        QCOMPARE(snapped.at(0).at(0).toPoint(), QPoint(expected_x, drop.y()));
        QCOMPARE(circle.pos(), QPoint(expected_x, drop.y()));
        QVERIFY(circle.snap_animation() == nullptr);
        QCOMPARE(clicked.count(), 0);
    }

    // The main window's collapse: no pointer involved, the circle glides from where it was put.
    void forced_snap_data() {
        QTest::addColumn<QPoint>("start");
        QTest::addColumn<QPoint>("expected");
        QTest::newRow("from the left half") << QPoint(150, 60) << QPoint(0, 60);
        QTest::newRow("from the right half") << QPoint(500, 60) << QPoint(740, 60);
    }
    void forced_snap() {
        QFETCH(QPoint, start);
        QFETCH(QPoint, expected);
        FloatingCircleWidget circle;
        circle.move(start);
        circle.show();
        QSignalSpy snapped(&circle, &FloatingCircleWidget::animation_finished_signal);
        QSignalSpy mic(&circle, &FloatingCircleWidget::mic_toggle_requested_signal);
        circle.force_snap();
        QVERIFY(!circle.is_dragging());
        QVERIFY(snapped.wait(5000));
        QCOMPARE(circle.pos(), expected);
        QCOMPARE(mic.count(), 0);
    }

    void a_new_glide_replaces_a_running_one() {
        FloatingCircleWidget circle;
        circle.move(150, 60);
        circle.show();
        QSignalSpy snapped(&circle, &FloatingCircleWidget::animation_finished_signal);
        circle.force_snap();  // towards the left edge
        QPointer<QPropertyAnimation> first = circle.snap_animation();
        QVERIFY(!first.isNull());
        circle.move(600, 60);
        circle.force_snap();  // now towards the right edge
        QVERIFY(circle.snap_animation() != first);
        QVERIFY(snapped.wait(5000));
        QCOMPARE(snapped.count(), 1);
        QCOMPARE(circle.pos(), QPoint(740, 60));
    }

    void halves_are_painted_by_state_data() {
        QTest::addColumn<bool>("mic_on");
        QTest::addColumn<QColor>("upper");
        QTest::newRow("not recording: red") << false << RED;
        QTest::newRow("recording: green") << true << GREEN;
    }
    void halves_are_painted_by_state() {
        QFETCH(bool, mic_on);
        QFETCH(QColor, upper);
        FloatingCircleWidget circle;
        circle.update_mic_status(mic_on);
        const QImage image = render(&circle);
        for (QPoint p : {QPoint(30, 15), QPoint(15, 25), QPoint(45, 25), QPoint(30, 3)}) {
            QCOMPARE_COLOR(image.pixelColor(p), upper, 1);
        }
        for (QPoint p : {QPoint(30, 45), QPoint(15, 35), QPoint(45, 35), QPoint(30, 56)}) {
            QCOMPARE_COLOR(image.pixelColor(p), BLUE, 1);
        }
        // Outside the circle the widget stays see-through.
        QCOMPARE(image.pixelColor(1, 1).alpha(), 0);
        QCOMPARE(image.pixelColor(58, 58).alpha(), 0);
        save_screenshot(image, mic_on ? "circle_recording" : "circle_idle");
    }

    // Pulsing (recording and command input both on) shrinks the circle by the dot's radius
    // (6 pixels) on each side and shows the red dot on the upper right.
    void pulsing_shrinks_and_shows_dot_data() {
        QTest::addColumn<bool>("mic_on");
        QTest::addColumn<bool>("activated");
        QTest::newRow("idle") << false << false;
        QTest::newRow("activated but not recording") << false << true;
        QTest::newRow("recording, not activated") << true << false;
        QTest::newRow("recording and activated") << true << true;
    }
    void pulsing_shrinks_and_shows_dot() {
        QFETCH(bool, mic_on);
        QFETCH(bool, activated);
        const bool pulsing = mic_on && activated;
        FloatingCircleWidget circle;
        set_state(circle, mic_on, activated);
        QCOMPARE(circle.is_border_animation_running(), pulsing);
        circle.stop_border_animation();  // hold the outline still for the pixels
        const QImage image = render(&circle);
        const QColor upper = mic_on ? GREEN : RED;

        // Row 3 lies inside the full-size circle but outside the shrunk one (its box starts at
        // 6.75); row 9 is inside both.
        if (pulsing) {
            QCOMPARE(image.pixelColor(30, 3).alpha(), 0);
            QCOMPARE(image.pixelColor(3, 30).alpha(), 0);
        } else {
            QCOMPARE_COLOR(image.pixelColor(30, 3), upper, 1);
        }
        QCOMPARE_COLOR(image.pixelColor(30, 9), upper, 1);
        QCOMPARE_COLOR(image.pixelColor(30, 51), BLUE, 1);

        // The dot's centre: the box centre (30, 30) plus r·(cos 45°, −sin 45°), r = 23.25.
        const QColor at_dot = image.pixelColor(46, 13);
        if (pulsing) {
            QCOMPARE_COLOR(at_dot, RED, 1);
            // Some of the dot lies beyond the shrunk circle's outline.
            QCOMPARE_COLOR(image.pixelColor(48, 11), RED, 1);
        } else {
            QCOMPARE_COLOR(at_dot, upper, 1);
            QCOMPARE_COLOR(image.pixelColor(48, 11), upper, 1);
        }
    }

    // With see-through halves only the outline is painted, so its alpha is the pulse's.
    void outline_alpha_follows_the_pulse_only_while_pulsing_data() {
        QTest::addColumn<bool>("pulsing");
        QTest::addColumn<int>("border_alpha");
        QTest::addColumn<int>("expected_alpha");
        QTest::newRow("pulsing, opaque") << true << 255 << 255;
        QTest::newRow("pulsing, faded to the key value") << true << 50 << 50;
        QTest::newRow("pulsing, half way") << true << 150 << 150;
        QTest::newRow("not pulsing ignores the alpha") << false << 50 << 255;
    }
    void outline_alpha_follows_the_pulse_only_while_pulsing() {
        QFETCH(bool, pulsing);
        QFETCH(int, border_alpha);
        QFETCH(int, expected_alpha);
        FloatingCircleWidget circle;
        circle.set_fill_colors_for_testing(Qt::transparent, Qt::transparent, Qt::transparent);
        set_state(circle, pulsing, pulsing);
        if (pulsing) circle.border_animation()->pause();
        circle.set_border_alpha(border_alpha);
        const QImage image = render(&circle);
        // The outline's top: a 1.5-pixel pen centred on y = 6.75 (pulsing) or 0.75 (not), which
        // covers nearly all of pixel row 6 or 0 (the curve leaves a few per cent).
        const QColor outline = image.pixelColor(30, pulsing ? 6 : 0);
        QVERIFY2(std::abs(outline.alpha() - expected_alpha) <= 6, qPrintable(describe(outline)));
        QCOMPARE_COLOR(QColor(outline.red(), outline.green(), outline.blue()),
                       QColor(0xf0, 0xf0, 0xf0), 4);
    }

    void pulse_runs_exactly_while_recording_and_activated() {
        FloatingCircleWidget circle;
        QVERIFY(!circle.is_border_animation_running());
        circle.update_activation_status(true);
        QVERIFY(!circle.is_border_animation_running());
        circle.update_mic_status(true);
        QVERIFY(circle.is_border_animation_running());

        circle.border_animation()->setCurrentTime(500);
        QCOMPARE(circle.border_alpha(), 50);
        circle.update_activation_status(false);
        QVERIFY(!circle.is_border_animation_running());
        QCOMPARE(circle.border_alpha(), 255);

        // The states are kept independently: activation coming back restarts the pulse.
        circle.update_activation_status(true);
        QVERIFY(circle.is_border_animation_running());
        circle.border_animation()->setCurrentTime(500);
        circle.update_mic_status(false);
        QVERIFY(!circle.is_border_animation_running());
        QCOMPARE(circle.border_alpha(), 255);
        QVERIFY(circle.is_activated());
    }

    void pulse_fades_to_50_and_back_within_a_second_data() {
        QTest::addColumn<int>("time_ms");
        QTest::addColumn<int>("min_alpha");
        QTest::addColumn<int>("max_alpha");
        QTest::newRow("start") << 0 << 255 << 255;
        QTest::newRow("quarter") << 250 << 51 << 254;
        QTest::newRow("half: the key value") << 500 << 50 << 50;
        QTest::newRow("three quarters") << 750 << 51 << 254;
        QTest::newRow("next cycle's start") << 1000 << 255 << 255;
        QTest::newRow("second cycle's half") << 1500 << 50 << 50;
    }
    void pulse_fades_to_50_and_back_within_a_second() {
        QFETCH(int, time_ms);
        QFETCH(int, min_alpha);
        QFETCH(int, max_alpha);
        FloatingCircleWidget circle;
        set_state(circle, true, true);
        circle.border_animation()->pause();
        circle.border_animation()->setCurrentTime(time_ms);
        QVERIFY2(circle.border_alpha() >= min_alpha && circle.border_alpha() <= max_alpha,
                 qPrintable(QString::number(circle.border_alpha())));
        if (time_ms == 500) {
            circle.update();
            save_screenshot(render(&circle), "circle_pulsing_faded");
            circle.border_animation()->setCurrentTime(0);
            save_screenshot(render(&circle), "circle_pulsing_opaque");
        }
    }

    void border_alpha_is_clamped_data() {
        QTest::addColumn<int>("written");
        QTest::addColumn<int>("stored");
        QTest::newRow("below zero") << -5 << 0;
        QTest::newRow("zero") << 0 << 0;
        QTest::newRow("inside") << 128 << 128;
        QTest::newRow("maximum") << 255 << 255;
        QTest::newRow("above the maximum") << 300 << 255;
    }
    void border_alpha_is_clamped() {
        QFETCH(int, written);
        QFETCH(int, stored);
        FloatingCircleWidget circle;
        QVERIFY(circle.setProperty("_border_alpha_prop", written));
        QCOMPARE(circle.property("_border_alpha_prop").toInt(), stored);
    }

    void stopping_a_stopped_pulse_keeps_the_alpha() {
        FloatingCircleWidget circle;
        circle.set_border_alpha(80);
        circle.stop_border_animation();
        QCOMPARE(circle.border_alpha(), 80);
    }

    // The application style sheet addresses the circle by its class name; a namespaced class
    // would not match it and would get the dark background of the plain QWidget rule.
    void style_sheet_selects_the_circle_by_class_name() {
        qApp->setStyleSheet(QString::fromUtf8(velmora::gui::dark_stylesheet));
        FloatingCircleWidget circle;
        QWidget plain;
        circle.ensurePolished();
        plain.ensurePolished();
        QCOMPARE(plain.palette().color(QPalette::Window), QColor(0x1E, 0x1E, 0x2E));
        QCOMPARE(circle.palette().color(QPalette::Window).alpha(), 0);
        // And the painted circle stays see-through around its disc.
        circle.show();
        const QImage shown = circle.grab().toImage();
        QCOMPARE(shown.pixelColor(1, 1).alpha(), 0);
        qApp->setStyleSheet(QString());
    }
};

QTEST_MAIN(FloatingCircleTest)
#include "test_floating_circle.moc"
