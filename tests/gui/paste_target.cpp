// A stand-in for "the application that has the keyboard focus": one line edit in a window of its
// own process, for the text-insertion tests.
//
//   paste_target --state FILE [--text TEXT [--select]] [--timestamps]
//                [--clipboard TYPE=FILE ...] [--clipboard-log FILE] [--copy-on-paste TEXT]
//
// TEXT pre-fills the field, with the cursor at its end; --select highlights all of it. After
// every change the field's text is written to FILE (UTF-8, replaced atomically, so a reader never
// sees half of it). On stdout it reports "window <X11 id>" once the window exists and "active"
// whenever its window gains the focus; with --timestamps also "chord <ms since the epoch>" when
// the paste chord arrives and "changed <ms since the epoch>" for every change, for benchmarks
// that time a paste against another process's log.
//
// For tests of what the clipboard holds around a paste, the target can play the user's other
// applications too: --clipboard puts the bytes of each FILE on the clipboard as format TYPE at the
// start, as a copy in this process would (reported as "owner" before "window"). --clipboard-log
// replaces FILE at every paste chord, before the field takes the paste, with what the clipboard
// offers then: one line per format, its type, a blank and its bytes in base64. --copy-on-paste
// puts TEXT on the clipboard right after each paste, as a copy made meanwhile, and reports
// "copied".

#include <QApplication>
#include <QClipboard>
#include <QCommandLineParser>
#include <QDateTime>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QSaveFile>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <memory>

namespace {

bool write_file(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(bytes);
    return file.commit();
}

bool write_state(const QString& path, const QString& text) {
    return write_file(path, text.toUtf8());
}

bool is_paste_chord(QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    return key->key() == Qt::Key_V && key->modifiers().testFlag(Qt::ControlModifier);
}

void report(const QString& line) {
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// Reports "chord <ms since the epoch>" when the paste chord (Ctrl+V) reaches the field.
class ChordClock : public QObject {
  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (is_paste_chord(event)) {
            report(QString("chord %1").arg(QDateTime::currentMSecsSinceEpoch()));
        }
        return QObject::eventFilter(watched, event);
    }
};

// Lists the clipboard's formats at each paste chord, and copies a text right after the paste.
class ClipboardWitness : public QObject {
  public:
    QString log_path;
    QString copy_text;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!is_paste_chord(event)) return QObject::eventFilter(watched, event);
        if (!log_path.isEmpty()) {
            QByteArray listing;
            const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
            for (const QString& format : data != nullptr ? data->formats() : QStringList()) {
                listing += format.toUtf8() + ' ' + data->data(format).toBase64() + '\n';
            }
            if (!write_file(log_path, listing)) {
                std::fputs("paste_target: cannot write the clipboard log\n", stderr);
            }
        }
        if (!copy_text.isEmpty()) {
            // After the field has taken the paste, which it does once this filter returns.
            QTimer::singleShot(0, this, [this] {
                QGuiApplication::clipboard()->setText(copy_text, QClipboard::Clipboard);
                report("copied");
            });
        }
        return QObject::eventFilter(watched, event);
    }
};

// The clipboard as --clipboard TYPE=FILE options describe it; nullptr when one cannot be read.
QMimeData* clipboard_content(const QStringList& options) {
    auto data = std::make_unique<QMimeData>();
    for (const QString& option : options) {
        const auto split = option.indexOf('=');
        QFile file(option.mid(split + 1));
        if (split <= 0 || !file.open(QIODevice::ReadOnly)) return nullptr;
        data->setData(option.left(split), file.readAll());
    }
    return data.release();
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption state_option("state", "File that receives the field's text.", "file");
    const QCommandLineOption text_option("text", "Initial text of the field.", "text");
    const QCommandLineOption select_option("select", "Select the initial text in full.");
    const QCommandLineOption timestamps_option("timestamps", "Report the time of every change.");
    const QCommandLineOption clipboard_option(
        "clipboard", "Put the bytes of FILE on the clipboard as format TYPE.", "type=file");
    const QCommandLineOption log_option("clipboard-log",
                                        "File that lists the clipboard at each paste.", "file");
    const QCommandLineOption copy_option("copy-on-paste", "Copy this text after each paste.",
                                         "text");
    parser.addOption(clipboard_option);
    parser.addOption(log_option);
    parser.addOption(copy_option);
    parser.addOption(state_option);
    parser.addOption(timestamps_option);
    parser.addOption(text_option);
    parser.addOption(select_option);
    parser.process(app);
    const QString state_path = parser.value(state_option);
    if (state_path.isEmpty()) {
        std::fputs("paste_target: --state FILE is required\n", stderr);
        return 2;
    }

    QLineEdit field;
    field.setWindowTitle("paste target");
    field.setMinimumWidth(400);
    field.setText(parser.value(text_option));
    if (parser.isSet(select_option)) field.selectAll();
    if (!write_state(state_path, field.text())) return 3;
    const bool timestamps = parser.isSet(timestamps_option);
    ChordClock chord_clock;
    if (timestamps) field.installEventFilter(&chord_clock);
    ClipboardWitness witness;
    witness.log_path = parser.value(log_option);
    witness.copy_text = parser.value(copy_option);
    if (!witness.log_path.isEmpty() || !witness.copy_text.isEmpty()) {
        field.installEventFilter(&witness);
    }
    if (parser.isSet(clipboard_option)) {
        QMimeData* content = clipboard_content(parser.values(clipboard_option));
        if (content == nullptr) {
            std::fputs("paste_target: cannot read a --clipboard file\n", stderr);
            return 2;
        }
        QGuiApplication::clipboard()->setMimeData(content, QClipboard::Clipboard);
        report("owner");
    }
    QObject::connect(&field, &QLineEdit::textChanged, [&](const QString& text) {
        if (timestamps) report(QString("changed %1").arg(QDateTime::currentMSecsSinceEpoch()));
        if (!write_state(state_path, text)) {
            std::fputs("paste_target: cannot write the state file\n", stderr);
        }
    });

    field.show();
    field.activateWindow();
    field.setFocus();
    report(QString("window %1").arg(field.winId()));
    QWindow* window = field.windowHandle();
    QObject::connect(window, &QWindow::activeChanged, [window] {
        if (window->isActive()) report("active");
    });
    if (window->isActive()) report("active");
    return app.exec();
}
