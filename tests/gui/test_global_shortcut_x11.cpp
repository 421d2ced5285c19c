// The X11 global shortcut under a real X server, with another application (a text field in a
// process of its own) holding the keyboard focus and the keys typed through XTest: presses and
// releases reach the callbacks whatever the lock keys say; a held key's auto-repeat gives no
// release; a combination another X client holds is a conflict; a new registration releases the
// old grab; sessions without X11 and texts that name no combination are refused. Then the whole
// way: the main window on a stand-in core toggles and holds dictation from those keys. The time
// from the synthetic press to the callback is printed.

#include <QElapsedTimer>
#include <QtTest>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config/local_preferences.h"
#include "gui/dictation_shortcut.h"
#include "platform/global_shortcut.h"
#include "shortcut_test_support.h"

// Xlib last: its macros collide with Qt's names.
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "x11_focus_target.h"

using namespace velmora;
using platform::GlobalShortcut;

namespace {

// Xlib's KeyPress, whose macro the focus target's header removes.
constexpr int X_KEY_PRESS = 2;

// Another X client: grabs on its own connection, with its own error handler around them.
int last_error = 0;
int record_error(Display* /*display*/, XErrorEvent* error) {
    last_error = error->error_code;
    return 0;
}

// 0 when the grab (with every lock variant the shortcut itself grabs) succeeded, else X's error.
int foreign_grab(Display* display, KeySym keysym, unsigned int modifiers) {
    last_error = 0;
    const XErrorHandler previous = XSetErrorHandler(record_error);
    XGrabKey(display, XKeysymToKeycode(display, keysym), modifiers, DefaultRootWindow(display),
             False, GrabModeAsync, GrabModeAsync);
    XGrabKey(display, XKeysymToKeycode(display, keysym), modifiers | LockMask,
             DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    XSetErrorHandler(previous);
    return last_error;
}

void foreign_ungrab(Display* display, KeySym keysym, unsigned int modifiers) {
    for (const unsigned int extra : {0U, static_cast<unsigned int>(LockMask)}) {
        XUngrabKey(display, XKeysymToKeycode(display, keysym), modifiers | extra,
                   DefaultRootWindow(display));
    }
    XSync(display, False);
}

void key(Display* display, KeySym keysym, bool down) {
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, keysym), down ? True : False, CurrentTime);
    XFlush(display);
}

void keys(Display* display, const std::vector<KeySym>& keysyms, bool down) {
    if (down) {
        for (const KeySym k : keysyms) key(display, k, true);
    } else {
        for (auto k = keysyms.rbegin(); k != keysyms.rend(); ++k) key(display, *k, false);
    }
}

// Whether a lock key's light is on, as the server keeps it.
bool lock_on(Display* display, KeySym lock) {
    unsigned int indicators = 0;
    XkbGetIndicatorState(display, XkbUseCoreKbd, &indicators);
    return (indicators & (lock == XK_Caps_Lock ? 1U : 2U)) != 0;
}

void tap(Display* display, KeySym keysym) {
    key(display, keysym, true);
    key(display, keysym, false);
    XSync(display, False);
}

struct Counts {
    int pressed = 0;
    int released = 0;
    std::chrono::steady_clock::time_point first_press;
};

platform::ShortcutCallbacks counting(Counts& counts) {
    return {[&counts] {
                if (counts.pressed++ == 0) counts.first_press = std::chrono::steady_clock::now();
            },
            [&counts] { ++counts.released; }};
}

}  // namespace

Q_DECLARE_METATYPE(std::vector<KeySym>)

class GlobalShortcutX11Test : public QObject {
    Q_OBJECT

    X11FocusTarget _target;
    std::vector<double> _latencies_ms;

  private slots:
    void initTestCase() {
        QString why;
        QVERIFY2(_target.start(&why), qPrintable(why));
        int event = 0, error = 0, major = 0, minor = 0;
        QVERIFY(XTestQueryExtension(_target.display, &event, &error, &major, &minor));
    }

    void init() { _target.give_focus_to_target(); }

    void cleanupTestCase() {
        if (!_latencies_ms.empty()) {
            double sum = 0, worst = 0;
            for (const double ms : _latencies_ms) {
                sum += ms;
                worst = std::max(worst, ms);
            }
            std::printf(
                "XTest press to pressed callback: %zu presses, mean %.2f ms, worst %.2f ms\n",
                _latencies_ms.size(), sum / static_cast<double>(_latencies_ms.size()), worst);
        }
        _target.stop();
    }

