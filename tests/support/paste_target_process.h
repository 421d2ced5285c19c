#pragma once

// The "application that has the keyboard focus" for tests that type into it: the paste_target
// program (one line edit) in a process of its own on the test's X display.

#include <X11/Xlib.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>

// Waits with the event loop running (a clipboard owner must keep answering) until `done` holds;
// false when `timeout` passed first.
template <class F>
bool wait_until(F done, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    QDeadlineTimer deadline(timeout);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QTest::qWait(10);
    }
    return true;
}

class PasteTargetProcess {
  public:
    // `extra` holds further options of the program (see paste_target.cpp).
    explicit PasteTargetProcess(const QString& program, const QString& text = {},
                                bool selected = false, const QStringList& extra = {})
        : _state(_dir.filePath("state")) {
        QStringList args{"--state", _state};
        if (!text.isEmpty()) args << "--text" << text;
        if (selected) args << "--select";
        args << extra;
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start(program, args);
    }
    PasteTargetProcess(const PasteTargetProcess&) = delete;
    PasteTargetProcess& operator=(const PasteTargetProcess&) = delete;
    ~PasteTargetProcess() {
        _process.terminate();
        if (!_process.waitForFinished(5000)) _process.kill();
        _process.waitForFinished(5000);
    }

    // True once the target reported its window as active and the X server agrees that this
    // window has the input focus, which is where synthetic key events go.
    bool wait_for_focus(Display* display) {
        return wait_until([&] {
            read_reports();
            if (!_active || _window == 0) return false;
            Window focus = 0;
            int revert = 0;
            XGetInputFocus(display, &focus, &revert);
            return focus == _window;
        });
    }

    // True once the target has reported `line` (again, after `seen` earlier times).
    bool wait_for_report(const QString& line, qsizetype seen = 0) {
        return wait_until([&] {
            read_reports();
            return _reports.count(line) > seen;
        });
    }
    qsizetype reported(const QString& line) {
        read_reports();
        return _reports.count(line);
    }

    // The target's X11 window, once it reported it (after wait_for_focus, say); 0 before.
    unsigned long window() {
        read_reports();
        return _window;
    }

    // A file in the target's own temporary folder, for options that name one.
    QString file_path(const QString& name) const { return _dir.filePath(name); }

    // The field's text as the target last wrote it.
    QString text() const {
        QFile file(_state);
        if (!file.open(QIODevice::ReadOnly)) return "<no state file>";
        return QString::fromUtf8(file.readAll());
    }

  private:
    // Whole lines only: a read may end inside one.
    void read_reports() {
        _partial += _process.readAllStandardOutput();
        const auto end = _partial.lastIndexOf('\n');
        if (end < 0) return;
        const QString complete = QString::fromUtf8(_partial.left(end));
        _partial.remove(0, end + 1);
        for (const auto& line : complete.split('\n', Qt::SkipEmptyParts)) {
            if (line.startsWith("window ")) _window = line.mid(7).toULong();
            if (line == "active") _active = true;
            _reports << line;
        }
    }

    QByteArray _partial;
    QStringList _reports;
    QTemporaryDir _dir;
    QString _state;
    QProcess _process;
    unsigned long _window = 0;
    bool _active = false;
};
