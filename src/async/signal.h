#pragma once

// Awaiting one emission of a Qt signal, with a time limit.

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <tuple>

#include "async/primitives.h"

namespace velmora::async {

namespace detail {

template <class Obj, class... Args>
class SignalAwaiter : public WaitNode {
  public:
    using Result = std::tuple<std::decay_t<Args>...>;
    using Signal = void (Obj::*)(Args...);

    SignalAwaiter(Obj* sender, Signal signal, Millis timeout)
        : _sender(sender), _signal(signal), _timeout(timeout) {}

    bool await_ready() { return cancelled_before_wait(); }
    void await_suspend(std::coroutine_handle<> h) {
        arm(h);
        if (_sender.isNull()) {
            _failure = "the sender no longer exists";
            complete();
            return;
        }
        // The receiver context lives on the loop thread, so an emission from another thread is
        // queued to us rather than run on the emitter's thread.
        QObject::connect(_sender.data(), _signal, &_context, [this](Args... args) {
            if (state() != State::Armed) return;
            _result.emplace(std::forward<Args>(args)...);
            finish_wait();
        });
        QObject::connect(_sender.data(), &QObject::destroyed, &_context, [this] {
            if (state() != State::Armed) return;
            _failure = "the sender was destroyed while awaited";
            finish_wait();
        });
        if (_timeout.count() >= 0) {
            _timer.setSingleShot(true);
            QObject::connect(&_timer, &QTimer::timeout, &_context, [this] {
                if (state() != State::Armed) return;
                _timed_out = true;
                finish_wait();
            });
            _timer.start(_timeout.count());
        }
    }
    Result await_resume() {
        check_resume();
        if (_timed_out) throw TimeoutError("timed out waiting for a signal");
        if (!_result) throw std::runtime_error(_failure);
        return std::move(*_result);
    }

  protected:
    void disarm() override { unhook(); }

  private:
    void finish_wait() {
        unhook();
        complete();
    }
    void unhook() {
        _timer.stop();
        QObject::disconnect(&_context, nullptr, nullptr, nullptr);
        if (!_sender.isNull()) QObject::disconnect(_sender.data(), nullptr, &_context, nullptr);
    }

    QPointer<Obj> _sender;
    Signal _signal;
    Millis _timeout;
    QObject _context;
    QTimer _timer;
    std::optional<Result> _result;
    std::string _failure;
    bool _timed_out = false;
};

}  // namespace detail

// Waits for the next emission of `signal` by `sender` and returns its arguments as a tuple.
// A negative timeout waits without limit; otherwise TimeoutError ends the wait.
template <class Obj, class... Args>
detail::SignalAwaiter<Obj, Args...> wait_signal(Obj* sender, void (Obj::*signal)(Args...),
                                                Millis timeout = Millis(-1)) {
    return detail::SignalAwaiter<Obj, Args...>(sender, signal, timeout);
}

}  // namespace velmora::async
