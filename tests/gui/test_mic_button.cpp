#include <QIcon>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QtTest>

#include "config/resources.h"
#include "gui/mic_button.h"
#include "gui/style_sheet.h"
#include "gui_test_support.h"

using namespace gui_test;
using velmora::gui::ConcentricCircleButton;
using velmora::gui::repolish;

namespace {

const QColor OUTER_BLUE{52, 152, 219};
const QColor INNER_GREEN{0x00, 0xC8, 0x53};
const QColor VIEW_BACKGROUND{0x2D, 0x2F, 0x41};

// A button as the recording view has it: object name MicButton, 40-pixel icon; the style sheet
// gives its size.
std::unique_ptr<ConcentricCircleButton> make_button() {
    auto button = std::make_unique<ConcentricCircleButton>();
    button->setObjectName(QStringLiteral("MicButton"));
    button->setIconSize(QSize(40, 40));
    return button;
}

void set_state(QWidget* button, const QString& active, const QString& ring) {
    button->setProperty("activeState", active.isNull() ? QVariant() : QVariant(active));
    button->setProperty("activationRing", ring.isNull() ? QVariant() : QVariant(ring));
    repolish(button);
}

// A solid red square: the icon's pixels are easy to tell from the discs', and its disabled form
// (greyed by the style) from its normal one.
QIcon red_icon() {
    QPixmap pixmap(40, 40);
    pixmap.fill(Qt::red);
    return QIcon(pixmap);
}

QIcon svg_icon(const char* name) {
    return QIcon(QString::fromStdString(velmora::config::resource_path(name, "icons").string()));
}

}  // namespace

class MicButtonTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { qApp->setStyleSheet(QString::fromUtf8(velmora::gui::dark_stylesheet)); }

    // Without the activation ring the style sheet paints the button: its fill and border follow
    // activeState, and a disabled button is grey whatever its state.
    void style_sheet_fill_by_state_data() {
        QTest::addColumn<QString>("active");
        QTest::addColumn<QString>("ring");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QColor>("fill");
        QTest::addColumn<QColor>("border");
        QTest::addColumn<QString>("shot");
        const QString none;
        QTest::newRow("on") << "on" << none << true << QColor("#00C853") << QColor("#00A040")
                            << "mic_button_on";
        QTest::newRow("off") << "off" << none << true << QColor("#D32F2F") << QColor("#A02020")
                             << "mic_button_off";
        QTest::newRow("on, ring false")
            << "on"
            << "false" << true << QColor("#00C853") << QColor("#00A040") << "";
        QTest::newRow("off, ring true")
            << "off"
            << "true" << true << QColor("#D32F2F") << QColor("#A02020") << "";
        QTest::newRow("disabled while on") << "on" << none << false << QColor("#404050")
                                           << QColor("#303040") << "mic_button_disabled";
        QTest::newRow("disabled while off")
            << "off" << none << false << QColor("#404050") << QColor("#303040") << "";
        QTest::newRow("disabled, ring false")
            << "on"
            << "false" << false << QColor("#404050") << QColor("#303040") << "";
        QTest::newRow("no state yet: plain button colours")
            << none << none << true << QColor("#3A3C52") << QColor("#1A1A26") << "";
    }
    void style_sheet_fill_by_state() {
        QFETCH(QString, active);
        QFETCH(QString, ring);
        QFETCH(bool, enabled);
        QFETCH(QColor, fill);
        QFETCH(QColor, border);
        QFETCH(QString, shot);
        auto button = make_button();
        button->setEnabled(enabled);
        button->setIcon(svg_icon(active == "on" ? "mic-on.svg" : "mic-off.svg"));
        set_state(button.get(), active, ring);
        button->show();
        // The sheet's 90 pixels are the content box; the 3-pixel border comes around it.
        QCOMPARE(button->size(), QSize(96, 96));

        const QImage image = render(button.get());
        QCOMPARE_COLOR(image.pixelColor(48, 12), fill, 1);
        QCOMPARE_COLOR(image.pixelColor(12, 48), fill, 1);
        QCOMPARE_COLOR(image.pixelColor(48, 1), border, 1);  // inside the 3-pixel border
        QCOMPARE_COLOR(image.pixelColor(94, 48), border, 1);
        QCOMPARE(image.pixelColor(3, 3).alpha(), 0);  // rounded off
        if (!shot.isEmpty()) save_screenshot(image, shot, VIEW_BACKGROUND);
    }

    void fill_changes_once_the_style_is_reapplied() {
        auto button = make_button();
        set_state(button.get(), "on", QString());
        button->show();
        QCOMPARE_COLOR(render(button.get()).pixelColor(48, 12), QColor("#00C853"), 1);

        button->setProperty("activeState", "off");
        repolish(button.get());
        QCOMPARE_COLOR(render(button.get()).pixelColor(48, 12), QColor("#D32F2F"), 1);
    }

    // Recording with command input on: two discs by hand, the outer one at the pulse's alpha.
    void activation_ring_paints_discs_at_the_pulse_alpha_data() {
        QTest::addColumn<int>("alpha");
        QTest::newRow("opaque") << 255;
        QTest::newRow("faded to the key value") << 50;
        QTest::newRow("half way") << 150;
    }
    void activation_ring_paints_discs_at_the_pulse_alpha() {
        QFETCH(int, alpha);
        auto button = make_button();
        button->setIcon(red_icon());
        set_state(button.get(), "on", "true");
        button->show();
        button->set_blue_alpha(alpha);
        const QImage image = render(button.get());

        // The discs fill the contents rectangle (the whole 96-pixel button): outer radius 48
        // around (48, 48), inner radius 36; the 40-pixel icon covers 28..68.
        QCOMPARE(button->contentsRect(), QRect(0, 0, 96, 96));
        for (QPoint p : {QPoint(48, 4), QPoint(4, 48), QPoint(91, 48), QPoint(48, 91)}) {
            const QColor c = image.pixelColor(p);
            QVERIFY2(std::abs(c.alpha() - alpha) <= 1, qPrintable(describe(c)));
            QCOMPARE_COLOR(QColor(c.red(), c.green(), c.blue()), OUTER_BLUE, alpha < 100 ? 4 : 2);
        }
        QCOMPARE_COLOR(image.pixelColor(16, 48), INNER_GREEN, 1);
        QCOMPARE_COLOR(image.pixelColor(48, 16), INNER_GREEN, 1);
        QCOMPARE_COLOR(image.pixelColor(48, 48), QColor(Qt::red), 1);
        QCOMPARE_COLOR(image.pixelColor(28, 28), QColor(Qt::red), 1);
        QCOMPARE_COLOR(image.pixelColor(27, 48), INNER_GREEN, 1);  // just left of the icon
        QCOMPARE(image.pixelColor(2, 2).alpha(), 0);

        if (alpha != 150) {
            button->setIcon(svg_icon("mic-on.svg"));
            save_screenshot(render(button.get()),
                            alpha == 255 ? "mic_button_pulsing_opaque" : "mic_button_pulsing_faded",
                            VIEW_BACKGROUND);
        }
    }

    void disabled_button_keeps_discs_with_a_disabled_icon() {
        auto button = make_button();
        button->setIcon(red_icon());
        set_state(button.get(), "on", "true");
        button->show();
        const QColor enabled_centre = render(button.get()).pixelColor(48, 48);
        button->setEnabled(false);
        const QImage image = render(button.get());
        QCOMPARE_COLOR(image.pixelColor(48, 4), OUTER_BLUE, 1);
        QCOMPARE_COLOR(image.pixelColor(16, 48), INNER_GREEN, 1);
        QCOMPARE_COLOR(enabled_centre, QColor(Qt::red), 1);
        const QColor disabled_centre = image.pixelColor(48, 48);
        QVERIFY2(!near(disabled_centre, QColor(Qt::red), 30),
                 qPrintable(describe(disabled_centre)));
        QVERIFY2(!near(disabled_centre, INNER_GREEN, 30), qPrintable(describe(disabled_centre)));
    }

    // The pulse ends at the next repaint once either property leaves its pulsing value.
    void repaint_outside_the_ring_state_stops_the_pulse_data() {
        QTest::addColumn<QString>("active");
        QTest::addColumn<QString>("ring");
        QTest::addColumn<bool>("keeps_running");
        QTest::newRow("still pulsing") << "on"
                                       << "true" << true;
        QTest::newRow("recording off") << "off"
                                       << "true" << false;
        QTest::newRow("ring off") << "on"
                                  << "false" << false;
        QTest::newRow("ring property removed") << "on" << QString() << false;
    }
    void repaint_outside_the_ring_state_stops_the_pulse() {
        QFETCH(QString, active);
        QFETCH(QString, ring);
        QFETCH(bool, keeps_running);
        auto button = make_button();
        set_state(button.get(), "on", "true");
        button->show();
        button->start_fade_animation();
        button->fade_animation()->setCurrentTime(500);
        QCOMPARE(button->blue_alpha(), 50);

        set_state(button.get(), active, ring);
        render(button.get());
        QCOMPARE(button->is_fade_animation_running(), keeps_running);
        QCOMPARE(button->blue_alpha(), keeps_running ? 50 : 255);
    }

    void blue_alpha_is_clamped_data() {
        QTest::addColumn<int>("written");
        QTest::addColumn<int>("stored");
        QTest::newRow("-5 gives 0") << -5 << 0;
        QTest::newRow("0") << 0 << 0;
        QTest::newRow("inside") << 77 << 77;
        QTest::newRow("255") << 255 << 255;
        QTest::newRow("300 gives 255") << 300 << 255;
    }
    void blue_alpha_is_clamped() {
        QFETCH(int, written);
        QFETCH(int, stored);
        ConcentricCircleButton button;
        QVERIFY(button.setProperty("_blue_alpha_prop", written));
        QCOMPARE(button.property("_blue_alpha_prop").toInt(), stored);
        QCOMPARE(button.blue_alpha(), stored);
    }

    void pulse_fades_to_50_and_back_within_a_second_data() {
        QTest::addColumn<int>("time_ms");
        QTest::addColumn<int>("min_alpha");
        QTest::addColumn<int>("max_alpha");
        QTest::newRow("start") << 0 << 255 << 255;
        QTest::newRow("quarter") << 250 << 51 << 254;
        QTest::newRow("half: the key value") << 500 << 50 << 50;
        QTest::newRow("next cycle") << 1000 << 255 << 255;
        QTest::newRow("third cycle's half") << 2500 << 50 << 50;
    }
    void pulse_fades_to_50_and_back_within_a_second() {
        QFETCH(int, time_ms);
        QFETCH(int, min_alpha);
        QFETCH(int, max_alpha);
        ConcentricCircleButton button;
        button.start_fade_animation();
        button.fade_animation()->pause();
        button.fade_animation()->setCurrentTime(time_ms);
        QVERIFY2(button.blue_alpha() >= min_alpha && button.blue_alpha() <= max_alpha,
                 qPrintable(QString::number(button.blue_alpha())));
    }

    void start_and_stop_are_idempotent() {
        ConcentricCircleButton button;
        button.set_blue_alpha(80);
        button.stop_fade_animation();  // not running: nothing changes
        QCOMPARE(button.blue_alpha(), 80);

        button.start_fade_animation();
        button.fade_animation()->setCurrentTime(300);
        button.start_fade_animation();  // already running: not restarted
        QCOMPARE(button.fade_animation()->currentTime(), 300);

        button.stop_fade_animation();
        QVERIFY(!button.is_fade_animation_running());
        QCOMPARE(button.blue_alpha(), 255);
    }
};

QTEST_MAIN(MicButtonTest)
#include "test_mic_button.moc"
