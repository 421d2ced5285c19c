#pragma once

// Another application holding the keyboard focus on the test's X server: the focus_target
// program (a text field in a process of its own), plus our own Xlib connection to ask the server
// where the focus is.

#include <QCoreApplication>
#include <QProcess>
#include <QtTest>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib's macros collide with Qt's names.
#undef None
#undef Bool
#undef Status
#undef KeyPress
#undef KeyRelease
#undef FocusIn
#undef FocusOut
#undef Unsorted

class X11FocusTarget {
  public:
    QProcess target;
    Window target_window = 0;
    Display* display = nullptr;

    // Opens the connection and starts the target; false (with the reason) when either fails.
    bool start(QString* why) {
        display = XOpenDisplay(nullptr);
        if (display == nullptr) return (*why = "no X display"), false;
        target.start(QStringLiteral(VELMORA_FOCUS_TARGET), {});
        if (!target.waitForStarted(5000) || !target.waitForReadyRead(10000)) {
            return (*why = "the focus target did not start"), false;
        }
        target_window = target.readLine().trimmed().toULongLong();
        if (target_window == 0) return (*why = "the focus target named no window"), false;
        return true;
    }

    void stop() {
        target.closeWriteChannel();
        if (!target.waitForFinished(5000)) target.kill();
        if (display != nullptr) XCloseDisplay(display);
        display = nullptr;
    }

    // The window holding the X input focus, asked on our own connection to the server.
    Window focused_window() {
        Window focus = 0;
        int revert = 0;
        XSync(display, False);
        XGetInputFocus(display, &focus, &revert);
        return focus;
    }

    QByteArray ask_target(const QByteArray& command) {
        target.write(command + "\n");
        if (!target.waitForReadyRead(5000)) return {};
        return target.readLine().trimmed();
    }

    // Focus changes carry server timestamps, and a client's request older than the last change
    // is ignored; so the test hands the focus back itself, with the current time.
    void give_focus_to_target() {
        XSetInputFocus(display, target_window, RevertToParent, CurrentTime);
        QTRY_COMPARE_WITH_TIMEOUT(focused_window(), target_window, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(ask_target("status"), QByteArray("active=1 focus=1"), 5000);
    }

    // Our process had every chance to move the focus: its events and the server's round trips
    // are done.
    void settle() {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            XSync(display, False);
            QTest::qWait(60);
        }
    }
};
