// The splash screen: the panel's window, look and size; the logo and word mark scaled into their
// places in the middle (or white placeholders, with the log lines saying which picture failed);
// centring on the primary screen; and the one current instance, which may be ended more than
// once and closed again by whoever still holds it.

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>
#include <filesystem>
#include <memory>

#include "config/resources.h"
#include "gui/splash.h"
#include "gui_test_support.h"
#include "support/log_capture.h"

using velmora::gui::SplashScreen;

namespace {

// Points the resource lookup at a folder of the test's own while it lives: without a
// "resources" folder beside the executable the lookup uses the working directory.
class ResourceDir {
  public:
    ResourceDir() : _previous(QDir::currentPath()) {
        QDir(_dir.path()).mkpath(QStringLiteral("images"));
        QDir::setCurrent(_dir.path());
    }
    ~ResourceDir() { QDir::setCurrent(_previous); }
    ResourceDir(const ResourceDir&) = delete;
    ResourceDir& operator=(const ResourceDir&) = delete;

    void add_picture(const QString& name, QSize size) const {
        QImage image(size, QImage::Format_ARGB32);
        image.fill(QColor(0x40, 0x80, 0xC0));
        QVERIFY(image.save(_dir.path() + QStringLiteral("/images/") + name));
    }

  private:
    QTemporaryDir _dir;
    QString _previous;
};

// Counts the close events a widget receives.
class CloseCounter : public QObject {
  public:
    int closes = 0;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) ++closes;
        return QObject::eventFilter(watched, event);
    }
};

void delete_closed_windows() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

class SplashTest : public QObject {
    Q_OBJECT

    std::unique_ptr<LogCapture> _log;

  private slots:
    void initTestCase() {
        // The resource lookup must fall back to the working directory for the folders below.
        QCOMPARE(velmora::config::resource_dir(), std::filesystem::current_path());
    }
    void init() { _log = std::make_unique<LogCapture>(); }
    void cleanup() {
        velmora::gui::end_splash_screen();
        delete_closed_windows();
        _log.reset();
    }

