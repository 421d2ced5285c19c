#pragma once

// Keys held down on the test's X display, as a user holds a shortcut's keys while an answer
// arrives. They are pressed through one of two devices: the server's own keyboard, which stands
// for the user's physical keyboard (a device apart from the one synthetic input goes through),
// or XTest, the device every program's synthetic keys share. Whatever is still held when the
// object goes is let go, so that a failed check never leaves a key down on the shared display.

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

#include <QString>
#include <QStringList>
#include <cstring>
#include <vector>

enum class KeySource { Keyboard, Synthetic };

class HeldKeys {
  public:
    HeldKeys(Display* display, KeySource source) : _display(display), _source(source) {
        if (source == KeySource::Keyboard) _device = open_keyboard(display);
    }
    HeldKeys(const HeldKeys&) = delete;
    HeldKeys& operator=(const HeldKeys&) = delete;
    ~HeldKeys() {
        release_all();
        if (_device != nullptr) XCloseDevice(_display, _device);
    }

    // False when the keyboard source was asked for and the server has no such device.
    bool usable() const { return _source == KeySource::Synthetic || _device != nullptr; }

    // Presses the key of `name` (a keysym name such as "Shift_L"); false when the keyboard map
    // has no key for it.
    bool press(const QString& name) {
        const KeyCode code = keycode(name);
        if (code == 0) return false;
        send(code, true);
        _held.push_back(name);
        return true;
    }

    // Lets go of every key held, the last pressed first.
    void release_all() {
        for (auto name = _held.rbegin(); name != _held.rend(); ++name) send(keycode(*name), false);
        _held.clear();
    }

    // The held keys that the server does not show as down now.
    QStringList up() const {
        char keys[32] = {};
        XQueryKeymap(_display, keys);
        QStringList result;
        for (const QString& name : _held) {
            const KeyCode code = keycode(name);
            if ((keys[code / 8] & (1 << (code % 8))) == 0) result << name;
        }
        return result;
    }

    // Whether the key of `name` drives a modifier in the keyboard map.
    bool is_modifier(const QString& name) const {
        const KeyCode code = keycode(name);
        if (code == 0) return false;
        XModifierKeymap* map = XGetModifierMapping(_display);
        if (map == nullptr) return false;
        bool found = false;
        for (int i = 0; i < 8 * map->max_keypermod; ++i) found |= map->modifiermap[i] == code;
        XFreeModifiermap(map);
        return found;
    }

  private:
    // A keyboard that is neither a master nor an XTest device: on Xvfb, its "Xvfb keyboard".
    static XDevice* open_keyboard(Display* display) {
        int count = 0;
        XDeviceInfo* devices = XListInputDevices(display, &count);
        XID id = 0;
        bool found = false;
        for (int i = 0; i < count && !found; ++i) {
            const XDeviceInfo& info = devices[i];
            if (info.use != IsXExtensionKeyboard || std::strstr(info.name, "XTEST") != nullptr) {
                continue;
            }
            id = info.id;
            found = true;
        }
        if (devices != nullptr) XFreeDeviceList(devices);
        return found ? XOpenDevice(display, id) : nullptr;
    }

    KeyCode keycode(const QString& name) const {
        const KeySym keysym = XStringToKeysym(name.toLatin1().constData());
        return keysym == NoSymbol ? 0 : XKeysymToKeycode(_display, keysym);
    }

    void send(KeyCode code, bool down) {
        if (_device != nullptr) {
            XTestFakeDeviceKeyEvent(_display, _device, code, down ? True : False, nullptr, 0,
                                    CurrentTime);
        } else {
            XTestFakeKeyEvent(_display, code, down ? True : False, CurrentTime);
        }
        XSync(_display, False);
    }

    Display* _display;
    KeySource _source;
    XDevice* _device = nullptr;
    QStringList _held;
};
