#pragma once

// Typing that the user asks for from our main window belongs in the application the user was
// working in before turning to that window. The typing goes where the keyboard focus is (a paste
// chord, as for a dictation's answer), and a click into our window takes the focus under almost
// every window manager; so this remembers the window of another application that held the focus
// when the user turned to ours, and hands the focus back to it before anything is typed.
//
// The moment the user turns to our window shows twice: the pointer enters it (before the click
// that activates it), and our application loses the focus to another one (the window that took
// it then). Each time the window system is asked where the focus is, and a window outside our
// own is remembered. Asking only then costs nothing while the user works elsewhere.

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>

#include "async/task.h"

class QWidget;

namespace velmora::gui {

class FocusReturn : public QObject {
    Q_OBJECT

  public:
    enum class Outcome {
        // The focus already is outside our windows: typing goes there.
        already_elsewhere,
        // The remembered window has the focus again.
        handed_back,
        // The window system cannot say where the focus is (no X11 display): typing goes wherever
        // the system puts it.
        unknown,
        // No window of another application was seen with the focus.
        nothing_remembered,
        // The remembered window was closed or hidden meanwhile.
        gone,
        // The window system did not move the focus there.
        refused,
    };

    struct Result {
        Outcome outcome = Outcome::unknown;
        QString reason;  // for gone and refused: what the window system said

        bool may_type() const {
            return outcome == Outcome::already_elsewhere || outcome == Outcome::handed_back ||
                   outcome == Outcome::unknown;
        }
    };

    // How long the focus may take to arrive once asked for: a window manager answers a request
    // with an event loop turn of its own, the X server at once.
    static constexpr std::chrono::milliseconds ARRIVAL_TIMEOUT{1000};

    // Watches `window` (our main window) for the pointer coming in.
    explicit FocusReturn(QWidget& window);

    // Makes sure the keyboard focus is outside our windows, in the window remembered last when
    // it was ours. Runs the event loop while it waits for the focus to arrive.
    async::Task<Result> hand_back();

    // Looks where the focus is now and remembers it unless it is in one of our windows.
    void remember_focus_now();
    // The remembered window; 0 when none is.
    std::uintptr_t remembered() const { return _remembered; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool is_ours(std::uintptr_t window) const;

    QWidget& _window;
    std::uintptr_t _remembered = 0;
};

}  // namespace velmora::gui
