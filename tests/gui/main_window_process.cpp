// The main window with the real core in a process of its own, for the tests that watch the whole
// process: how long it takes to end after the window was closed, and how it ends when the core
// cannot be created. It reads commands from its standard input, one a line ("toggle" presses the
// microphone button, "close" closes the window), and reports on its standard output, one line
// each: "view <name>" when the recording or login view comes up, "mic <on|off>" when recording
// changes, and "box <title>: <text>" for a message box, which it then accepts.
//
//   main_window_process [--failing-core]

#include <unistd.h>
#include <QApplication>
#include <QFontDatabase>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStackedWidget>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "async/task.h"
#include "config/resources.h"
#include "gui/core_connection.h"
#include "gui/login_view.h"
#include "gui/main_window.h"
#include "gui/mic_button.h"
#include "gui/recording_view.h"
#include "gui/style_sheet.h"
#include "platform/fake/fake_permissions.h"
#include "platform/fake/fake_text_input.h"
#include "platform/permissions.h"
#include "platform/text_input.h"

namespace {

void report(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velmora"));
    qApp->setStyleSheet(QString::fromUtf8(velmora::gui::dark_stylesheet));
    const bool failing_core = argc > 1 && std::string(argv[1]) == "--failing-core";
    // No display here: typed answers go to a stand-in keyboard, which can always send its keys.
    velmora::platform::FakeTextInput keyboard;
    velmora::platform::FakePermissionSystem permissions;
    velmora::platform::set_text_input(&keyboard);
    velmora::platform::set_permission_system(&permissions);

    // Message boxes are reported and accepted, as a user reads and closes them.
    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, [] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box == nullptr || !box->isVisible()) continue;
            report(QStringLiteral("box %1: %2").arg(box->windowTitle(), box->text()));
            box->accept();
        }
    });
    boxes.start(20);

    velmora::gui::CoreFactory make_core = velmora::gui::make_app_core_connection;
    if (failing_core) {
        make_core =
            [](velmora::core::AppCoreCallbacks) -> std::unique_ptr<velmora::gui::CoreConnection> {
            throw std::runtime_error("the token store is locked by another process");
        };
    }
    velmora::gui::MainWindow window(nullptr, make_core);
    window.setGeometry(100, 100, 600, 450);

    QObject::connect(window.stacked_widget(), &QStackedWidget::currentChanged, [&window] {
        if (window.stacked_widget()->currentWidget() == window.mic_view()) {
            report(QStringLiteral("view mic"));
        } else if (window.stacked_widget()->currentWidget() == window.login_view()) {
            report(QStringLiteral("view login"));
        }
    });
    // The button's icon changes with every recording state the core reports.
    QObject::connect(&boxes, &QTimer::timeout, [&window, last = QString()]() mutable {
        const QString state = window.mic_view()->mic_button()->property("activeState").toString();
        if (state != last && !state.isEmpty()) report(QStringLiteral("mic ") + state);
        last = state;
    });

    QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&commands, &QSocketNotifier::activated, [&window, &commands] {
        char line[256] = {};
        const ssize_t n = ::read(STDIN_FILENO, line, sizeof line - 1);
        if (n <= 0) {
            commands.setEnabled(false);
            return;
        }
        const QString text = QString::fromUtf8(line, static_cast<int>(n)).trimmed();
        for (const QString& command : text.split(QLatin1Char('\n'))) {
            if (command == QLatin1String("toggle")) window.mic_view()->mic_button()->click();
            if (command == QLatin1String("close")) window.close();
        }
    });

    const auto initial_check = window.start_initial_check();
    const int code = app.exec();
    report(QStringLiteral("quit %1").arg(code));
    return code;
}
