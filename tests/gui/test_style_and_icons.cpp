/*
 * Checks the program's look by rendering icons and styled widgets into images and reading single
 * pixels, and checks that the icon, picture and font files found through resource_path really
 * load. The dark style sheet is put on the application before a test and taken off after it, so
 * widgets built inside a test are styled from their first polish and nothing carries over. Slots
 * with a twin ending in _data run once for each row the twin adds. Some tests also save pictures
 * for a person to look at; nothing is compared with those.
 */
#include <QFontDatabase>
#include <QFrame>
#include <QImage>
#include <QImageReader>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QtTest>

#include "config/resources.h"
#include "gui/icons.h"
#include "gui/recording_view.h"
#include "gui/style_sheet.h"
#include "gui_test_support.h"

using namespace gui_test;
using namespace velmora::gui;

namespace {

// Written out as numbers instead of taken from ICON_COLOR, so a changed default colour makes
// icon_geometry fail.
const QColor ICON{0xf0, 0xf0, 0xf0};

// Whatever is neither "circle" nor "minimise" becomes a pin, filled only for "pinned". A misspelt
// kind in a data row therefore draws the hollow pin and raises no error of its own.
QIcon make_icon(const QString& kind) {
    if (kind == "circle") return _create_hollow_circle_icon();
    if (kind == "minimise") return _create_minimize_icon();
    return _create_pin_icon(16, ICON_COLOR, kind == "pinned");
}

// The format keeps colour and alpha apart: an edge pixel that is three quarters covered still
// reads as the full pen colour, with an alpha of about 191.
QImage icon_image(const QIcon& icon) {
    return icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
}

QString resource(const char* name, const char* folder) {
    return QString::fromStdString(velmora::config::resource_path(name, folder).string());
}

// The first column, from the left, holding a light (text) pixel.
int leftmost_text_column(const QImage& image) {
    // Columns are the outer loop, so the first hit is the leftmost one whatever its row. Looking
    // at red alone is enough to tell light text from a dark ground.
    for (int x = 0; x < image.width(); ++x) {
        for (int y = 0; y < image.height(); ++y) {
            if (image.pixelColor(x, y).red() > 150) return x;
        }
    }
    // No text at all: -1 lies below each min_column in the data, so an empty button fails the
    // range check.
    return -1;
}

}  // namespace

class StyleAndIconsTest : public QObject {
    Q_OBJECT

  private slots:
    // Qt Test calls init() and cleanup() around each data row, not just around each slot.
    void init() { qApp->setStyleSheet(QString::fromUtf8(dark_stylesheet)); }
    void cleanup() { qApp->setStyleSheet(QString()); }

