#pragma once

// Between the X11 parts of this layer only. While the global shortcut's key is held, its passive
// grab holds the whole keyboard, and the server hands every key event to it, synthetic ones too:
// a paste chord sent then would reach our own shortcut instead of the focused application. So the
// shortcut lends the keyboard out for the length of a chord.

namespace velmora::platform::x11 {

class KeyboardLender {
  public:
    // Ends the grab, so that the next key events go to the focused application. The held key
    // stops repeating meanwhile: a repeat would reach that application as a key of its own.
    virtual void lend() = 0;
    // Takes the keyboard back as it was before lend(). A key let go in the meantime, whose
    // release went elsewhere, still counts as released (on a later turn of the event loop).
    virtual void take_back() = 0;

  protected:
    ~KeyboardLender() = default;
};

// The shortcut whose key is held now, if any.
inline KeyboardLender* current_lender = nullptr;

// Lends the keyboard for the lifetime of the object, when a shortcut holds it.
class KeyboardLoan {
  public:
    KeyboardLoan() : _lender(current_lender) {
        if (_lender != nullptr) _lender->lend();
    }
    ~KeyboardLoan() {
        if (_lender != nullptr) _lender->take_back();
    }
    KeyboardLoan(const KeyboardLoan&) = delete;
    KeyboardLoan& operator=(const KeyboardLoan&) = delete;

  private:
    KeyboardLender* _lender;
};

}  // namespace velmora::platform::x11
