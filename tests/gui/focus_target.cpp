// A stand-in for the application that receives dictated text: another process with a focused
// text field. It prints its window id once shown and answers commands on stdin:
//   status  print "active=<0|1> focus=<0|1>" (window active, text field focused)

#include <unistd.h>
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTextStream>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLineEdit edit;
    edit.setObjectName(QStringLiteral("focus_target"));
    edit.setPlaceholderText(QStringLiteral("dictation lands here"));
    edit.setGeometry(100, 600, 400, 40);
    edit.show();
    edit.activateWindow();
    edit.setFocus();

    QTextStream out(stdout);
    out << static_cast<qulonglong>(edit.winId()) << Qt::endl;

    QFile in;
    if (!in.open(STDIN_FILENO, QIODevice::ReadOnly)) return 2;
    QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        const QByteArray line = in.readLine().trimmed();
        if (line.isEmpty() && in.atEnd()) {
            app.quit();  // the test went away
        } else if (line == "status") {
            out << "active=" << int(edit.isActiveWindow()) << " focus=" << int(edit.hasFocus())
                << Qt::endl;
        }
    });
    return app.exec();
}