    // Each combination reaches its callbacks while the other application keeps the focus, with
    // and without the lock keys on.
    void press_and_release_reach_the_callbacks_data() {
        QTest::addColumn<QString>("sequence");
        QTest::addColumn<std::vector<KeySym>>("typed");
        QTest::addColumn<KeySym>("lock");
        const std::vector<KeySym> ctrl_alt_space{XK_Control_L, XK_Alt_L, XK_space};
        for (const auto& [name, lock] :
             {std::pair{"", KeySym{0}}, std::pair{", caps lock on", KeySym{XK_Caps_Lock}},
              std::pair{", num lock on", KeySym{XK_Num_Lock}}}) {
            QTest::addRow("Ctrl+Alt+Space%s", name) << "Ctrl+Alt+Space" << ctrl_alt_space << lock;
        }
        QTest::newRow("Meta+F9") << "Meta+F9" << std::vector<KeySym>{XK_Super_L, XK_F9}
                                 << KeySym{0};
        QTest::newRow("Shift+Ctrl+K")
            << "Shift+Ctrl+K" << std::vector<KeySym>{XK_Shift_L, XK_Control_L, XK_k} << KeySym{0};
    }
    void press_and_release_reach_the_callbacks() {
        QFETCH(QString, sequence);
        QFETCH(std::vector<KeySym>, typed);
        QFETCH(KeySym, lock);
        Display* display = _target.display;
        if (lock != 0) {
            tap(display, lock);
            QVERIFY(lock_on(display, lock));
        }
        const auto switch_lock_off = qScopeGuard([&] {
            if (lock != 0 && lock_on(display, lock)) tap(display, lock);
        });
        auto shortcut = platform::make_system_global_shortcut();
        Counts counts;
        shortcut->register_shortcut(sequence.toStdString(), counting(counts));

        keys(display, typed, true);
        const auto sent = std::chrono::steady_clock::now();
        QTRY_COMPARE(counts.pressed, 1);
        _latencies_ms.push_back(
            std::chrono::duration<double, std::milli>(counts.first_press - sent).count());
        QCOMPARE(counts.released, 0);
        keys(display, typed, false);
        QTRY_COMPARE(counts.released, 1);
        QCOMPARE(counts.pressed, 1);
        // The grab took the keys: the other application kept its focus and got none of them.
        QCOMPARE(_target.focused_window(), _target.target_window);

        // Unregistered, nothing arrives.
        shortcut->unregister();
        keys(display, typed, true);
        keys(display, typed, false);
        _target.settle();
        QCOMPARE(counts.pressed, 1);
        QCOMPARE(counts.released, 1);
    }

    // A held combination repeats on the server, and the callbacks still see one press and no
    // release until the key comes up.
    void held_key_repeats_give_no_release() {
        Display* display = _target.display;
        // A quick repeat for this test, restored afterwards (the display is shared).
        unsigned int delay = 0, interval = 0;
        QVERIFY(XkbGetAutoRepeatRate(display, XkbUseCoreKbd, &delay, &interval));
        XkbSetAutoRepeatRate(display, XkbUseCoreKbd, 100, 20);
        XSync(display, False);
        const auto restore = qScopeGuard([&] {
            XkbSetAutoRepeatRate(display, XkbUseCoreKbd, delay, interval);
            XSync(display, False);
        });

        // The server does repeat a held key: a plain client grabbing F12 sees more than one press.
        Display* plain = XOpenDisplay(nullptr);
        QVERIFY(plain != nullptr);
        const auto close_plain = qScopeGuard([&] { XCloseDisplay(plain); });
        QCOMPARE(foreign_grab(plain, XK_F12, 0), 0);
        key(display, XK_F12, true);
        QTest::qWait(400);
        key(display, XK_F12, false);
        XSync(display, False);
        QTest::qWait(100);
        int plain_presses = 0;
        while (XPending(plain) > 0) {
            XEvent event;
            XNextEvent(plain, &event);
            if (event.type == X_KEY_PRESS) ++plain_presses;
        }
        foreign_ungrab(plain, XK_F12, 0);
        if (plain_presses < 2) QSKIP("this X server does not repeat held keys");

        auto shortcut = platform::make_system_global_shortcut();
        Counts counts;
        shortcut->register_shortcut("Ctrl+Alt+Space", counting(counts));
        const std::vector<KeySym> typed{XK_Control_L, XK_Alt_L, XK_space};
        keys(display, typed, true);
        QTRY_COMPARE(counts.pressed, 1);
        QTest::qWait(400);  // many repeats' worth
        QCOMPARE(counts.pressed, 1);
        QCOMPARE(counts.released, 0);
        keys(display, typed, false);
        QTRY_COMPARE(counts.released, 1);
        QCOMPARE(counts.pressed, 1);
    }