    // The drawn title-bar icons at their default arguments: which pixels carry paint.
    void icon_geometry_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QPoint>("pixel");
        // True asks for an alpha of at least 96, false for exactly 0. A pixel the antialiasing
        // only grazes meets neither, so a new row needs a pixel that is well covered or not
        // touched.
        QTest::addColumn<bool>("painted");
        // Ring of radius 7 around (8, 8), pen 1.5: it covers 0.25..1.75 and 14.25..15.75.
        QTest::newRow("ring: left") << "circle" << QPoint(1, 8) << true;
        // The stroke starts at x 0.25, so three quarters of pixel 0 are covered.
        QTest::newRow("ring: left, outer pixel") << "circle" << QPoint(0, 8) << true;
        // The stroke ends at 1.75 and this pixel starts at 2, so its alpha stays exactly 0.
        QTest::newRow("ring: inside its stroke") << "circle" << QPoint(2, 8) << false;
        QTest::newRow("ring: right") << "circle" << QPoint(14, 8) << true;
        QTest::newRow("ring: top") << "circle" << QPoint(8, 1) << true;
        QTest::newRow("ring: bottom") << "circle" << QPoint(8, 14) << true;
        QTest::newRow("ring: hollow centre") << "circle" << QPoint(8, 8) << false;
        QTest::newRow("ring: hollow near the centre") << "circle" << QPoint(5, 8) << false;
        // The pixel's nearest point to the centre is (2, 2), about 8.5 away, while the stroke
        // reaches out to only 7.75.
        QTest::newRow("ring: corner") << "circle" << QPoint(1, 1) << false;
        // Bar from (3, 8) to (12, 8), 2 thick: rows 7 and 8, round caps reaching x 2 and 13.
        QTest::newRow("bar: start") << "minimise" << QPoint(3, 7) << true;
        QTest::newRow("bar: start, lower row") << "minimise" << QPoint(3, 8) << true;
        QTest::newRow("bar: middle") << "minimise" << QPoint(8, 7) << true;
        // Pixel 12 lies wholly in the round cap. The quarter circle covers about 79 percent of it,
        // an alpha near 200.
        QTest::newRow("bar: end") << "minimise" << QPoint(12, 8) << true;
        QTest::newRow("bar: above") << "minimise" << QPoint(8, 6) << false;
        QTest::newRow("bar: below") << "minimise" << QPoint(8, 9) << false;
        QTest::newRow("bar: before the cap") << "minimise" << QPoint(1, 8) << false;
        // The cap ends at x 13, exactly where this pixel starts.
        QTest::newRow("bar: after the cap") << "minimise" << QPoint(13, 8) << false;
        // Pin: ring head around (8, 4) of radius 2.88; body from y 6.4 to 13.6, its sides at
        // x 6.03 and 9.97 at y 9, so pixel row 9 is clear of the outline between x 7 and 9.
        QTest::newRow("pin: head's top") << "pin" << QPoint(8, 1) << true;
        QTest::newRow("pin: head is hollow") << "pin" << QPoint(8, 4) << false;
        QTest::newRow("pin: body's left side") << "pin" << QPoint(6, 10) << true;
        QTest::newRow("pin: body is hollow") << "pin" << QPoint(8, 9) << false;
        QTest::newRow("pin: body's inside, left") << "pin" << QPoint(7, 9) << false;
        QTest::newRow("pin: beside the body") << "pin" << QPoint(3, 10) << false;
        QTest::newRow("pinned: head's top") << "pinned" << QPoint(8, 1) << true;
        QTest::newRow("pinned: head stays hollow") << "pinned" << QPoint(8, 4) << false;
        // Pixels (8, 9) and (7, 9) tell the two states apart: both are blank for "pin" and painted
        // for "pinned".
        QTest::newRow("pinned: body is filled") << "pinned" << QPoint(8, 9) << true;
        QTest::newRow("pinned: body's inside, left") << "pinned" << QPoint(7, 9) << true;
        QTest::newRow("pinned: body's top") << "pinned" << QPoint(8, 7) << true;
        QTest::newRow("pinned: beside the body") << "pinned" << QPoint(3, 10) << false;
    }
    void icon_geometry() {
        QFETCH(QString, kind);
        QFETCH(QPoint, pixel);
        QFETCH(bool, painted);
        const QImage image = icon_image(make_icon(kind));
        QCOMPARE(image.size(), QSize(16, 16));
        const QColor c = image.pixelColor(pixel);
        if (painted) {
            QVERIFY2(c.alpha() >= 96, qPrintable(describe(c)));
            // The colour is rebuilt without its alpha, because ICON is opaque and the pixel may be
            // only partly covered.
            QCOMPARE_COLOR(QColor(c.red(), c.green(), c.blue()), ICON, 3);
        } else {
            QVERIFY2(c.alpha() == 0, qPrintable(describe(c)));
        }
    }

    void icons_are_drawn_in_their_colour_at_their_size() {
        const QImage bar = icon_image(_create_minimize_icon());
        QCOMPARE_COLOR(bar.pixelColor(8, 7), QColor(0xf0, 0xf0, 0xf0), 1);
        // Size, pen width and colour all differ from the defaults, so an argument that is ignored
        // shows up here.
        const QIcon big = _create_hollow_circle_icon(32, 2.0, QColor(Qt::red));
        const QImage ring = big.pixmap(32, 32).toImage();
        QCOMPARE(ring.size(), QSize(32, 32));
        // Radius 15 around (16, 16) with a 2-pixel pen: column 1 is covered.
        QCOMPARE_COLOR(ring.pixelColor(1, 16), QColor(Qt::red), 1);
        QCOMPARE(ring.pixelColor(16, 16).alpha(), 0);
        // Four icons of 16 pixels and three gaps of 4 make 76: they start at x 0, 20, 40 and 60.
        QImage strip(16 * 4 + 12, 16, QImage::Format_ARGB32);
        strip.fill(Qt::transparent);
        {
            // The block ends the painter before the strip is read below.
            QPainter painter(&strip);
            int x = 0;
            for (const char* kind : {"circle", "minimise", "pin", "pinned"}) {
                painter.drawImage(x, 0, icon_image(make_icon(kind)));
                x += 20;
            }
        }
        save_screenshot(strip.scaled(strip.size() * 4), "title_bar_icons_x4",
                        QColor(0x28, 0x2A, 0x3A));
    }

    // Style rules whose colour is what the user sees, by widget state.
    void always_on_top_overlay_data() {
        QTest::addColumn<bool>("checked");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("unchecked: transparent") << false << QColor(0, 0, 0, 0);
        QTest::newRow("checked: purple overlay") << true << QColor(106, 0, 218, 77);
    }
    void always_on_top_overlay() {
        QFETCH(bool, checked);
        QFETCH(QColor, expected);
        QPushButton button;
        button.setObjectName("AlwaysOnTopButton");
        button.setCheckable(true);
        button.setChecked(checked);
        button.show();
        // No size is set in this test, so 28 x 28 has to come from the style rules for this object
        // name.
        QCOMPARE(button.size(), QSize(28, 28));
        const QImage image = render(&button);
        const QColor centre = image.pixelColor(14, 14);
        if (expected.alpha() == 0) {
            QCOMPARE(centre.alpha(), 0);
        } else {
            QCOMPARE_COLOR(centre, expected, 3);
            QCOMPARE(image.pixelColor(0, 0).alpha(), 0);  // radius 14: a round button
        }
    }

    void login_button_colours_data() {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QColor>("fill");
        QTest::newRow("enabled") << true << QColor("#6A0DAD");
        QTest::newRow("disabled") << false << QColor("#4A2A6A");
    }
    void login_button_colours() {
        QFETCH(bool, enabled);
        QFETCH(QColor, fill);
        QPushButton button(" Login with Google");
        button.setObjectName("LoginButton");
        button.setEnabled(enabled);
        button.resize(240, 45);
        button.show();
        // Half-way down the 45 pixels and close to the left edge: clear of the corners and of the
        // label, so the fill itself is read.
        QCOMPARE_COLOR(render(&button).pixelColor(4, 22), fill, 1);
    }

    // Left-menu buttons move their text with menuState; the change shows only after repolish.
    void menu_state_moves_the_text_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("reapply");
        QTest::addColumn<int>("min_column");
        QTest::addColumn<int>("max_column");
        QTest::newRow("expanded: left, padding 10") << "expanded" << true << 10 << 20;
        QTest::newRow("collapsed: centred") << "collapsed" << true << 60 << 140;
        // The property has changed but the style has not been applied again, so the range is the
        // one of the expanded row.
        QTest::newRow("collapsed without repolish keeps the old look")
            << "collapsed" << false << 10 << 20;
    }
    void menu_state_moves_the_text() {
        QFETCH(QString, state);
        QFETCH(bool, reapply);
        QFETCH(int, min_column);
        QFETCH(int, max_column);
        QFrame menu;
        menu.setObjectName("FrameLeftMenu");
        auto* layout = new QVBoxLayout(&menu);
        // Without margins the button spans the menu's whole 220 pixels, which the column ranges
        // count on.
        layout->setContentsMargins(0, 0, 0, 0);
        auto* button = new QPushButton(" Settings");
        // Set before the first polish, so the button starts out expanded. The change further down
        // comes after show(), when a new property value alone no longer restyles the button.
        button->setProperty("menuState", "expanded");
        layout->addWidget(button);
        menu.setFixedWidth(220);
        menu.show();
        button->setProperty("menuState", state);
        if (reapply) repolish(button);
        const int column = leftmost_text_column(render(button));
        QVERIFY2(column >= min_column && column <= max_column, qPrintable(QString::number(column)));
    }

    // Nothing is compared: the test passes when the call returns.
    void repolish_tolerates_no_widget() { repolish(nullptr); }

    // The files the windows load through resource_path, as the build copies them beside the
    // tests' working directory.
    void shipped_icons_render_data() {
        QTest::addColumn<QString>("file");
        for (const char* name : {"info-icon.svg", "settings-outline.svg", "log-out-outline.svg",
                                 "close-circle-outline.svg", "mic-on.svg", "mic-off.svg"}) {
            QTest::newRow(name) << QString::fromLatin1(name);
        }
    }
    void shipped_icons_render() {
        QFETCH(QString, file);
        const QString path = resource(file.toUtf8().constData(), "icons");
        // QIcon does not report a missing file, so the path is checked first to get a clear
        // message.
        QVERIFY2(QFile::exists(path), qPrintable(path));
        const QImage image = QIcon(path).pixmap(24, 24).toImage();
        QCOMPARE(image.size(), QSize(24, 24));
        int painted = 0;
        for (int y = 0; y < 24; ++y) {
            for (int x = 0; x < 24; ++x) painted += image.pixelColor(x, y).alpha() > 128;
        }
        // Of 576 pixels, 20 or fewer would be a next to empty picture and 400 or more a nearly
        // solid block.
        QVERIFY2(painted > 20 && painted < 400, qPrintable(QString::number(painted)));
        // Rendered again at 96 pixels instead of enlarged, so the saved picture shows the
        // drawing's real outlines.
        save_screenshot(QIcon(path).pixmap(96, 96).toImage(), "icon_" + QFileInfo(file).baseName(),
                        QColor(0x28, 0x2A, 0x3A));
    }

    void shipped_images_load_data() {
        QTest::addColumn<QString>("file");
        QTest::newRow("logo") << "velmora_logo.png";
        QTest::newRow("logo, black") << "velmora_logo_black.png";
        QTest::newRow("word mark") << "velmora_text.png";
    }
    void shipped_images_load() {
        QFETCH(QString, file);
        QImage image(resource(file.toUtf8().constData(), "images"));
        QVERIFY(!image.isNull());
        // Without an alpha channel each pixel would read as opaque; this tells that case apart
        // from a picture with a painted corner.
        QVERIFY(image.hasAlphaChannel());
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);  // drawn on a transparent ground
    }

    void shipped_fonts_register_as_inter_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("style");
        QTest::newRow("regular") << "Inter-Regular.ttf"
                                 << "Regular";
        QTest::newRow("bold") << "Inter-Bold.ttf"
                              << "Bold";
    }
    void shipped_fonts_register_as_inter() {
        QFETCH(QString, file);
        QFETCH(QString, style);
        const int id =
            QFontDatabase::addApplicationFont(resource(file.toUtf8().constData(), "fonts"));
        // addApplicationFont returns -1 when the file cannot be loaded.
        QVERIFY(id >= 0);
        // Both files have to register under the one family name. A bold face with a family of its
        // own would not be found as the bold style of "Inter".
        QCOMPARE(QFontDatabase::applicationFontFamilies(id), QStringList{"Inter"});
        QVERIFY(QFontDatabase::styles("Inter").contains(style));
    }

    // The assistant text area's monospace face is one the program can have (Debian's
    // fonts-dejavu-core, a dependency of the package): every family the sheet names there is
    // installed, and the area shows the first of them, not whatever a fallback finds.
    void assistant_area_gets_a_monospace_font_it_names() {
        // The [^}]* part keeps the search inside one rule, so a font-family of a later rule cannot
        // be taken for this one's.
        static const QRegularExpression rule(
            QStringLiteral(R"(#LlmDisplayArea \{[^}]*font-family: ([^;]+);)"));
        const auto match = rule.match(QString::fromUtf8(dark_stylesheet));
        QVERIFY(match.hasMatch());
        QStringList named;
        for (QString family : match.captured(1).split(',')) {
            family = family.trimmed().remove('\'').remove('"');
            // "monospace" is a generic name that the font system resolves, not a family that can
            // be installed.
            if (family != "monospace") named << family;
        }
        QVERIFY(!named.isEmpty());
        for (const auto& family : named) {
            QVERIFY2(QFontDatabase::hasFamily(family), qPrintable(family + " is not installed"));
        }
        RecordingView view;
        auto* area = view.findChild<QTextEdit*>(QStringLiteral("LlmDisplayArea"));
        QVERIFY(area != nullptr);
        // The view is never shown, so the style sheet's font has to be applied by hand before it
        // is read.
        area->ensurePolished();
        // QFontInfo tells which font was really matched; area->font() would only repeat the one
        // asked for.
        const QFontInfo shown(area->font());
        QCOMPARE(shown.family(), named.first());
        QVERIFY(shown.fixedPitch());
    }
};

QTEST_MAIN(StyleAndIconsTest)
#include "test_style_and_icons.moc"
