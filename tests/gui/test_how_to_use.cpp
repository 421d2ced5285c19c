// The help window: every text in its place and order, the rich-text blocks' structure and
// emphasis, the two pictures scaled into their boxes (or left out with a warning), scrolling in
// a small window, the dialog's look and its ways out, and the one-instance opening the main
// window relies on.

#include <QDir>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextList>
#include <QWheelEvent>
#include <QtTest>
#include <memory>

#include "config/resources.h"
#include "gui/how_to_use_window.h"
#include "gui/style_sheet.h"
#include "gui_test_support.h"
#include "support/log_capture.h"

using velmora::gui::HowToUseWindow;

namespace {

QString resource(const char* file, const char* folder) {
    return QString::fromStdString(velmora::config::resource_path(file, folder).string());
}

// Points the resource lookup at a folder of the test's own while it lives: the lookup falls
// back to the working directory when no "resources" folder stands beside the executable.
class ResourceDir {
  public:
    ResourceDir() : _previous(QDir::currentPath()) {
        QDir(_dir.path()).mkpath(QStringLiteral("images"));
        QDir::setCurrent(_dir.path());
    }
    ~ResourceDir() { QDir::setCurrent(_previous); }
    ResourceDir(const ResourceDir&) = delete;
    ResourceDir& operator=(const ResourceDir&) = delete;

    // A picture of the given size in the folder "images".
    void add_picture(const QString& name, QSize size) const {
        QImage image(size, QImage::Format_ARGB32);
        image.fill(QColor(0x40, 0x80, 0xC0));
        QVERIFY(image.save(_dir.path() + QStringLiteral("/images/") + name));
    }

  private:
    QTemporaryDir _dir;
    QString _previous;
};

// One entry of the page, top to bottom: a text label (by object name), a picture, or the
// closing stretch.
struct Entry {
    QString kind;  // the label's object name, "picture" or "stretch"
    QLabel* label = nullptr;
};

QList<Entry> page(const HowToUseWindow& window) {
    QList<Entry> entries;
    QLayout* layout = window.content_widget()->layout();
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->spacerItem() != nullptr) {
            entries.append({QStringLiteral("stretch"), nullptr});
            continue;
        }
        auto* label = qobject_cast<QLabel*>(item->widget());
        if (label == nullptr) {
            entries.append({QStringLiteral("other"), nullptr});
        } else if (!label->pixmap().isNull()) {
            entries.append({QStringLiteral("picture"), label});
        } else {
            entries.append({label->objectName(), label});
        }
    }
    return entries;
}

const QString TITLE = QStringLiteral("HowToUseTitleLabel");
const QString INTRO = QStringLiteral("HowToUseIntroLabel");
const QString SECTION = QStringLiteral("HowToUseSectionTitle");
const QString SUB_SECTION = QStringLiteral("HowToUseSubSectionTitle");
const QString STEPS = QStringLiteral("HowToUseStepsLabel");
const QString PICTURE = QStringLiteral("picture");
const QString STRETCH = QStringLiteral("stretch");

// The page as it must read, pictures included.
const QStringList FULL_PAGE = {TITLE,   INTRO,       SECTION, PICTURE,     SECTION, STEPS,
                               STEPS,   SUB_SECTION, STEPS,   SUB_SECTION, STEPS,   SUB_SECTION,
                               STEPS,   SECTION,     STEPS,   PICTURE,     SECTION, STEPS,
                               SECTION, STEPS,       STRETCH};
constexpr int HOME_PICTURE_ROW = 3;
constexpr int COLLAPSED_PICTURE_ROW = 15;
constexpr int USE_CASES_ROW = 17;

QStringList kinds(const QList<Entry>& entries) {
    QStringList result;
    for (const Entry& entry : entries) result << entry.kind;
    return result;
}

// The steps' rich text as Qt reads it: one block per paragraph or list item.
struct Fragment {
    QString text;
    bool bold;
    bool italic;
    QColor colour;
};
struct Block {
    QString text;
    bool in_list;
    QTextBlockFormat format;
    QList<Fragment> fragments;
};