    // (Letters here: the keyboard map turns Ctrl+Alt+F1...F12 into console switches, which the
    // server consumes.)
    // A combination another X client holds is refused as a conflict, by register and by probe;
    // the previous registration is gone after such a refusal, and once the other client lets go
    // the combination can be had.
    void combination_held_elsewhere_is_a_conflict_data() {
        QTest::addColumn<bool>("other_is_ours");  // the other client is a second instance
        QTest::newRow("plain X client") << false;
        QTest::newRow("another instance of the shortcut") << true;
    }
    void combination_held_elsewhere_is_a_conflict() {
        QFETCH(bool, other_is_ours);
        Display* other_display = XOpenDisplay(nullptr);
        QVERIFY(other_display != nullptr);
        const auto close_other = qScopeGuard([&] { XCloseDisplay(other_display); });
        std::unique_ptr<GlobalShortcut> other;
        if (other_is_ours) {
            other = platform::make_system_global_shortcut();
            other->register_shortcut("Ctrl+Alt+J", {});
        } else {
            QCOMPARE(foreign_grab(other_display, XK_j, ControlMask | Mod1Mask), 0);
        }

        auto shortcut = platform::make_system_global_shortcut();
        Counts counts;
        shortcut->register_shortcut("Ctrl+Alt+L", counting(counts));
        QVERIFY_THROWS_EXCEPTION(platform::ShortcutConflict, shortcut->probe("Ctrl+Alt+J"));
        // The probe kept nothing and left the registration as it was.
        QCOMPARE(foreign_grab(other_display, XK_l, ControlMask | Mod1Mask), BadAccess);
        QVERIFY_THROWS_EXCEPTION(platform::ShortcutConflict,
                                 shortcut->register_shortcut("Ctrl+Alt+J", counting(counts)));
        // Nothing is registered after the refusal: F8 is free for anyone.
        QCOMPARE(foreign_grab(other_display, XK_l, ControlMask | Mod1Mask), 0);
        foreign_ungrab(other_display, XK_l, ControlMask | Mod1Mask);

        if (other_is_ours) {
            other->unregister();
        } else {
            foreign_ungrab(other_display, XK_j, ControlMask | Mod1Mask);
        }
        shortcut->probe("Ctrl+Alt+J");
        shortcut->register_shortcut("Ctrl+Alt+J", counting(counts));
        keys(_target.display, {XK_Control_L, XK_Alt_L, XK_j}, true);
        keys(_target.display, {XK_Control_L, XK_Alt_L, XK_j}, false);
        QTRY_COMPARE(counts.released, 1);
        QCOMPARE(counts.pressed, 1);
    }

    // Registering a new combination releases every grab of the old one (lock variants too).
    void new_registration_releases_the_old_grab() {
        Display* other_display = XOpenDisplay(nullptr);
        QVERIFY(other_display != nullptr);
        const auto close_other = qScopeGuard([&] { XCloseDisplay(other_display); });
        auto shortcut = platform::make_system_global_shortcut();
        Counts counts;
        shortcut->register_shortcut("Ctrl+Alt+U", counting(counts));
        QCOMPARE(foreign_grab(other_display, XK_u, ControlMask | Mod1Mask), BadAccess);
        shortcut->register_shortcut("Ctrl+Alt+O", counting(counts));
        QCOMPARE(foreign_grab(other_display, XK_u, ControlMask | Mod1Mask), 0);
        QCOMPARE(foreign_grab(other_display, XK_o, ControlMask | Mod1Mask), BadAccess);
        foreign_ungrab(other_display, XK_u, ControlMask | Mod1Mask);
        // The old keys reach nothing of ours; the new ones do.
        keys(_target.display, {XK_Control_L, XK_Alt_L, XK_u}, true);
        keys(_target.display, {XK_Control_L, XK_Alt_L, XK_u}, false);
        _target.settle();
        QCOMPARE(counts.pressed, 0);
        keys(_target.display, {XK_Control_L, XK_Alt_L, XK_o}, true);
        keys(_target.display, {XK_Control_L, XK_Alt_L, XK_o}, false);
        QTRY_COMPARE(counts.released, 1);
        QCOMPARE(counts.pressed, 1);
    }

