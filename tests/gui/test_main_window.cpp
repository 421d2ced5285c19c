/*
 * Drives the real main window with synthetic pointer, enter and leave events and checks its
 * geometry, views, hover menu, floating circle, dictations panel, help window and closing. Tests
 * of a visible window get it from shown_window(), which places it at HOME, and send global
 * positions through Pointer or the support helpers; tests of constructed state build a local
 * window and do not show it. Each slot ending in _data supplies the rows for the slot of the same
 * name without that ending. Animated or window-system results are awaited with QTRY macros, which
 * keep the event loop running; results checked directly must be in place when the call returns.
 */
#include <QCursor>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QtTest>

#include "async/primitives.h"
#include "config/resources.h"
#include "gui/collapsed_display.h"
#include "gui/floating_circle.h"
#include "gui/frameless_drag.h"
#include "gui/hover_menu.h"
#include "gui/how_to_use_window.h"
#include "gui/icons.h"
#include "gui/loading_view.h"
#include "gui/login_view.h"
#include "gui/main_window.h"
#include "gui/main_window_flows.h"
#include "gui/mic_button.h"
#include "gui/recent_dictations_panel.h"
#include "gui/recording_view.h"
#include "gui/style_sheet.h"
#include "gui_test_support.h"

using namespace gui_test;
using velmora::gui::MainWindow;
using velmora::gui::ResizeEdge;

// addColumn and QFETCH pass values through Qt's meta type system, so the optional has to be
// declared to it. The macro specialises a Qt template and therefore stands at global scope, before
// the anonymous namespace.
Q_DECLARE_METATYPE(std::optional<ResizeEdge>)

namespace {

// The window stands well inside the 801 x 600 primary screen (two_screens.json).
const QRect HOME{100, 100, 600, 450};

QString resource(const char* file, const char* folder) {
    return QString::fromStdString(velmora::config::resource_path(file, folder).string());
}

// The pointer as the window system drives it: a press goes to the innermost widget under it,
// and the moves and the release of that press follow the same widget (the implicit grab).
// Whatever a widget ignores travels up to its parents, the window at the end.
class Pointer {
  public:
    // The window is borrowed, not owned, and has to outlive the pointer.
    explicit Pointer(QWidget* window) : _window(window) {}

    // childAt() wants window coordinates and gives null where no child lies, outside the window
    // too; the window itself is then the target, so the result is not null.
    QWidget* widget_at(QPoint global) const {
        QWidget* child = _window->childAt(_window->mapFromGlobal(global));
        return child != nullptr ? child : _window;
    }
    // Chooses the widget that later drag() and release() calls go to, so a press has to come
    // before either of them.
    void press(QPoint global, Qt::MouseButton button = Qt::LeftButton) {
        _grab = widget_at(global);
        // A press reports its button both as the cause and as held. A move has no causing button,
        // and a release has a cause but nothing held any more.
        mouse(_grab, QEvent::MouseButtonPress, global, button, button);
    }
    // The target stays the pressed widget even when the window has moved or shrunk away from under
    // the pointer. The left button is always reported as held.
    void drag(QPoint global) {
        mouse(_grab, QEvent::MouseMove, global, Qt::NoButton, Qt::LeftButton);
    }
    // The grab is kept after the release, so a further drag() still reaches the same widget.
    // resize_by_zone() uses this to check that a finished resize stays finished.
    void release(QPoint global, Qt::MouseButton button = Qt::LeftButton) {
        mouse(_grab, QEvent::MouseButtonRelease, global, button, Qt::NoButton);
    }
    // With no button held there is no grab, so the target is looked up afresh from the current
    // position.
    void hover(QPoint global) {
        mouse(widget_at(global), QEvent::MouseMove, global, Qt::NoButton, Qt::NoButton);
    }

  private:
    QWidget* _window;
    // Null until the first press; drag() and release() pass it on without a check.
    QWidget* _grab = nullptr;
};

// sendEvent() delivers before it returns and does not take ownership, so the event can live on the
// stack and the effects of its handler can be checked on the next line.
void send_simple_event(QWidget* widget, QEvent::Type type) {
    QEvent event(type);
    QApplication::sendEvent(widget, &event);
}

// The QPointer turns null when the animation object is deleted, so a deleted animation counts as
// not running instead of being read through a dangling pointer.
bool animation_running(const QPointer<QPropertyAnimation>& animation) {
    return animation && animation->state() == QAbstractAnimation::Running;
}

// The order matters: menu_expands_at_once_with_texts_and_collapses_empty() pairs these buttons
// with its expected texts by index.
const QList<QPushButton*> menu_buttons(const MainWindow& w) {
    return {w.how_to_use_button(), w.settings_button(), w.logout_button(), w.close_button()};
}

}  // namespace