QList<Block> blocks_of(const QString& rich_text) {
    QTextDocument document;
    document.setHtml(rich_text);
    QList<Block> result;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (block.text().isEmpty()) continue;
        Block entry{block.text(), block.textList() != nullptr, block.blockFormat(), {}};
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            entry.fragments.append({it.fragment().text(), format.fontWeight() >= QFont::DemiBold,
                                    format.fontItalic(), format.foreground().color()});
        }
        result.append(entry);
    }
    return result;
}

const QString BULLET = QStringLiteral("\u2022\u00a0\u00a0");

}  // namespace

class HowToUseTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        for (const char* file : {"Inter-Regular.ttf", "Inter-Bold.ttf"}) {
            QVERIFY(QFontDatabase::addApplicationFont(resource(file, "fonts")) >= 0);
        }
        velmora::gui::apply_application_style();
    }

    // The shipped artwork is found: the page holds both pictures where they belong.
    void page_order() {
        LogCapture log;
        HowToUseWindow window;
        QCOMPARE(kinds(page(window)), FULL_PAGE);
        QCOMPARE(page(window)[HOME_PICTURE_ROW].label, window.home_image_label());
        QCOMPARE(page(window)[COLLAPSED_PICTURE_ROW].label, window.collapsed_image_label());
        QCOMPARE(log.count("Failed to load"), std::size_t{0});
    }

    void plain_texts_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("text");
        QTest::newRow("title") << 0 << "How to Use velmora";
        QTest::newRow("introduction")
            << 1
            << "Velmora is your AI-powered assistant designed to streamline your writing, "
               "comprehension, and creative tasks.Here's how to get started:";
        QTest::newRow("home section") << 2 << "Home Page Guide:";
        QTest::newRow("modes section") << 4 << "Activation Modes:";
        QTest::newRow("modes lead")
            << 5
            << "velmora offers two ways to activate the AI assistant after the microphone is "
               "turned on (green):";
        QTest::newRow("typing") << 7 << "1. AI Assisted Typing";
        QTest::newRow("correction") << 9 << "2. AI Assisted Correction/Replacement";
        QTest::newRow("explanation") << 11 << "3. AI Assisted Explanation";
        QTest::newRow("circular section") << 13 << "When the App is Collapsed (Circular Mode):";
        QTest::newRow("use cases section") << 16 << "Possible Use Cases:";
        QTest::newRow("internet section") << 18 << "Internet Connectivity & Data:";
        QTest::newRow("internet")
            << 19
            << "The AI assistant uses models that usually need internet. If your command "
               "requires real-time info (e.g., 'What's the weather?'), the assistant can fetch "
               "it if the AI service supports it.";
    }

    // Shown as written: plain text (an "&" or "<" is no markup), wrapped.
    void plain_texts() {
        QFETCH(int, row);
        QFETCH(QString, text);
        HowToUseWindow window;
        QLabel* label = page(window)[row].label;
        QCOMPARE(label->text(), text);
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QVERIFY(label->wordWrap());
    }

    void titles_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("point_size");
        QTest::addColumn<QString>("colour");
        QTest::newRow("page title") << 0 << 20 << "#ffffff";
        QTest::newRow("section title") << 2 << 14 << "#7f00ff";
        QTest::newRow("sub-section title") << 7 << 12 << "#e0e0e0";
    }

    void titles() {
        QFETCH(int, row);
        QFETCH(int, point_size);
        QFETCH(QString, colour);
        HowToUseWindow window;
        QLabel* label = page(window)[row].label;
        label->ensurePolished();
        QCOMPARE(label->font().pointSize(), point_size);
        QVERIFY(label->font().weight() >= QFont::DemiBold);
        QCOMPARE(label->font().family(), QStringLiteral("Inter"));
        QCOMPARE(label->palette().color(QPalette::WindowText).name(), colour);
        if (row == 0) QVERIFY(label->alignment() & Qt::AlignHCenter);
    }

    void rich_blocks_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("list_items");
        QTest::addColumn<QString>("letters");  // the lettered paragraphs' letters, in order
        QTest::addColumn<int>("bullets");
        QTest::addColumn<QStringList>("bold");
        QTest::addColumn<QStringList>("italic");
        QTest::newRow("A activation modes")
            << 6 << 2 << "" << 0
            << QStringList{"Wake Word Mode:", "Direct Mode:",
                           "Settings > Transcription > Activation Mode"}
            << QStringList{};
        QTest::newRow("B typing") << 8 << 0 << "abcdef" << 0
                                  << QStringList{"microphone button", "red", "green"}
                                  << QStringList{"one second", "e-mail"};
        QTest::newRow("C correction") << 10 << 0 << "abcde" << 0 << QStringList{}
                                      << QStringList{"one second", "professional"};
        QTest::newRow("D explanation") << 12 << 0 << "abcd" << 0 << QStringList{"display window"}
                                       << QStringList{"one second", "explain"};
        QTest::newRow("E circular mode")
            << 14 << 0 << "" << 3 << QStringList{"top half", "bottom half"} << QStringList{};
        QTest::newRow("F use cases")
            << USE_CASES_ROW << 0 << "" << 9 << QStringList{"Drafting:",
                                                            "Refinement:",
                                                            "Coding:",
                                                            "Learning:",
                                                            "Information Retrieval:",
                                                            "Brainstorming:",
                                                            "Translation:",
                                                            "Data Entry:",
                                                            "Meeting Support:"}
            << QStringList{};
    }

    // Each block's structure and emphasis as Qt reads it, with the paragraph look that the
    // window's style sheet cannot give to rich text: 4 px after each paragraph, 1.6 line height,
    // bold runs white, italic runs #B0B0B0.
    void rich_blocks() {
        QFETCH(int, row);
        QFETCH(int, list_items);
        QFETCH(QString, letters);
        QFETCH(int, bullets);
        QFETCH(QStringList, bold);
        QFETCH(QStringList, italic);
        HowToUseWindow window;
        QLabel* label = page(window)[row].label;
        QCOMPARE(label->objectName(), STEPS);
        QCOMPARE(label->textFormat(), Qt::RichText);
        QVERIFY(label->wordWrap());
        // The wake word is named wherever it may be said.
        if (row <= 12) QVERIFY(label->text().contains(QStringLiteral("Zelo")));

        const QList<Block> blocks = blocks_of(label->text());
        QString seen_letters;
        int seen_bullets = 0;
        int seen_items = 0;
        QStringList seen_bold;
        QStringList seen_italic;
        for (const Block& block : blocks) {
            if (block.in_list) ++seen_items;
            if (block.text.startsWith(BULLET)) ++seen_bullets;
            if (block.text.size() > 2 && block.text[1] == QLatin1Char('.') &&
                block.text[2] == QLatin1Char(' ') && block.text[0].isLower()) {
                seen_letters += block.text[0];
            }
            QCOMPARE(block.format.bottomMargin(), 4.0);
            QCOMPARE(block.format.lineHeightType(), int(QTextBlockFormat::ProportionalHeight));
            QCOMPARE(block.format.lineHeight(), 160.0);
            for (const Fragment& fragment : block.fragments) {
                if (fragment.bold) {
                    seen_bold << fragment.text;
                    QCOMPARE(fragment.colour.name(), QStringLiteral("#ffffff"));
                }
                if (fragment.italic) {
                    seen_italic << fragment.text;
                    QCOMPARE(fragment.colour.name(), QStringLiteral("#b0b0b0"));
                }
            }
        }
        QCOMPARE(seen_items, list_items);
        QCOMPARE(seen_letters, letters);
        QCOMPARE(seen_bullets, bullets);
        // Every bullet paragraph is a bullet paragraph from its first character.
        if (bullets > 0) {
            const int plain_paragraphs = int(blocks.size()) - bullets;
            for (int i = plain_paragraphs; i < blocks.size(); ++i) {
                QVERIFY2(blocks[i].text.startsWith(BULLET), qPrintable(blocks[i].text));
            }
        }
        const QString all_bold = seen_bold.join(QLatin1Char('|'));
        for (const QString& phrase : bold) {
            QVERIFY2(all_bold.contains(phrase), qPrintable(phrase + " not bold in " + all_bold));
        }
        const QString all_italic = seen_italic.join(QLatin1Char('|'));
        for (const QString& phrase : italic) {
            QVERIFY2(all_italic.contains(phrase),
                     qPrintable(phrase + " not italic in " + all_italic));
        }
        // The use cases are each introduced by their bold label.
        if (bullets == 9) {
            for (int i = 0; i < bold.size(); ++i) {
                QVERIFY2(blocks[i].text.startsWith(BULLET + bold[i]), qPrintable(blocks[i].text));
            }
        }
    }

    // What the document says must also reach the screen: the label paints its bold runs white,
    // brighter than any of its ordinary text (#C0C0C0).
    void bold_text_painted_white() {
        HowToUseWindow window;
        window.show();
        QLabel* label = page(window)[USE_CASES_ROW].label;
        const QImage image = gui_test::render(label);
        int brightest = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.alpha() == 255)
                    brightest = std::max(brightest, std::min({c.red(), c.green(), c.blue()}));
            }
        }
        QVERIFY2(brightest >= 0xF0, qPrintable(QString::number(brightest)));
    }

    void picture_scaling_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("shown");
        QTest::newRow("home, as wide as the box")
            << "home.png" << QSize(1200, 800) << QSize(600, 400);
        QTest::newRow("home, tall") << "home.png" << QSize(300, 900) << QSize(133, 400);
        QTest::newRow("home, wide") << "home.png" << QSize(2000, 500) << QSize(600, 150);
        QTest::newRow("home, small, enlarged") << "home.png" << QSize(100, 50) << QSize(600, 300);
        QTest::newRow("collapsed, wide") << "collapsed.png" << QSize(1000, 640) << QSize(500, 320);
        QTest::newRow("collapsed, tall") << "collapsed.png" << QSize(200, 1000) << QSize(100, 500);
        QTest::newRow("collapsed, square") << "collapsed.png" << QSize(64, 64) << QSize(500, 500);
    }

    // Each picture fits its own box with its aspect ratio kept, centred on the page.
    void picture_scaling() {
        QFETCH(QString, file);
        QFETCH(QSize, source);
        QFETCH(QSize, shown);
        ResourceDir resources;
        resources.add_picture(QStringLiteral("home.png"), QSize(10, 10));
        resources.add_picture(QStringLiteral("collapsed.png"), QSize(10, 10));
        resources.add_picture(file, source);
        HowToUseWindow window;
        QLabel* label = file == QStringLiteral("home.png") ? window.home_image_label()
                                                           : window.collapsed_image_label();
        QVERIFY(label != nullptr);
        QCOMPARE(label->pixmap().deviceIndependentSize().toSize(), shown);
        QVERIFY(label->alignment() & Qt::AlignHCenter);
    }

    // The shipped artwork as the window shows it.
    void shipped_pictures() {
        HowToUseWindow window;
        QVERIFY(window.home_image_label() != nullptr);
        QVERIFY(window.collapsed_image_label() != nullptr);
        const QSizeF home = window.home_image_label()->pixmap().deviceIndependentSize();
        const QSizeF collapsed = window.collapsed_image_label()->pixmap().deviceIndependentSize();
        QVERIFY(home.width() <= 600 && home.height() <= 400);
        QVERIFY(home.width() == 600 || home.height() == 400);
        QVERIFY(collapsed.width() <= 500 && collapsed.height() <= 500);
        QVERIFY(collapsed.width() == 500 || collapsed.height() == 500);
        const QImage home_source(resource("home.png", "images"));
        QVERIFY(qAbs(home.width() / home.height() -
                     double(home_source.width()) / home_source.height()) < 0.01);
    }

    void missing_pictures_data() {
        QTest::addColumn<bool>("with_home");
        QTest::addColumn<bool>("with_collapsed");
        QTest::newRow("both missing") << false << false;
        QTest::newRow("home missing") << false << true;
        QTest::newRow("collapsed missing") << true << false;
    }

    // A missing picture leaves no gap in the page, only its warning in the log.
    void missing_pictures() {
        QFETCH(bool, with_home);
        QFETCH(bool, with_collapsed);
        ResourceDir resources;
        if (with_home) resources.add_picture(QStringLiteral("home.png"), QSize(60, 40));
        if (with_collapsed) resources.add_picture(QStringLiteral("collapsed.png"), QSize(50, 32));
        LogCapture log;
        HowToUseWindow window;

        QStringList expected = FULL_PAGE;
        if (!with_collapsed) expected.removeAt(COLLAPSED_PICTURE_ROW);
        if (!with_home) expected.removeAt(HOME_PICTURE_ROW);
        QCOMPARE(kinds(page(window)), expected);
        QCOMPARE(window.home_image_label() != nullptr, with_home);
        QCOMPARE(window.collapsed_image_label() != nullptr, with_collapsed);
        QCOMPARE(log.has_message("Failed to load home.png"), !with_home);
        QCOMPARE(log.has_message("Failed to load collapsed.png"), !with_collapsed);
        QCOMPARE(log.count(" - WARNING - "),
                 std::size_t(!with_home) + std::size_t(!with_collapsed));
        // The texts that follow the pictures are all still there.
        QCOMPARE(page(window).last().kind, STRETCH);
        QCOMPARE(page(window)[int(expected.size()) - 2].label->text().left(22),
                 QStringLiteral("The AI assistant uses "));
    }

    void window_properties() {
        QWidget parent;
        HowToUseWindow window(&parent);
        QCOMPARE(window.windowTitle(), QStringLiteral("How to use velmora"));
        QCOMPARE(window.objectName(), QStringLiteral("HowToUseDialog"));
        QVERIFY(window.isModal());
        QCOMPARE(window.windowModality(), Qt::ApplicationModal);
        QCOMPARE(window.windowType(), Qt::Dialog);
        QVERIFY(!(window.windowFlags() & Qt::FramelessWindowHint));
        QCOMPARE(window.minimumSize(), QSize(700, 600));
        QCOMPARE(window.parentWidget(), &parent);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.resize(400, 300);
        QCOMPARE(window.size(), QSize(700, 600));

        QCOMPARE(window.scroll_area()->objectName(), QStringLiteral("HowToUseScrollArea"));
        QVERIFY(window.scroll_area()->widgetResizable());
        QCOMPARE(window.scroll_area()->frameShape(), QFrame::NoFrame);
        QCOMPARE(window.scroll_area()->widget(), window.content_widget());
        QCOMPARE(window.content_widget()->objectName(), QStringLiteral("HowToUseContentWidget"));
        QCOMPARE(window.close_button()->objectName(), QStringLiteral("HowToUseCloseButton"));
        QCOMPARE(window.close_button()->text(), QStringLiteral("Close"));
        // The button sits in the middle of the row below the page.
        const QRect button = window.close_button()->geometry();
        QVERIFY(qAbs(button.center().x() - window.width() / 2) <= 1);
        QVERIFY(button.top() > window.scroll_area()->geometry().bottom());
    }

    // The window's look, sampled where nothing but the background shows.
    void colours_data() {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("dialog margin") << "dialog" << QColor(0x1E, 0x1E, 0x2E);
        QTest::newRow("page margin") << "page" << QColor(0x2D, 0x2F, 0x41);
        QTest::newRow("close button") << "button" << QColor(0x6A, 0x0D, 0xAD);
        QTest::newRow("scroll bar handle") << "handle" << QColor(0x4A, 0x4C, 0x62);
    }

    void colours() {
        QFETCH(QString, where);
        QFETCH(QColor, colour);
        HowToUseWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QImage image = gui_test::render(&window);
        QPoint at;
        if (where == QStringLiteral("dialog")) at = QPoint(8, 8);
        if (where == QStringLiteral("page"))
            at = window.scroll_area()->geometry().topLeft() + QPoint(10, 10);
        if (where == QStringLiteral("button")) {
            const QRect button = window.close_button()->geometry();
            at = QPoint(button.left() + 6, button.center().y());
        }
        if (where == QStringLiteral("handle")) {
            QScrollBar* bar = window.scroll_area()->verticalScrollBar();
            at = bar->mapTo(&window, QPoint(bar->width() / 2, 12));
        }
        QCOMPARE_COLOR(image.pixelColor(at), colour, 2);
    }

    // At its smallest the page is far taller than its view: the wheel scrolls it, the end is
    // reachable, and the title and the Close button stay where they can be used.
    void scrolling() {
        HowToUseWindow window;
        window.resize(700, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QScrollArea* area = window.scroll_area();
        QScrollBar* bar = area->verticalScrollBar();
        QVERIFY(window.content_widget()->height() > area->viewport()->height());
        QVERIFY(bar->isVisible());
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), 0);
        // The content follows the view's width: nothing runs off to the right.
        QCOMPARE(area->horizontalScrollBar()->maximum(), 0);

        QLabel* title = page(window).first().label;
        const auto shown_in_view = [&](QWidget* widget) {
            const QRect in_view(widget->mapTo(area->viewport(), QPoint(0, 0)), widget->size());
            return area->viewport()->rect().intersects(in_view);
        };
        QVERIFY(shown_in_view(title));
        QVERIFY(window.rect().contains(window.close_button()->geometry()));
        gui_test::save_screenshot(gui_test::render(&window), QStringLiteral("how_to_use_top"));

        const QPointF centre = QPointF(area->viewport()->rect().center());
        QWheelEvent wheel(centre, area->viewport()->mapToGlobal(centre), QPoint(), QPoint(0, -120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(area->viewport(), &wheel);
        QVERIFY(bar->value() > 0);

        for (int part : {1, 2}) {
            bar->setValue(bar->maximum() * part / 3);
            gui_test::save_screenshot(gui_test::render(&window),
                                      QStringLiteral("how_to_use_middle_%1").arg(part));
        }
        bar->setValue(bar->maximum());
        QLabel* last = page(window)[int(FULL_PAGE.size()) - 2].label;
        QVERIFY(shown_in_view(last));
        QVERIFY(!shown_in_view(title));
        QVERIFY(window.rect().contains(window.close_button()->geometry()));
        gui_test::save_screenshot(gui_test::render(&window), QStringLiteral("how_to_use_bottom"));
    }

    void ways_out_data() {
        QTest::addColumn<bool>("escape");
        QTest::addColumn<int>("result");
        QTest::newRow("Close") << false << int(QDialog::Accepted);
        QTest::newRow("Escape") << true << int(QDialog::Rejected);
    }

    void ways_out() {
        QFETCH(bool, escape);
        QFETCH(int, result);
        HowToUseWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.setResult(-1);
        if (escape) {
            QTest::keyClick(&window, Qt::Key_Escape);
        } else {
            QTest::mouseClick(window.close_button(), Qt::LeftButton);
        }
        QVERIFY(!window.isVisible());
        QCOMPARE(window.result(), result);
    }

    // The main window's help button: one visible dialog at most; a second request brings the
    // open one forward; once closed it is gone and the next request builds a new one.
    void one_instance() {
        QWidget main_window;
        main_window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main_window));
        QPointer<QWidget> held;

        HowToUseWindow* first = HowToUseWindow::show_or_raise(held, &main_window);
        QVERIFY(first != nullptr);
        QCOMPARE(held.data(), first);
        QCOMPARE(first->parentWidget(), &main_window);
        QVERIFY(first->isVisible());  // shown without waiting for it to close
        QVERIFY(QTest::qWaitForWindowActive(first));

        QWidget other;
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QCOMPARE(HowToUseWindow::show_or_raise(held, &main_window), first);
        QVERIFY(QTest::qWaitForWindowActive(first));
        QCOMPARE(main_window.findChildren<HowToUseWindow*>().size(), 1);

        QTest::mouseClick(first->close_button(), Qt::LeftButton);
        QTRY_VERIFY(held.isNull());
        QCOMPARE(main_window.findChildren<HowToUseWindow*>().size(), 0);

        HowToUseWindow* second = HowToUseWindow::show_or_raise(held, &main_window);
        QVERIFY(second->isVisible());
        QCOMPARE(held.data(), second);

        // A dialog that is kept but hidden is not reused.
        second->hide();
        HowToUseWindow* third = HowToUseWindow::show_or_raise(held, &main_window);
        QVERIFY(third != second);
        QVERIFY(third->isVisible());
        QCOMPARE(held.data(), third);
    }
};

QTEST_MAIN(HowToUseTest)
#include "test_how_to_use.moc"