    // The shipped pictures, from the build's resource folder (the tests' working directory).
    void panel_with_the_shipped_pictures() {
        SplashScreen splash;
        QCOMPARE(splash.windowFlags() & ~Qt::WindowType_Mask,
                 Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        QCOMPARE(splash.windowType(), Qt::SplashScreen);
        QCOMPARE(splash.styleSheet(),
                 QStringLiteral("background-color: rgba(0, 0, 0, 255); border-radius: 10px;"));
        QCOMPARE(splash.minimumSize(), QSize(700, 400));
        QCOMPARE(splash.maximumSize(), QSize(700, 400));
        QCOMPARE(splash.size(), QSize(700, 400));
        QVERIFY(!splash.isVisible());
        QVERIFY(!splash.testAttribute(Qt::WA_DeleteOnClose));  // only start_splash_screen's own

        const QPixmap logo(velmora::config::resource_path("velmora_logo.png", "images").c_str());
        const QPixmap word_mark(
            velmora::config::resource_path("velmora_text.png", "images").c_str());
        QVERIFY(!logo.isNull() && !word_mark.isNull());
        const QSize logo_size = splash.logo_label()->pixmap().size();
        const QSize word_mark_size = splash.text_label()->pixmap().size();
        QCOMPARE(logo_size, logo.size().scaled(80, 80, Qt::KeepAspectRatio));
        QCOMPARE(word_mark_size.height(), 80);
        QVERIFY(qAbs(word_mark_size.width() - word_mark.width() * 80.0 / word_mark.height()) <=
                1.0);
        QVERIFY(_log->has_message("Splash screen: velmora_logo.png loaded."));
        QVERIFY(_log->has_message("Splash screen: velmora_text.png loaded."));

        // Black everywhere but the row; the pictures are really drawn in the middle.
        const QImage shot = splash.grab().toImage();
        const QString home = qEnvironmentVariable("VELMORA_TEST_HOME");
        QVERIFY(shot.save(home + QStringLiteral("/splash.png")));
        gui_test::save_screenshot(shot, QStringLiteral("splash"));
        for (const QPoint p : {QPoint(20, 200), QPoint(350, 20), QPoint(680, 380)}) {
            QVERIFY2(gui_test::near(shot.pixelColor(p), Qt::black),
                     qPrintable(gui_test::describe(shot.pixelColor(p))));
        }
        const QRect row = splash.content_widget()->geometry();
        int lit = 0;
        for (int y = row.top(); y <= row.bottom(); ++y) {
            for (int x = row.left(); x <= row.right(); ++x) {
                if (qGray(shot.pixel(x, y)) > 64) ++lit;
            }
        }
        QVERIFY2(lit > row.width() * row.height() / 10, qPrintable(QString::number(lit)));
    }

    // Pictures of chosen sizes (or none): scaled into place, the row centred in the panel.
    void row_of_pictures_and_placeholders_data() {
        QTest::addColumn<QSize>("logo");       // invalid: no picture
        QTest::addColumn<QSize>("word_mark");  // invalid: no picture
        QTest::addColumn<QSize>("shown_logo");
        QTest::addColumn<QSize>("shown_word_mark");
        QTest::addColumn<QPoint>("row_at");  // (-1, -1): depends on the placeholder's font

        QTest::newRow("wide logo, wide word mark")
            << QSize(200, 100) << QSize(600, 150) << QSize(80, 40) << QSize(320, 80)
            << QPoint(135, 160);
        // 700 - (25 + 30 + 400) = 245: the half is rounded down.
        QTest::newRow("tall logo, small word mark scaled up")
            << QSize(50, 160) << QSize(100, 20) << QSize(25, 80) << QSize(400, 80)
            << QPoint(122, 160);
        QTest::newRow("logo missing")
            << QSize() << QSize(600, 150) << QSize() << QSize(320, 80) << QPoint(-1, -1);
        QTest::newRow("word mark missing")
            << QSize(200, 100) << QSize() << QSize(80, 40) << QSize() << QPoint(-1, -1);
        QTest::newRow("both missing") << QSize() << QSize() << QSize() << QSize() << QPoint(-1, -1);
    }
    void row_of_pictures_and_placeholders() {
        QFETCH(QSize, logo);
        QFETCH(QSize, word_mark);
        QFETCH(QSize, shown_logo);
        QFETCH(QSize, shown_word_mark);
        QFETCH(QPoint, row_at);
        const ResourceDir resources;
        if (logo.isValid()) resources.add_picture(QStringLiteral("velmora_logo.png"), logo);
        if (word_mark.isValid()) {
            resources.add_picture(QStringLiteral("velmora_text.png"), word_mark);
        }

        SplashScreen splash;
        const struct {
            QLabel* label;
            QSize shown;
            std::string file;
            QString placeholder;
        } pictures[] = {
            {splash.logo_label(), shown_logo, "velmora_logo.png", QStringLiteral("Logo Missing")},
            {splash.text_label(), shown_word_mark, "velmora_text.png",
             QStringLiteral("Text Missing")},
        };
        const std::string log = _log->text();
        for (const auto& picture : pictures) {
            const std::string path =
                velmora::config::resource_path(picture.file, "images").string();
            const std::string failed = "Splash screen: Failed to load " + picture.file + " from ";
            if (picture.shown.isValid()) {
                QCOMPARE(picture.label->pixmap().size(), picture.shown);
                QVERIFY(picture.label->text().isEmpty());
                QCOMPARE(level_of(log, "Splash screen: " + picture.file + " loaded."),
                         QStringLiteral("INFO"));
                QCOMPARE(_log->count(failed), std::size_t(0));
            } else {
                QVERIFY(picture.label->pixmap().isNull());
                QCOMPARE(picture.label->text(), picture.placeholder);
                QCOMPARE(picture.label->styleSheet(), QStringLiteral("color: white;"));
                picture.label->ensurePolished();
                QCOMPARE(picture.label->palette().color(QPalette::WindowText), QColor(Qt::white));
                QCOMPARE(level_of(log, failed + path), QStringLiteral("WARNING"));
                QCOMPARE(_log->count("Splash screen: " + picture.file + " loaded."),
                         std::size_t(0));
            }
        }

        // Logo, then word mark, side by side with 30 pixels between them, in a transparent row.
        QWidget* content = splash.content_widget();
        QCOMPARE(content->styleSheet(), QStringLiteral("background-color: transparent;"));
        QLayout* row = content->layout();
        splash.show();  // the row places its labels
        QVERIFY(QTest::qWaitForWindowExposed(&splash));
        QCOMPARE(row->spacing(), 30);
        QCOMPARE(row->contentsMargins(), QMargins());
        QCOMPARE(row->count(), 2);
        QCOMPARE(row->itemAt(0)->widget(), splash.logo_label());
        QCOMPARE(row->itemAt(1)->widget(), splash.text_label());
        QCOMPARE(splash.logo_label()->x(), 0);
        QCOMPARE(splash.text_label()->x(), splash.logo_label()->width() + 30);
        QCOMPARE(content->width(),
                 splash.logo_label()->width() + 30 + splash.text_label()->width());

        gui_test::save_screenshot(splash.grab().toImage(),
                                  QStringLiteral("splash_") + QTest::currentDataTag());

        if (row_at.x() >= 0) {
            QCOMPARE(content->pos(), row_at);
        } else {
            QCOMPARE(content->x(), (700 - content->width()) / 2);
            QCOMPARE(content->y(), (400 - content->height()) / 2);
        }
    }

    // The two synthetic screens: the primary one is 801 x 600, so the left edge is 50.5 rounded
    // down; the secondary one to its right is not used.
    void start_shows_the_panel_centred_on_the_primary_screen() {
        SplashScreen* splash = velmora::gui::start_splash_screen();
        QVERIFY(splash != nullptr);
        QCOMPARE(velmora::gui::splash_screen_instance(), splash);
        QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 801, 600));
        QVERIFY(splash->isVisible());
        QVERIFY(splash->testAttribute(Qt::WA_DeleteOnClose));
        QCOMPARE(splash->pos(), QPoint(50, 100));
        QCOMPARE(splash->screen(), QGuiApplication::primaryScreen());
    }

    void end_closes_the_current_panel_once() {
        QPointer<SplashScreen> splash = velmora::gui::start_splash_screen();
        CloseCounter counter;
        splash->installEventFilter(&counter);

        velmora::gui::end_splash_screen();
        QCOMPARE(velmora::gui::splash_screen_instance(), nullptr);
        QCOMPARE(counter.closes, 1);
        QVERIFY(splash);  // deleted only once the event loop gets to it
        QVERIFY(!splash->isVisible());

        velmora::gui::end_splash_screen();
        QCOMPARE(counter.closes, 1);
        QCOMPARE(velmora::gui::splash_screen_instance(), nullptr);
        delete_closed_windows();
        QVERIFY(!splash);
    }

    // The main window holds the panel the start-up ended and closes it again later, before and
    // after the deletion has happened.
    void holder_closes_the_ended_panel_again() {
        QPointer<QWidget> holder = velmora::gui::start_splash_screen();
        velmora::gui::end_splash_screen();
        QVERIFY(holder);
        holder->close();
        QVERIFY(!holder->isVisible());
        delete_closed_windows();
        QVERIFY(!holder);
        if (holder) holder->close();
    }

    // A panel deleted by someone else is not handed out any more.
    void instance_forgets_a_panel_deleted_elsewhere() {
        SplashScreen* splash = velmora::gui::start_splash_screen();
        delete splash;
        QCOMPARE(velmora::gui::splash_screen_instance(), nullptr);
        velmora::gui::end_splash_screen();
    }

    void start_again_closes_the_earlier_panel() {
        QPointer<SplashScreen> first = velmora::gui::start_splash_screen();
        SplashScreen* second = velmora::gui::start_splash_screen();
        QVERIFY(first != second);
        QVERIFY(!first || !first->isVisible());
        QVERIFY(second->isVisible());
        QCOMPARE(velmora::gui::splash_screen_instance(), second);
        delete_closed_windows();
        QVERIFY(!first);
    }
};

QTEST_MAIN(SplashTest)
#include "test_splash.moc"