// QtTest runs the private slots: initTestCase() once at the start, then each test once per data
// row with cleanup() after it. The window member carries the window from shown_window() to
// cleanup(), so it is destroyed even when a failed check leaves the test early.
class MainWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<MainWindow> window;

    // Returns a reference into the window member, valid until cleanup() or an explicit reset. It
    // waits for exposure because the geometry, pointer and rendering checks need a window that is
    // really on the screen.
    MainWindow& shown_window() {
        window = std::make_unique<MainWindow>();
        window->setGeometry(HOME);
        window->show();
        // QVERIFY leaves its function with a plain return, which a function returning a reference
        // cannot have, so it sits in a lambda called on the spot. On failure the test is marked as
        // failed, but the window is still returned.
        [&] { QVERIFY(QTest::qWaitForWindowExposed(window.get())); }();
        return *window;
    }

    // Waits for the full width and then for the animation to stop, since the last width can be set
    // before the state changes. A failed wait returns from this helper only, and the calling test
    // goes on.
    void expand_fully(MainWindow& w) {
        send_simple_event(w.hover_menu().menu_frame(), QEvent::Enter);
        QTRY_COMPARE(w.hover_menu().menu_frame()->width(), w.hover_menu().menu_width_expanded());
        QTRY_VERIFY(!animation_running(w.hover_menu().animation2()));
    }

  private slots:
    // The test rows are written for this exact screen, for example the snap to the right side of
    // 801 pixels. When a check here fails, QtTest skips all the tests rather than running them
    // against wrong coordinates.
    void initTestCase() {
        QCOMPARE(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 801, 600));
        // addApplicationFont() gives -1 on failure. The fonts are loaded before any window exists
        // because text widths, and so the places where lines are cut, depend on them.
        for (const char* file : {"Inter-Regular.ttf", "Inter-Bold.ttf"}) {
            QVERIFY(QFontDatabase::addApplicationFont(resource(file, "fonts")) >= 0);
        }
        // Set on the application, so it also reaches separate top-level widgets and every window a
        // later test builds.
        qApp->setStyleSheet(QString::fromUtf8(velmora::gui::dark_stylesheet));
    }

    // Runs after each data row. The cursor is parked outside HOME, which ends at x 699 and y 549,
    // so the real pointer does not rest on the next window's menu and disturb the hover tests.
    void cleanup() {
        window.reset();
        QCursor::setPos(QPoint(790, 590));
    }

    // The style sheet finds the widgets by these names, so a name is part of the look.
    void widget_tree_data() {
        // The texts are those of a window whose menu has not been opened yet: the close button
        // reads " Close" here and becomes " Close App" with the first expansion.
        QTest::addColumn<QString>("object_name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("tooltip");
        QTest::newRow("logo") << "ToggleMenuButton"
                              << ""
                              << "Menu";
        QTest::newRow("always on top") << "AlwaysOnTopButton"
                                       << ""
                                       << "Toggle Always on Top";
        QTest::newRow("minimise") << "MinimizeButton"
                                  << ""
                                  << "Minimize";
        QTest::newRow("collapse") << "CollapseButton"
                                  << ""
                                  << "Collapse";
        QTest::newRow("recent dictations") << "HistoryButton"
                                           << ""
                                           << "Recent dictations";
        QTest::newRow("help") << "MenuHowToUseButton"
                              << " How to use"
                              << "How to use this app";
        QTest::newRow("settings") << "MenuSettingsButton"
                                  << " Settings"
                                  << "Open Settings";
        QTest::newRow("logout") << "MenuLogoutButton"
                                << " Logout"
                                << "Log out";
        QTest::newRow("close") << "MenuCloseButton"
                               << " Close"
                               << "Close app";
        QTest::newRow("login") << "LoginButton"
                               << " Login with Google"
                               << "";
        QTest::newRow("mic") << "MicButton"
                             << ""
                             << "Start Recording";
    }
    void widget_tree() {
        QFETCH(QString, object_name);
        QFETCH(QString, text);
        QFETCH(QString, tooltip);
        MainWindow w;
        // The search covers all descendants. Exactly one match is required, because a second
        // button with the same name would pick up the same style rules.
        const auto found = w.findChildren<QPushButton*>(object_name);
        QCOMPARE(found.size(), 1);
        QCOMPARE(found.first()->text(), text);
        QCOMPARE(found.first()->toolTip(), tooltip);
        // The login and mic rows are exempt from the icon check; every other row must have an
        // icon.
        QVERIFY(!found.first()->icon().isNull() || object_name == "LoginButton" ||
                object_name == "MicButton");
    }

    // The panel of recent dictations in the window: however many results and however long,
    // the window keeps its size and the list scrolls. Each text is plain (markup shows as
    // written), one line cut with an ellipsis where it does not fit, and its tooltip renders the
    // text character for character.
    void recent_dictations_panel_in_the_window_data() {
        // The column fits tells whether the text, folded to one line, has room in the label. The
        // row "long" has 23 x 40 = 920 characters: cut in the label, yet complete in the tooltip.
        // The last row has 3000 and is cut in both.
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("fits");
        QTest::newRow("short") << "Send the report tomorrow." << true;
        QTest::newRow("markup") << "<b>bold</b> & <a href='x'>link</a> <br> &amp;" << true;
        QTest::newRow("long") << QString("The quarterly numbers, ").repeated(40) << false;
        QTest::newRow("several lines") << "Dear team,\n\nthe meeting moves.\n  Regards" << true;
        QTest::newRow("longer than a tooltip shows")
            << QString("0123456789").repeated(300) << false;
    }
    void recent_dictations_panel_in_the_window() {
        QFETCH(QString, text);
        QFETCH(bool, fits);
        MainWindow& w = shown_window();
        // Taken before the panel opens, so growth caused by opening it would be noticed as well as
        // growth caused by filling it.
        const QRect before = w.geometry();
        w.history_button()->click();
        QVERIFY(w.is_history_panel_open());
        velmora::gui::RecentDictationsPanel* panel = w.history_panel();
        // As many entries as the list can hold, with the same text in both text fields, so that
        // one expected value serves both labels of an entry.
        std::vector<velmora::core::RecentDictation> entries(
            velmora::core::RecentDictations::CAPACITY,
            {text.toStdString(), text.toStdString(), std::chrono::system_clock::now()});
        panel->show_entries(entries, true);
        // Lets pending layout work run; sizes read before it could still be those of the empty
        // panel.
        QCoreApplication::processEvents();

        QCOMPARE(w.geometry(), before);
        QVERIFY(QGuiApplication::primaryScreen()->availableGeometry().contains(w.frameGeometry()));
        QCOMPARE(panel->entries().size(), int(entries.size()));
        // A maximum above zero means the content is taller than the visible part, so the list
        // scrolls instead of stretching the window.
        QVERIFY(panel->scroll_area()->verticalScrollBar()->maximum() > 0);
        // The bar has the panel's narrow look, though the scroll area styles it while it is
        // being made, before the bar has the name the rules select.
        QCOMPARE(panel->scroll_area()->verticalScrollBar()->width(), 8);
        // The panel's bottom-right corner is mapped into the central widget's coordinates; it
        // would fall outside if the panel ran past the window's right or lower side.
        QVERIFY(w.centralWidget()->geometry().contains(
            panel->mapTo(w.centralWidget(), panel->rect().bottomRight())));

        // All the entries hold the same text, so checking the first one is enough.
        for (const char* name : {"HistoryEntryTyped", "HistoryEntryShown"}) {
            auto* line = panel->entries().front()->findChild<velmora::gui::OneLineText*>(name);
            QVERIFY(line != nullptr);
            QCOMPARE(line->textFormat(), Qt::PlainText);
            QCOMPARE(line->full_text(), text);
            // The shown text, including an ellipsis, is measured in the label's own font and must
            // not be wider than the label.
            QVERIFY2(line->fontMetrics().horizontalAdvance(line->text()) <= line->width(),
                     qPrintable(line->text()));
            // simplified() trims both ends and folds every run of whitespace to one space, so the
            // row "several lines" becomes "Dear team, the meeting moves. Regards".
            const QString one_line = text.simplified();
            if (fits) {
                QCOMPARE(line->text(), one_line);
            } else {
                QVERIFY(line->text().endsWith(QChar(0x2026)));
                // Without its last character, the ellipsis, the shown text must be an exact
                // beginning of the full line, so nothing is dropped from the middle.
                QVERIFY(one_line.startsWith(line->text().chopped(1)));
            }
            QTextDocument tooltip;
            // The tooltip is parsed as HTML and turned back into plain text. Markup has to come
            // back as typed characters, and the line breaks and the two spaces before "Regards"
            // have to survive.
            tooltip.setHtml(line->toolTip());
            const QString rendered = tooltip.toPlainText();
            if (text.size() <= 2000) {
                QCOMPARE(rendered, text);
            } else {
                // For the 3000-character row the tooltip holds the first 2000 characters and an
                // ellipsis, 2001 in all.
                QCOMPARE(rendered, text.left(2000) + QChar(0x2026));
            }
        }
        // The data tag becomes part of the file name with spaces replaced, so the row "several
        // lines" ends in several_lines and rows do not overwrite each other.
        save_screenshot(render(&w), QStringLiteral("main_window_recent_dictations_%1")
                                        .arg(QTest::currentDataTag())
                                        .replace(' ', '_'));
    }

    // Checks what the constructor alone leaves behind. Other tests build on these values, such as
    // the clamping rows of resize_by_zone(), which rely on the 400 x 300 minimum.
    void constructed_state() {
        MainWindow w;
        QVERIFY(!w.isVisible());
        QVERIFY(w.isWindow());
        QVERIFY(w.windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(!w.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(w.testAttribute(Qt::WA_TranslucentBackground));
        QCOMPARE(w.windowTitle(), QStringLiteral("velmora"));
        QCOMPARE(w.size(), QSize(600, 450));
        QCOMPARE(w.minimumSize(), QSize(400, 300));
        QVERIFY(w.flows().core() != nullptr);

        // Views in their order, the loading one first; only the mic button waits for services.
        QCOMPARE(w.stacked_widget()->count(), 3);
        QCOMPARE(w.stacked_widget()->widget(0), w.loading_view());
        QCOMPARE(w.stacked_widget()->widget(1), w.login_view());
        QCOMPARE(w.stacked_widget()->widget(2), w.mic_view());
        QCOMPARE(w.stacked_widget()->currentWidget(), w.loading_view());
        QPushButton* mic_button = w.mic_view()->mic_button();
        QVERIFY(!mic_button->isEnabled());
        for (QPushButton* b : w.findChildren<QPushButton*>()) {
            if (b != mic_button) QVERIFY2(b->isEnabled(), qPrintable(b->objectName()));
        }

        // The status bar is the rounded panel's last row, not the main window's own bar.
        QCOMPARE(w.status_bar()->parentWidget(), w.centralWidget());
        const QLayout* central_layout = w.centralWidget()->layout();
        QCOMPARE(central_layout->indexOf(w.status_bar()), central_layout->count() - 1);
        QCOMPARE(central_layout->indexOf(w.frame_top()), 0);

        // The narrow menu already carries the wide form's texts.
        QCOMPARE(w.hover_menu().menu_frame()->maximumWidth(), 40);
        // A new window therefore differs from one whose menu has been collapsed once: after a
        // collapse the texts are empty and menuState reads "collapsed".
        for (QPushButton* b : menu_buttons(w)) {
            QCOMPARE(b->property("menuState").toString(), QStringLiteral("expanded"));
            QVERIFY(!b->text().isEmpty());
        }
        // The circle and the bubble exist from the start and are merely hidden, so tests can move
        // or show them before the first collapse.
        QVERIFY(!w.floating_circle()->isVisible());
        QVERIFY(!w.collapsed_display()->isVisible());
    }

    void resize_zone_boundaries_data() {
        QTest::addColumn<QPoint>("pos");
        QTest::addColumn<std::optional<ResizeEdge>>("zone");
        // An empty optional stands for a position in no resize zone.
        const std::optional<ResizeEdge> none;
        // The zone is the outermost six pixels on each side, distances 0 to 5 counted inclusively.
        // A corner needs both distances within that range.
        QTest::newRow("corner pixel") << QPoint(0, 0) << std::optional(ResizeEdge::top_left);
        QTest::newRow("5 from top and left") << QPoint(5, 5) << std::optional(ResizeEdge::top_left);
        QTest::newRow("6 from the left") << QPoint(6, 200) << none;
        QTest::newRow("5 from the left") << QPoint(5, 200) << std::optional(ResizeEdge::left);
        // The right border is the last pixel column, 599 in a 600-wide window.
        QTest::newRow("5 from the last column")
            << QPoint(594, 200) << std::optional(ResizeEdge::right);
        // 599 - 593 = 6, one pixel too far in, while 594 in the row above is 5 away and still
        // counts.
        QTest::newRow("6 from the last column") << QPoint(593, 200) << none;
        QTest::newRow("last row, 6 from the right")
            << QPoint(593, 449) << std::optional(ResizeEdge::bottom);
        // 3 from the left column and 449 - 444 = 5 from the last row: both are within 5, so the
        // corner is chosen before either single edge.
        QTest::newRow("bottom-left wins over left")
            << QPoint(3, 444) << std::optional(ResizeEdge::bottom_left);
        QTest::newRow("top-right") << QPoint(599, 5) << std::optional(ResizeEdge::top_right);
        QTest::newRow("bottom-right")
            << QPoint(594, 444) << std::optional(ResizeEdge::bottom_right);
        QTest::newRow("6 from the top") << QPoint(300, 6) << none;
        QTest::newRow("middle") << QPoint(300, 225) << none;
    }
    void resize_zone_boundaries() {
        QFETCH(QPoint, pos);
        QFETCH(std::optional<ResizeEdge>, zone);
        MainWindow w;
        // The rows use 599 and 449 as the last column and row, which holds only at this size.
        QCOMPARE(w.size(), QSize(600, 450));
        QCOMPARE(w.frame_drag()._get_resize_edge(pos), zone);
    }

    void resize_by_zone_data() {
        // Grab points lie two pixels inside the border: 597 = 599 - 2 and 447 = 449 - 2. Expected
        // rectangles follow from HOME: dragging the top-left corner by (-30, -20) gives x 70, y
        // 80, width 630 and height 470, with the bottom-right corner unmoved.
        QTest::addColumn<QPoint>("grab");  // window coordinates
        QTest::addColumn<QPoint>("delta");
        QTest::addColumn<QRect>("expected");
        QTest::addColumn<int>("cursor");
        QTest::newRow("top-left") << QPoint(2, 2) << QPoint(-30, -20) << QRect(70, 80, 630, 470)
                                  << int(Qt::SizeFDiagCursor);
        QTest::newRow("top-right") << QPoint(597, 2) << QPoint(25, -15) << QRect(100, 85, 625, 465)
                                   << int(Qt::SizeBDiagCursor);
        QTest::newRow("bottom-left") << QPoint(2, 447) << QPoint(-10, 30)
                                     << QRect(90, 100, 610, 480) << int(Qt::SizeBDiagCursor);
        QTest::newRow("bottom-right") << QPoint(597, 447) << QPoint(40, 25)
                                      << QRect(100, 100, 640, 475) << int(Qt::SizeFDiagCursor);
        QTest::newRow("left ignores the vertical motion")
            << QPoint(2, 200) << QPoint(-50, 33) << QRect(50, 100, 650, 450)
            << int(Qt::SizeHorCursor);
        QTest::newRow("right ignores the vertical motion")
            << QPoint(597, 200) << QPoint(20, -40) << QRect(100, 100, 620, 450)
            << int(Qt::SizeHorCursor);
        QTest::newRow("top on the title bar ignores the horizontal motion")
            << QPoint(300, 2) << QPoint(17, -30) << QRect(100, 70, 600, 480)
            << int(Qt::SizeVerCursor);
        QTest::newRow("bottom ignores the horizontal motion")
            << QPoint(300, 447) << QPoint(-60, 20) << QRect(100, 100, 600, 470)
            << int(Qt::SizeVerCursor);
        // Past the 400 x 300 minimum the moving side stops and the opposite one stays put.
        QTest::newRow("left stops at 400 wide")
            << QPoint(2, 200) << QPoint(300, 0) << QRect(300, 100, 400, 450)
            << int(Qt::SizeHorCursor);
        // 600 - 300 would leave 300, so the width is held at 400 and x stays 100. In the row above
        // it is x that gives way: the right side stays at 700, so the left one stops at 700 - 400
        // = 300.
        QTest::newRow("right stops at 400 wide")
            << QPoint(597, 200) << QPoint(-300, 0) << QRect(100, 100, 400, 450)
            << int(Qt::SizeHorCursor);
        // The pointer goes down to 200 below the old top, but the bottom side stays at 550, so the
        // top stops at 550 - 300 = 250.
        QTest::newRow("top stops at 300 high")
            << QPoint(300, 2) << QPoint(0, 200) << QRect(100, 250, 600, 300)
            << int(Qt::SizeVerCursor);
        QTest::newRow("bottom stops at 300 high")
            << QPoint(300, 447) << QPoint(0, -300) << QRect(100, 100, 600, 300)
            << int(Qt::SizeVerCursor);
        // Unlimited, the result would be x 360, y 340 and 340 x 210. Both axes are clamped, and
        // the corner stops at (700 - 400, 550 - 300).
        QTest::newRow("top-left stops at the minimum")
            << QPoint(2, 2) << QPoint(260, 240) << QRect(300, 250, 400, 300)
            << int(Qt::SizeFDiagCursor);
        QTest::newRow("bottom-right stops at the minimum")
            << QPoint(597, 447) << QPoint(-260, -240) << QRect(100, 100, 400, 300)
            << int(Qt::SizeFDiagCursor);
        // The axes are limited separately: 600 - 250 = 350 is raised to 400, while the top still
        // moves up by 30 and the height grows to 480.
        QTest::newRow("top-right: width clamped, height free")
            << QPoint(597, 2) << QPoint(-250, -30) << QRect(100, 70, 400, 480)
            << int(Qt::SizeBDiagCursor);
    }
    void resize_by_zone() {
        QFETCH(QPoint, grab);
        QFETCH(QPoint, delta);
        QFETCH(QRect, expected);
        QFETCH(int, cursor);
        MainWindow& w = shown_window();
        Pointer pointer(&w);
        // The window has no frame, so its geometry starts at the same point as its own
        // coordinates, and a plain sum gives the global position.
        const QPoint start = HOME.topLeft() + grab;

        pointer.hover(start);
        // The attribute tells a cursor set on the window itself from an inherited one, which
        // cursor() alone would not show.
        QVERIFY(w.testAttribute(Qt::WA_SetCursor));
        QCOMPARE(int(w.cursor().shape()), cursor);

        const velmora::gui::FramelessDrag& drag = w.frame_drag();
        pointer.press(start);
        QVERIFY(drag.resizing());
        // Halfway first: the result depends on where the pointer is, not on the path.
        pointer.drag(start + delta / 2);
        pointer.drag(start + delta);
        QCOMPARE(w.geometry(), expected);
        pointer.release(start + delta);
        // The release clears the edge, the start position and the start geometry together, so no
        // half-finished resize is left behind.
        QVERIFY(!drag.resizing() && !drag.resize_edge() && !drag.resize_start_pos() &&
                !drag.resize_start_geom());

        // Moving on after the release resizes nothing.
        pointer.drag(start + delta + QPoint(30, 30));
        QCOMPARE(w.geometry(), expected);
        // Away from the borders the window's cursor is unset again (a window's unset cursor
        // reads as the arrow).
        pointer.hover(w.geometry().center());
        QCOMPARE(w.cursor().shape(), Qt::ArrowCursor);
    }

    void drag_to_move_data() {
        QTest::addColumn<QPoint>("grab");  // window coordinates
        QTest::addColumn<bool>("moves");
        // Every grab point is more than five pixels away from each border, so no press here can
        // begin a resize. The status bar row is the closest, 449 - 440 = 9 from the last row.
        QTest::newRow("title text") << QPoint(80, 20) << true;
        QTest::newRow("empty title bar") << QPoint(350, 20) << true;
        QTest::newRow("logo above the menu") << QPoint(20, 20) << false;
        QTest::newRow("content area") << QPoint(300, 250) << false;
        QTest::newRow("status bar") << QPoint(300, 440) << false;
    }
    void drag_to_move() {
        QFETCH(QPoint, grab);
        QFETCH(bool, moves);
        MainWindow& w = shown_window();
        Pointer pointer(&w);
        const QPoint start = HOME.topLeft() + grab;
        const QPoint delta(37, 21);

        pointer.press(start);
        QVERIFY(!w.frame_drag().resizing());
        // Whether the window will move is settled by the press alone; no motion has been sent yet.
        QCOMPARE(w.frame_drag().drag_position().has_value(), moves);
        pointer.drag(start + delta / 2);
        pointer.drag(start + delta);
        // A moving window keeps its size and ends at (137, 121), which is HOME shifted by (37,
        // 21).
        QCOMPARE(w.geometry(), moves ? HOME.translated(delta) : HOME);
        pointer.release(start + delta);
        QVERIFY(!w.frame_drag().drag_position());
    }

    void other_buttons_neither_move_nor_resize_data() {
        QTest::addColumn<QPoint>("grab");
        QTest::newRow("title bar") << QPoint(350, 20);
        QTest::newRow("left border") << QPoint(2, 200);
    }
    void other_buttons_neither_move_nor_resize() {
        QFETCH(QPoint, grab);
        MainWindow& w = shown_window();
        Pointer pointer(&w);
        const QPoint start = HOME.topLeft() + grab;
        pointer.press(start, Qt::RightButton);
        QVERIFY(!w.frame_drag().resizing() && !w.frame_drag().drag_position());
        // Sent directly to the window, because Pointer::drag() would report the left button as
        // held.
        mouse(&w, QEvent::MouseMove, start + QPoint(40, 40), Qt::NoButton, Qt::RightButton);
        pointer.release(start + QPoint(40, 40), Qt::RightButton);
        QCOMPARE(w.geometry(), HOME);
    }

    void window_cannot_shrink_below_minimum() {
        MainWindow& w = shown_window();
        // The minimum size also limits a resize requested by code, not just one made by dragging a
        // border.
        w.resize(100, 100);
        QCOMPARE(w.size(), QSize(400, 300));
    }

    void menu_expands_at_once_with_texts_and_collapses_empty() {
        MainWindow& w = shown_window();
        QCOMPARE(w.close_button()->text(), QStringLiteral(" Close"));

        // The handler runs inside this call, so the texts, the logo frame's width and the running
        // animations are checked before the event loop turns again.
        send_simple_event(w.hover_menu().menu_frame(), QEvent::Enter);
        // Texts come before the widening.
        QCOMPARE(w.close_button()->text(), QStringLiteral(" Close App"));
        QCOMPARE(w.hover_menu().logo_frame()->width(), 220);
        QVERIFY(animation_running(w.hover_menu().animation()));
        QVERIFY(animation_running(w.hover_menu().animation2()));
        QCOMPARE(w.hover_menu().animation()->easingCurve().type(), QEasingCurve::InOutQuart);
        QTRY_COMPARE(w.hover_menu().menu_frame()->width(), 220);
        QTRY_VERIFY(!animation_running(w.hover_menu().animation2()));
        QCOMPARE(w.close_button()->text(), QStringLiteral(" Close App"));
        save_screenshot(render(&w), "main_window_menu_expanded");

        // Called directly, which skips the delay and the look at the pointer that follow a leave
        // event.
        w.hover_menu().collapse_menu();
        QCOMPARE(w.hover_menu().logo_frame()->maximumWidth(), 40);
        // While it narrows the texts stay.
        QTRY_VERIFY(w.hover_menu().menu_frame()->width() < 200);
        // Together with the wait for less than 200, this shows that the menu was caught part way,
        // so the text check below is made while it is still narrowing.
        QVERIFY(w.hover_menu().menu_frame()->width() > 40);
        QCOMPARE(w.close_button()->text(), QStringLiteral(" Close App"));
        QTRY_COMPARE(w.hover_menu().menu_frame()->width(), 40);
        // The texts may be cleared a little after the width reaches 40, so they get a wait of
        // their own.
        QTRY_COMPARE(w.close_button()->text(), QString());
        for (QPushButton* b : menu_buttons(w)) {
            QCOMPARE(b->text(), QString());
            QCOMPARE(b->property("menuState").toString(), QStringLiteral("collapsed"));
        }

        // Brings back the texts and the state at once; the loop below checks them before waiting
        // for the width.
        w.hover_menu().expand_menu();
        const QStringList texts{" How to use", " Settings", " Logout", " Close App"};
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(menu_buttons(w)[i]->text(), texts[i]);
            QCOMPARE(menu_buttons(w)[i]->property("menuState").toString(),
                     QStringLiteral("expanded"));
        }
        QTRY_COMPARE(w.hover_menu().menu_frame()->width(), 220);
    }

    void leaving_and_reentering_within_the_delay_keeps_the_menu() {
        MainWindow& w = shown_window();
        expand_fully(w);
        const QPointer<QPropertyAnimation> last = w.hover_menu().animation2();

        // Leaving merely starts the 200 ms timer. Entering again has to stop it, since the menu is
        // still fully open and there is nothing to animate.
        send_simple_event(w.hover_menu().menu_frame(), QEvent::Leave);
        QVERIFY(w.hover_menu().menu_collapse_timer().isActive());
        QCOMPARE(w.hover_menu().menu_collapse_timer().interval(), 200);
        send_simple_event(w.hover_menu().menu_frame(), QEvent::Enter);
        QVERIFY(!w.hover_menu().menu_collapse_timer().isActive());
        // A new expansion would replace animation2(), so the unchanged pointer shows that entering
        // again started none.
        QCOMPARE(w.hover_menu().animation2(), last);  // no new animation
        QVERIFY(!animation_running(w.hover_menu().animation2()));

        // The real cursor is parked away from the menu, so a timer still running would fire after
        // 200 ms and collapse it; 400 ms is enough to notice.
        QTest::qWait(400);  // well past the delay
        QCOMPARE(w.hover_menu().menu_frame()->width(), 220);
        QCOMPARE(w.close_button()->text(), QStringLiteral(" Close App"));
    }

    void delayed_collapse_depends_on_the_pointer_data() {
        QTest::addColumn<bool>("pointer_over_menu");
        QTest::newRow("pointer gone") << false;
        QTest::newRow("pointer back over the menu") << true;
    }
    void delayed_collapse_depends_on_the_pointer() {
        QFETCH(bool, pointer_over_menu);
        MainWindow& w = shown_window();
        expand_fully(w);
        // The point (100, 100) lies on the menu only while it is expanded to 220; at 40 wide it
        // would be beside it.
        const QPoint menu_point = w.hover_menu().menu_frame()->mapToGlobal(QPoint(100, 100));
        QCursor::setPos(pointer_over_menu ? menu_point : QPoint(790, 590));
        // The window system may apply a cursor move late, so the new position is awaited before
        // anything depends on it.
        QTRY_COMPARE(QCursor::pos(), pointer_over_menu ? menu_point : QPoint(790, 590));
        QTest::qWait(100);  // the window system's enter and leave for that move are delivered

        send_simple_event(w.hover_menu().menu_frame(), QEvent::Leave);
        // Creating the spy after the leave event misses nothing: the timer can fire only once the
        // event loop runs, and that starts in wait().
        QSignalSpy fired(&w.hover_menu().menu_collapse_timer(), &QTimer::timeout);
        QVERIFY(fired.wait(2000));
        if (pointer_over_menu) {
            // The leave event said the pointer had gone, but its real position decides when the
            // timer fires: over the menu, nothing starts to narrow.
            QVERIFY(!animation_running(w.hover_menu().animation2()));
            QCOMPARE(w.hover_menu().menu_frame()->width(), 220);
        } else {
            QTRY_COMPARE(w.hover_menu().menu_frame()->width(), 40);
            QTRY_COMPARE(w.close_button()->text(), QString());
        }
    }

    void collapse_during_expansion_starts_from_the_width_reached() {
        MainWindow& w = shown_window();
        send_simple_event(w.hover_menu().menu_frame(), QEvent::Enter);
        const QPointer<QPropertyAnimation> expanding = w.hover_menu().animation2();
        // Beyond 60 the menu has clearly left its starting width of 40. The width is then read
        // once, and it stays valid because no event loop runs before collapse_menu().
        QTRY_VERIFY(w.hover_menu().menu_frame()->width() > 60);
        const int reached = w.hover_menu().menu_frame()->width();
        QVERIFY(reached < 220);

        w.hover_menu().collapse_menu();
        // No event loop ran since the call, so the old animation was deleted inside
        // collapse_menu() itself rather than later.
        QVERIFY(expanding.isNull());  // the expansion is discarded, not left to fight
        // Starting from the width reached avoids a jump to 220 before the menu narrows.
        QCOMPARE(w.hover_menu().animation()->startValue().toInt(), reached);
        QCOMPARE(w.hover_menu().animation2()->startValue().toInt(), reached);
        QCOMPARE(w.hover_menu().animation2()->endValue().toInt(), 40);
        QTRY_COMPARE(w.hover_menu().menu_frame()->width(), 40);
        QTRY_COMPARE(w.logout_button()->property("menuState").toString(),
                     QStringLiteral("collapsed"));
    }

    void collapse_to_circle_and_back_data() {
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<bool>("snaps_left");
        QTest::addColumn<bool>("on_top");
        QTest::addColumn<bool>("bubble_was_shown");
        // The circle starts at the window's right - 60 - 10 and glides to the nearer side of
        // the 801-pixel primary screen: 0 on the left, the right edge otherwise.
        QTest::newRow("circle starts left of the middle")
            << QRect(20, 120, 420, 320) << true << false << false;
        // The window ends near x 650, so the circle starts near 580 and goes right. In the row
        // above the window ends near 440 and the circle starts near 370, its middle just short of
        // the screen's at about 400.
        QTest::newRow("circle starts right of the middle")
            << QRect(150, 60, 500, 380) << false << false << true;
        QTest::newRow("always on top stays on")
            << QRect(90, 140, 600, 400) << false << true << false;
    }
    void collapse_to_circle_and_back() {
        QFETCH(QRect, geometry);
        QFETCH(bool, snaps_left);
        QFETCH(bool, on_top);
        QFETCH(bool, bubble_was_shown);
        MainWindow& w = shown_window();
        // Changing window flags makes Qt hide the widget and can disturb its place, so this comes
        // before the geometry is set and awaited.
        if (on_top) w._toggle_always_on_top();
        w.setGeometry(geometry);
        QTRY_COMPARE(w.geometry(), geometry);
        // Leaves a bubble open from an earlier circle position. The collapse has to hide it and
        // start the circle from the window, not from (300, 300).
        if (bubble_was_shown) {
            w.floating_circle()->move(300, 300);
            w.collapsed_display()->show_alongside_circle(w.floating_circle());
            w.floating_circle()->hide();
        }
        // Connected before the click, so the end of the glide cannot be missed.
        QSignalSpy finished(w.floating_circle(), &FloatingCircleWidget::animation_finished_signal);

        w.collapse_button()->click();
        QVERIFY(!w.isVisible());
        QVERIFY(w.floating_circle()->isVisible());
        QVERIFY(!w.collapsed_display()->isVisible());
        QVERIFY(!w.floating_circle()->is_dragging());
        QVERIFY(finished.wait(3000));
        // The circle rests against the nearer side of the primary screen, as the circle itself
        // defines that edge, at the height it started from.
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        const int rest_x = snaps_left
                               ? available.left()
                               : FloatingCircleWidget::snap_target_x(available, available.right(),
                                                                     FloatingCircleWidget::SIZE);
        // The expected x comes from the circle's own helper. This check keeps the helper honest:
        // on the right the rest position has to be within two pixels of 800 - SIZE.
        QVERIFY(snaps_left || rest_x > available.right() - FloatingCircleWidget::SIZE - 2);
        // For the first row the window's top of 120 gives a rest position of (0, 130).
        const QPoint rest(rest_x, geometry.top() + 10);
        QCOMPARE(finished.first().first().toPoint(), rest);
        QCOMPARE(w.floating_circle()->pos(), rest);

        // A click on the circle's lower half brings the window back where it was.
        const QPoint lower_half = w.floating_circle()->mapToGlobal(QPoint(30, 45));
        // Pressed and released at the same point with no motion between, so it counts as a click
        // and not as a drag of the circle.
        press(w.floating_circle(), lower_half);
        release(w.floating_circle(), lower_half);
        QVERIFY(w.isVisible());
        QVERIFY(!w.floating_circle()->isVisible());
        QVERIFY(!w.collapsed_display()->isVisible());
        QTRY_COMPARE(w.geometry(), geometry);
        // The flag, the stored state and the button are compared separately, since the trip
        // through the circle must leave all three in agreement.
        QCOMPARE(w.is_always_on_top(), on_top);
        QCOMPARE(w.windowFlags().testFlag(Qt::WindowStaysOnTopHint), on_top);
        QCOMPARE(w.always_on_top_button()->isChecked(), on_top);
    }

    void display_text_reaches_the_bubble_only_while_collapsed_data() {
        QTest::addColumn<bool>("collapsed");
        QTest::newRow("window shown: display area only") << false;
        QTest::newRow("collapsed: the bubble shows again after the user closed it") << true;
    }
    void display_text_reaches_the_bubble_only_while_collapsed() {
        QFETCH(bool, collapsed);
        MainWindow& w = shown_window();
        if (collapsed) {
            w.hide_main_window_show_circle();
            w.flows().gui_update_display("first");
            QVERIFY(w.collapsed_display()->isVisible());
            // Plays the user closing the bubble: the signal is what the window hears, and hide()
            // is what the screen shows. The next text has to open the bubble again all the same.
            emit w.collapsed_display()->closed_by_user();
            w.collapsed_display()->hide();
        }
        // The line break and the tags must arrive unchanged in both places. No wait follows, so
        // the call has to finish its work before it returns.
        w.flows().gui_update_display("Line one\n<b>not markup</b>");
        QCOMPARE(w.mic_view()->llm_display_area()->toPlainText(),
                 QStringLiteral("Line one\n<b>not markup</b>"));
        QCOMPARE(w.collapsed_display()->isVisible(), collapsed);
        if (collapsed) {
            QCOMPARE(w.collapsed_display()->displayed_text(),
                     QStringLiteral("Line one\n<b>not markup</b>"));
        }
    }

    // Statuses and snackbars carry texts of the backend and of servers: markup in them arrives
    // as the characters that were sent, and the status label renders no rich text.
    void outside_text_is_shown_as_sent_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("bold") << QStringLiteral("<b>x</b>");
        QTest::newRow("link") << QStringLiteral(
            "Login Error: <a href=\"https://x.invalid\">here</a>");
        QTest::newRow("entity") << QStringLiteral("a &amp; b");
    }
    void outside_text_is_shown_as_sent() {
        QFETCH(QString, text);
        MainWindow& w = shown_window();
        w.flows().gui_update_status(text.toStdString(), std::string("red"));
        QTRY_COMPARE(w.login_view()->status_label()->text(), text);
        // text() returns the raw string whatever the format, so the comparison above would pass
        // for rendered markup too; the format has to be checked separately.
        QCOMPARE(w.login_view()->status_label()->textFormat(), Qt::PlainText);

        w.flows().gui_show_snackbar(text.toStdString());
        QTRY_COMPARE(w.status_bar()->currentMessage(), text);
    }

    // Closing cancels the window's tasks and waits for them, with the loop running, before it
    // quits, so no frame resumes after the window is gone. A clean-up that takes too long is
    // cut short (cancelled again) when the wait runs out.
    void closing_waits_for_cancelled_tasks_data() {
        // 300 ms ends by itself after the first cancellation. 10000 ms outlasts the wait, so that
        // task ends by the second one.
        QTest::addColumn<int>("cleanup_ms");
        QTest::newRow("clean-up within the wait") << 300;
        QTest::newRow("clean-up longer than the wait") << 10000;
    }
    void closing_waits_for_cancelled_tasks() {
        QFETCH(int, cleanup_ms);
        // Shared flags, because the coroutine can outlive this function's locals when a check
        // fails early.
        auto ended_while_alive = std::make_shared<bool>(false);
        auto resumed_after_gone = std::make_shared<bool>(false);
        MainWindow& w = shown_window();
        // The lambda captures nothing and takes everything as parameters: those are copied into
        // the coroutine frame, while captures would live in the lambda object and could be gone
        // when the task resumes.
        auto task = [](QPointer<MainWindow> window, std::chrono::milliseconds cleanup,
                       std::shared_ptr<bool> ended,
                       std::shared_ptr<bool> after_gone) -> velmora::async::Task<void> {
            try {
                // Sixty seconds is longer than the test takes, so this wait ends by cancellation.
                co_await velmora::async::sleep(std::chrono::seconds(60));
            } catch (const velmora::async::CancelledError&) {
                // The clean-up below still awaits, as a stop of a service does.
            }
            try {
                // A second cancellation is swallowed here too, so the task always reaches the
                // check of the window below.
                co_await velmora::async::sleep(cleanup);
            } catch (const velmora::async::CancelledError&) {
            }
            if (window) {
                *ended = true;
            } else {
                *after_gone = true;
            }
        };
        (void)w.flows()._create_tracked_task(task(QPointer<MainWindow>(&w),
                                                  std::chrono::milliseconds(cleanup_ms),
                                                  ended_while_alive, resumed_after_gone));
        // Started before close(), so the measured time covers the whole shutdown.
        QElapsedTimer clock;
        clock.start();
        w.close();
        // close() returns while the shutdown is still going on; the wait below runs the event loop
        // that lets the cancelled task proceed.
        QVERIFY(w.flows().is_closing());
        QTRY_VERIFY_WITH_TIMEOUT(!w.flows().is_closing(), 10000);
        // 3500 ms is far below the 10000 ms clean-up, so passing shows that the long row was cut
        // short.
        QVERIFY(clock.elapsed() < 2000 + 1500);  // the wait is bounded
        QVERIFY(*ended_while_alive);
        window.reset();
        // With the window destroyed, the loop runs on for half a second so that a frame still
        // waiting would resume and set the second flag.
        QTest::qWait(500);
        QVERIFY(!*resumed_after_gone);
    }

    void always_on_top_toggles_flag_button_and_icon() {
        MainWindow& w = shown_window();
        // Icons are compared as rendered 16-pixel images, because separately created QIcon objects
        // offer no useful comparison of what they draw.
        const QImage pinned =
            velmora::gui::_create_pin_icon(16, velmora::gui::ICON_COLOR, true).pixmap(16).toImage();
        const QImage unpinned = velmora::gui::_create_pin_icon(16, velmora::gui::ICON_COLOR, false)
                                    .pixmap(16)
                                    .toImage();
        // If both states looked the same, the icon checks below would pass without telling
        // anything.
        QVERIFY(pinned != unpinned);
        QCOMPARE(w.always_on_top_button()->icon().pixmap(16).toImage(), unpinned);

        w.always_on_top_button()->click();
        QVERIFY(w.is_always_on_top());
        // Qt hides a widget when its window flags change, so the toggle has to show the window
        // again.
        QVERIFY(w.isVisible());
        QVERIFY(w.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(w.windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(w.always_on_top_button()->isChecked());
        // Until the first click the tooltip is "Toggle Always on Top"; from then on it names what
        // the next click would do.
        QCOMPARE(w.always_on_top_button()->toolTip(), QStringLiteral("Disable Always on Top"));
        QCOMPARE(w.always_on_top_button()->icon().pixmap(16).toImage(), pinned);
        QTRY_COMPARE(w.geometry(), HOME);

        w.always_on_top_button()->click();
        QVERIFY(!w.is_always_on_top());
        QVERIFY(w.isVisible());
        QVERIFY(!w.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(!w.always_on_top_button()->isChecked());
        QCOMPARE(w.always_on_top_button()->toolTip(), QStringLiteral("Enable Always on Top"));
        QCOMPARE(w.always_on_top_button()->icon().pixmap(16).toImage(), unpinned);
    }

    // The help button opens the help window once: a second click raises the one that is open,
    // and after it was closed the next click opens a new one.
    void help_button_opens_one_help_window() {
        MainWindow& w = shown_window();
        w.how_to_use_button()->click();
        // A QPointer, so that the deletion of the window can be observed later without touching
        // freed memory.
        const QPointer<QWidget> first = w.how_to_use_dialog();
        QVERIFY(qobject_cast<velmora::gui::HowToUseWindow*>(first.data()) != nullptr);
        QVERIFY(first->isVisible());
        // As a child of the main window, the help window is destroyed along with it.
        QCOMPARE(first->parentWidget(), &w);

        w.how_to_use_button()->click();
        QCOMPARE(w.how_to_use_dialog(), first.data());
        QCOMPARE(w.findChildren<velmora::gui::HowToUseWindow*>().size(), 1);

        first->close();
        // Deletion may wait for the event loop, hence the repeated check. Afterwards
        // how_to_use_dialog() has to give null and not the old address.
        QTRY_VERIFY(first.isNull());  // deleted once closed
        QVERIFY(w.how_to_use_dialog() == nullptr);
        w.how_to_use_button()->click();
        QVERIFY(w.how_to_use_dialog() != nullptr);
        QVERIFY(w.how_to_use_dialog()->isVisible());
    }

    void screenshots_of_the_views_data() {
        QTest::addColumn<QString>("view");
        QTest::newRow("loading") << "loading";
        QTest::newRow("login") << "login";
        QTest::newRow("recording") << "mic";
    }
    void screenshots_of_the_views() {
        QFETCH(QString, view);
        MainWindow& w = shown_window();
        w.flows()._show_view_slot(view);
        if (view == QLatin1String("login")) {
            w.flows()._update_status_slot(QStringLiteral("Logged out."), QString());
        } else if (view == QLatin1String("mic")) {
            // The button is disabled in a new window until services are ready, so it is enabled by
            // hand to picture the ready state.
            w.mic_view()->mic_button()->setEnabled(true);
            w.flows()._update_mic_button_slot(false, QStringLiteral("Start Recording"),
                                              QStringLiteral("black_opacity_50"));
            w.flows().gui_update_display("Here is the rewritten sentence, ready to paste.");
        }
        // Lets the view change and the new texts be laid out before the picture is taken.
        QCoreApplication::processEvents();
        const QImage image = render(&w);
        // Only the rounded panel is painted: the corner outside it stays transparent.
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
        // The middle of the 600 x 450 window, where the panel has to be fully opaque.
        QCOMPARE(image.pixelColor(300, 225).alpha(), 255);
        save_screenshot(image, QStringLiteral("main_window_%1").arg(view));
    }
};

// Supplies main() with an application object. The class is defined in a .cpp file, so the moc
// output has to be included below for its slots to be found.
QTEST_MAIN(MainWindowTest)
#include "test_main_window.moc"
