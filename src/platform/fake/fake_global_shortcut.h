#pragma once

// A scripted global shortcut for tests of the logic above the seam: the test plays the user
// pressing and releasing the registered combination, other applications holding combinations,
// and a session that has no global shortcuts at all. Every registration and probe is recorded.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/global_shortcut.h"

namespace velmora::platform {

class FakeGlobalShortcut : public GlobalShortcut {
  public:
    bool session_has_shortcuts = true;
    // Combinations (as registered, in Qt's portable text) that other applications hold.
    std::set<std::string> taken;
    // What is registered now; empty when nothing is.
    std::string registered;
    std::vector<std::string> registrations;
    std::vector<std::string> probes;

    bool available() override { return session_has_shortcuts; }

    void register_shortcut(const std::string& sequence, ShortcutCallbacks callbacks) override {
        registrations.push_back(sequence);
        unregister();
        check(sequence);
        registered = sequence;
        _callbacks = std::move(callbacks);
    }

    void unregister() override {
        registered.clear();
        _callbacks = {};
    }

    void probe(const std::string& sequence) override {
        probes.push_back(sequence);
        if (!registered.empty() && sequence == registered) return;
        check(sequence);
    }

    // The user's hands on the keyboard; nothing happens while nothing is registered.
    void press() const {
        if (auto pressed = _callbacks.pressed) pressed();
    }
    void release() const {
        if (auto released = _callbacks.released) released();
    }

  private:
    void check(const std::string& sequence) const {
        if (!session_has_shortcuts) throw ShortcutUnavailable("no global shortcuts here");
        if (sequence.empty()) throw ShortcutInvalid("no key combination given");
        if (taken.count(sequence) != 0) throw ShortcutConflict(sequence + " is taken");
    }

    ShortcutCallbacks _callbacks;
};

}  // namespace velmora::platform
