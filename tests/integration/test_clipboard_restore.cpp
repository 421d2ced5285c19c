// What the user had on the clipboard around a paste or a copy of the highlighted text, against a
// real X display: the other process that held it, its formats with their exact bytes, a copy made
// while our text was on the clipboard, and the mark that keeps our text out of clipboard history.

#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMap>
#include <QtTest>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "async/async.h"
#include "diagnostics/log_upload.h"
#include "pipeline/text_insertion.h"
#include "platform/text_input.h"
#include "support/log_capture.h"
#include "support/paste_target_process.h"
#include "support/watched_text_input.h"

// Xlib last: its macros would break the Qt headers.
#include <X11/Xlib.h>

using namespace velmora;
using namespace std::chrono_literals;

namespace {

constexpr auto HINT = "x-kde-passwordManagerHint";

// A small picture with distinct pixels, as PNG bytes.
QByteArray png_picture() {
    QImage image(7, 5, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgba(x * 30, y * 50, 90, 200));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The target's clipboard log: format → bytes, as it saw them at its last paste.
QMap<QString, QByteArray> read_listing(const QString& path) {
    QMap<QString, QByteArray> listing;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return listing;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const auto blank = line.indexOf(' ');
        if (blank > 0)
            listing.insert(QString::fromUtf8(line.left(blank)),
                           QByteArray::fromBase64(line.mid(blank + 1)));
    }
    return listing;
}

QString clipboard_text() {
    return QString::fromStdString(platform::text_input().read_clipboard_text());
}

}  // namespace

class ClipboardRestoreTest : public QObject {
    Q_OBJECT

    // Which window, if any, holds the clipboard now, as the X server says.
    Window clipboard_owner() const {
        return XGetSelectionOwner(_display, XInternAtom(_display, "CLIPBOARD", False));
    }

  private slots:
    void initTestCase() {
        QVERIFY2(QGuiApplication::platformName() == "xcb", "these tests need an X display");
        _display = XOpenDisplay(nullptr);
        QVERIFY(_display != nullptr);
    }
    void cleanupTestCase() {
        if (_display != nullptr) XCloseDisplay(_display);
    }
    void init() {
        platform::set_text_input(nullptr);
        _input.emplace(platform::text_input());
        platform::set_text_input(&*_input);
        _log.emplace();
    }
    void cleanup() {
        platform::set_text_input(nullptr);
        _input.reset();
        diagnostics::wait_for_log_uploads_idle(10s);
        _log.reset();
    }

