// A stand-in for "the application that has the keyboard focus": one line edit in a window of its
// own process, for the text-insertion tests.
//
//   paste_target --state FILE [--text TEXT [--select]]
//
// TEXT pre-fills the field, with the cursor at its end; --select highlights all of it. After
// every change the field's text is written to FILE (UTF-8, replaced atomically, so a reader never
// sees half of it). On stdout it reports "window <X11 id>" once the window exists and "active"
// whenever its window gains the focus.

#include <QApplication>
#include <QCommandLineParser>
#include <QLineEdit>
#include <QSaveFile>
#include <QWindow>
#include <cstdio>

namespace {

bool write_state(const QString& path, const QString& text) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(text.toUtf8());
    return file.commit();
}

void report(const QString& line) {
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption state_option("state", "File that receives the field's text.", "file");
    const QCommandLineOption text_option("text", "Initial text of the field.", "text");
    const QCommandLineOption select_option("select", "Select the initial text in full.");
    parser.addOption(state_option);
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
    QObject::connect(&field, &QLineEdit::textChanged, [&](const QString& text) {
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