    void texts_that_name_no_combination_data() {
        QTest::addColumn<QString>("sequence");
        QTest::newRow("empty") << "";
        QTest::newRow("blank") << "  ";
        QTest::newRow("modifiers only") << "Ctrl+Alt";
        QTest::newRow("two combinations") << "Ctrl+Alt+Space, Ctrl+B";
        QTest::newRow("unknown key") << "Ctrl+Sprocket";
        QTest::newRow("key with no keysym here") << "Ctrl+VolumeMute";
    }
    void texts_that_name_no_combination() {
        QFETCH(QString, sequence);
        Display* other_display = XOpenDisplay(nullptr);
        QVERIFY(other_display != nullptr);
        const auto close_other = qScopeGuard([&] { XCloseDisplay(other_display); });
        auto shortcut = platform::make_system_global_shortcut();
        shortcut->register_shortcut("Ctrl+Alt+U", {});
        QVERIFY_THROWS_EXCEPTION(platform::ShortcutInvalid,
                                 shortcut->probe(sequence.toStdString()));
        QCOMPARE(foreign_grab(other_display, XK_u, ControlMask | Mod1Mask), BadAccess);
        QVERIFY_THROWS_EXCEPTION(platform::ShortcutInvalid,
                                 shortcut->register_shortcut(sequence.toStdString(), {}));
        // The refused text took the old combination's place: nothing is grabbed any more.
        QCOMPARE(foreign_grab(other_display, XK_u, ControlMask | Mod1Mask), 0);
        foreign_ungrab(other_display, XK_u, ControlMask | Mod1Mask);
    }

    // Sessions that are not X11 have no global shortcuts.
    void sessions_without_x11_data() {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("Wayland session") << QByteArray("XDG_SESSION_TYPE") << QByteArray("wayland");
        QTest::newRow("no X server") << QByteArray("DISPLAY") << QByteArray(":250");
    }
    void sessions_without_x11() {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        const QByteArray before = qgetenv(variable.constData());
        const bool had = qEnvironmentVariableIsSet(variable.constData());
        qputenv(variable.constData(), value);
        const auto restore = qScopeGuard([&] {
            if (had) {
                qputenv(variable.constData(), before);
            } else {
                qunsetenv(variable.constData());
            }
        });
        auto shortcut = platform::make_system_global_shortcut();
        QVERIFY(!shortcut->available());
        QVERIFY_THROWS_EXCEPTION(platform::ShortcutUnavailable,
                                 shortcut->register_shortcut("Ctrl+Alt+Space", {}));
    }

    // The whole way: the other application has the focus, the keys go through XTest, and the
    // main window's recording follows in both modes.
    void window_follows_the_keys_data() {
        QTest::addColumn<config::ShortcutMode>("mode");
        QTest::newRow("press to start and stop") << config::ShortcutMode::Toggle;
        QTest::newRow("hold to talk") << config::ShortcutMode::PushToTalk;
    }
    void window_follows_the_keys() {
        QFETCH(config::ShortcutMode, mode);
        shortcut_test::LinuxHost host;
        config::LocalPreferences preferences;
        preferences.shortcut_mode = mode;
        config::LocalPreferencesStore::instance().set(preferences);
        shortcut_test::Session session;
        session.start(true);
        if (QTest::currentTestFailed()) return;
        auto keyboard = platform::make_system_global_shortcut();
        gui::DictationShortcut binding(*session.window, *keyboard);
        QCOMPARE(binding.state(), gui::DictationShortcut::State::active);
        _target.give_focus_to_target();

        Display* display = _target.display;
        const std::vector<KeySym> typed{XK_Control_L, XK_Alt_L, XK_space};
        keys(display, typed, true);
        QTRY_VERIFY(session.core->mic_publishing);
        if (mode == config::ShortcutMode::PushToTalk) {
            QTest::qWait(200);
            QVERIFY(session.core->mic_publishing);
            keys(display, typed, false);
            QTRY_VERIFY(!session.core->mic_publishing);
        } else {
            keys(display, typed, false);
            _target.settle();
            QVERIFY(session.core->mic_publishing);
            keys(display, typed, true);
            keys(display, typed, false);
            QTRY_VERIFY(!session.core->mic_publishing);
        }
        QCOMPARE(session.core->calls, (QStringList{"start", "stop"}));
        // Dictation went on and off without taking the focus from the other application.
        QCOMPARE(_target.focused_window(), _target.target_window);
    }
};

QTEST_MAIN(GlobalShortcutX11Test)
#include "test_global_shortcut_x11.moc"
