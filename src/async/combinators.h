#pragma once

// Waiting for other tasks: with a time limit, all of a group, or a group regardless of outcome.

#include <QTimer>
#include <vector>

#include "async/primitives.h"

namespace velmora::async {

namespace detail {

// wait_for: on time-out the inner task is cancelled and the wait ends with TimeoutError once the
// inner task has finished.
template <class T>
class WaitForAwaiter : public WaitNode {
  public:
    WaitForAwaiter(Task<T> task, Millis timeout) : _task(std::move(task)), _timeout(timeout) {}
    bool await_ready() { return cancelled_before_wait() || _task.done(); }
    void await_suspend(std::coroutine_handle<> h) {
        arm(h);
        _task.add_done_callback([this] {
            _timer.stop();
            if (state() == State::Armed) {
                complete();
            } else if (state() == State::Cancelling) {
                if (_outer_cancel) {
                    finish_cancelled();
                } else {
                    force_complete();  // the time-out's cancellation has run its course
                }
            }
        });
        _timer.setSingleShot(true);
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            if (state() != State::Armed) return;
            _timed_out = true;
            set_cancelling();
            _task.cancel();
        });
        _timer.start(std::max<Millis::rep>(0, _timeout.count()));
    }
    void cancel_wait() override {
        _timer.stop();
        _outer_cancel = true;
        set_cancelling();
        _task.cancel();
    }
    T await_resume() {
        check_resume();
        if (_timed_out) throw TimeoutError("timed out");
        return _task.result();
    }

  private:
    Task<T> _task;
    Millis _timeout;
    QTimer _timer;
    bool _timed_out = false;
    bool _outer_cancel = false;
};

// Waits until every task has finished. `raise_errors` rethrows the first error (in task order)
// once all have finished; otherwise outcomes are left in the tasks.
class AllDoneAwaiter : public WaitNode {
  public:
    AllDoneAwaiter(std::vector<TaskRef> tasks, bool raise_errors)
        : _tasks(std::move(tasks)), _raise_errors(raise_errors) {}
    bool await_ready() {
        if (cancelled_before_wait()) return true;
        for (auto& t : _tasks) {
            if (!t.done()) ++_remaining;
        }
        return _remaining == 0;
    }
    void await_suspend(std::coroutine_handle<> h) {
        arm(h);
        for (auto& t : _tasks) {
            if (t.done()) continue;
            t.add_done_callback([this] {
                if (--_remaining > 0) return;
                if (state() == State::Armed) {
                    complete();
                } else if (state() == State::Cancelling) {
                    finish_cancelled();
                }
            });
        }
    }
    void cancel_wait() override {
        set_cancelling();
        for (auto& t : _tasks) t.cancel();
    }
    void await_resume() {
        check_resume();
        if (!_raise_errors) return;
        for (auto& t : _tasks) {
            if (auto e = t.core()->error()) std::rethrow_exception(e);
        }
    }

  private:
    std::vector<TaskRef> _tasks;
    bool _raise_errors;
    std::size_t _remaining = 0;
};

}  // namespace detail

// Awaits `task` for at most `timeout`; on time-out cancels it, waits for it to finish and throws
// TimeoutError. Cancelling the waiting task cancels `task` too.
template <class T>
detail::WaitForAwaiter<T> wait_for(Task<T> task, Millis timeout) {
    return detail::WaitForAwaiter<T>(std::move(task), timeout);
}

// Waits for all tasks, however they end; never throws their errors. Cancelling the waiting task
// cancels them all.
inline detail::AllDoneAwaiter wait_all(std::vector<TaskRef> tasks) {
    return detail::AllDoneAwaiter(std::move(tasks), false);
}

// Runs the tasks together and returns their results in order. Waits for all of them, then
// rethrows the first error in task order. Cancelling the waiting task cancels them all.
template <class T>
Task<std::conditional_t<std::is_void_v<T>, void, std::vector<T>>> gather(
    std::vector<Task<T>> tasks) {
    std::vector<TaskRef> refs(tasks.begin(), tasks.end());
    co_await detail::AllDoneAwaiter(std::move(refs), true);
    if constexpr (std::is_void_v<T>) {
        co_return;
    } else {
        std::vector<T> results;
        results.reserve(tasks.size());
        for (auto& t : tasks) results.push_back(t.result());
        co_return results;
    }
}

}  // namespace velmora::async