    // The user's copy in another application, in several formats, is on the clipboard again
    // after a paste or a copy of the highlighted text, byte for byte; and what the focused
    // application saw during a paste was our text with the mark, not a mix with the user's.
    void earlier_content_comes_back_whole_data() {
        QTest::addColumn<bool>("paste");
        QTest::addColumn<QStringList>("types");
        QTest::addColumn<QByteArrayList>("contents");
        const QByteArray html = "<p>Meet <b>at noon</b> &amp; bring the <i>plans</i></p>";
        QTest::newRow("paste, rich text") << true << QStringList{"text/html", "text/plain"}
                                          << QByteArrayList{html, "Meet at noon & bring the plans"};
        QTest::newRow("paste, picture")
            << true << QStringList{"image/png"} << QByteArrayList{png_picture()};
        QTest::newRow("paste, files")
            << true << QStringList{"text/uri-list", "x-special/gnome-copied-files"}
            << QByteArrayList{"file:///tmp/a%20b.txt\r\nfile:///tmp/c.txt\r\n",
                              "copy\nfile:///tmp/a%20b.txt\nfile:///tmp/c.txt"};
        QTest::newRow("check, rich text and picture")
            << false << QStringList{"text/html", "text/plain", "image/png"}
            << QByteArrayList{html, "Meet at noon", png_picture()};
    }
    void earlier_content_comes_back_whole() {
        QFETCH(bool, paste);
        QFETCH(QStringList, types);
        QFETCH(QByteArrayList, contents);
        QTemporaryDir dir;
        QStringList options{"--clipboard-log", dir.filePath("listing")};
        for (int i = 0; i < types.size(); ++i) {
            const QString path = dir.filePath(QString::number(i));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly) &&
                    file.write(contents[i]) == contents[i].size());
            file.close();
            options << "--clipboard" << types[i] + '=' + path;
        }
        const QString highlighted = "Highlighted words";
        PasteTargetProcess target(VELMORA_PASTE_TARGET, paste ? QString() : highlighted, !paste,
                                  options);
        QVERIFY(target.wait_for_report("owner"));
        QVERIFY(target.wait_for_focus(_display));
        const Window owner = clipboard_owner();
        QVERIFY(owner != None);

        if (paste) {
            async::run_until_complete(pipeline::execute_paste("dictated words"));
            QTRY_COMPARE_WITH_TIMEOUT(target.text(), QString("dictated words"), 5000);
            const auto seen = read_listing(dir.filePath("listing"));
            QCOMPARE(seen.value("text/plain"), QByteArray("dictated words"));
            QCOMPARE(seen.value(HINT), QByteArray("secret"));
            for (const auto& type : types) {
                if (type != "text/plain") QVERIFY2(!seen.contains(type), qPrintable(type));
            }
        } else {
            const auto found = async::run_until_complete(pipeline::check_clipboard_overwrite());
            QVERIFY2(!found.failed(), found.error.c_str());
            QCOMPARE(QString::fromStdString(found.text.value_or("<none>")), highlighted);
        }
        QVERIFY(clipboard_owner() != owner);  // the earlier content is served by this process now

        // What another application gets from the clipboard now: the target pastes it again.
        QVERIFY(QFile::remove(dir.filePath("listing")) || !QFile::exists(dir.filePath("listing")));
        _input->send_shortcut('v');
        QVERIFY(wait_until([&] { return QFile::exists(dir.filePath("listing")); }));
        const auto restored = read_listing(dir.filePath("listing"));
        for (int i = 0; i < types.size(); ++i) {
            QVERIFY2(restored.contains(types[i]), qPrintable(types[i]));
            QCOMPARE(restored.value(types[i]), contents[i]);
        }
        QVERIFY(!restored.contains(HINT));
    }

    // A copy made while our text waited on the clipboard is the newer one: it stays.
    void copy_during_the_paste_is_kept() {
        QGuiApplication::clipboard()->setText("earlier");
        PasteTargetProcess target(VELMORA_PASTE_TARGET, {}, false,
                                  {"--copy-on-paste", "copied meanwhile"});
        QVERIFY(target.wait_for_focus(_display));
        // The copy lands before the paste's wait is over, whatever the machine's load.
        bool copied = false;
        auto& input = _input.value();
        auto& log = _log.value();
        input.after_chord = [&](char) { copied = target.wait_for_report("copied"); };

        async::run_until_complete(pipeline::execute_paste("dictated"));

        QVERIFY(copied);
        QTRY_COMPARE_WITH_TIMEOUT(target.text(), QString("dictated"), 5000);
        QCOMPARE(input.writes, std::vector<std::string>{"dictated"});
        QCOMPARE(clipboard_text(), QString("copied meanwhile"));
        QVERIFY2(log.has_message("The clipboard changed during the paste; it is left as it is."),
                 log.text().c_str());
        QCOMPARE(log.count("Failed to restore"), std::size_t(0));
    }

    // Nothing on the clipboard before: nothing on it after, not even an empty text of ours.
    void empty_clipboard_stays_empty_data() {
        QTest::addColumn<bool>("paste");
        QTest::newRow("paste") << true;
        QTest::newRow("check") << false;
    }
    void empty_clipboard_stays_empty() {
        QFETCH(bool, paste);
        PasteTargetProcess target(VELMORA_PASTE_TARGET, paste ? QString() : "Picked", !paste);
        QVERIFY(target.wait_for_focus(_display));
        // Emptied the way a program does it: the holder gives it up.
        QGuiApplication::clipboard()->setText("given up");
        QGuiApplication::clipboard()->clear();
        QCOMPARE(clipboard_owner(), Window(None));

        if (paste) {
            async::run_until_complete(pipeline::execute_paste("dictated"));
            QTRY_COMPARE_WITH_TIMEOUT(target.text(), QString("dictated"), 5000);
        } else {
            const auto found = async::run_until_complete(pipeline::check_clipboard_overwrite());
            QCOMPARE(QString::fromStdString(found.text.value_or("<none>")), QString("Picked"));
        }

        QCOMPARE(clipboard_owner(), Window(None));
        QCOMPARE(clipboard_text(), QString());
    }

  private:
    Display* _display = nullptr;
    std::optional<WatchedInput> _input;
    std::optional<LogCapture> _log;
};

QTEST_MAIN(ClipboardRestoreTest)
#include "test_clipboard_restore.moc"
