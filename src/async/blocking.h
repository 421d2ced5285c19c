#pragma once

// Runs a blocking call on a worker thread and awaits its result on the loop.

#include <QRunnable>
#include <QThreadPool>
#include <mutex>
#include <optional>
#include <type_traits>

#include "async/task.h"

namespace velmora::async {

// The pool behind run_blocking. Its own pool rather than Qt's global one, whose size equals the
// number of cores: a few long waits (the microphone's queue, a slow HTTP call) must not starve
// the others.
QThreadPool& blocking_pool();

namespace detail {

template <class R>
struct BlockingShared {
    std::mutex mutex;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    std::exception_ptr error;
    WaitNode* waiter = nullptr;  // loop thread only; cleared when the wait is cancelled
};

template <class Fn>
class BlockingAwaiter : public WaitNode {
    using R = std::invoke_result_t<Fn&>;

  public:
    explicit BlockingAwaiter(Fn fn)
        : _fn(std::move(fn)), _shared(std::make_shared<BlockingShared<R>>()) {}
    bool await_ready() { return cancelled_before_wait(); }
    void await_suspend(std::coroutine_handle<> h) {
        arm(h);
        _shared->waiter = this;
        auto* job = QRunnable::create([shared = _shared, fn = std::move(_fn)]() mutable {
            {
                std::lock_guard lock(shared->mutex);
                try {
                    if constexpr (std::is_void_v<R>) {
                        fn();
                        shared->value.emplace(true);
                    } else {
                        shared->value.emplace(fn());
                    }
                } catch (...) {
                    shared->error = std::current_exception();
                }
            }
            post_from_any_thread([shared] {
                if (shared->waiter != nullptr) {
                    auto* w = static_cast<BlockingAwaiter*>(shared->waiter);
                    shared->waiter = nullptr;
                    w->complete();
                }
            });
        });
        blocking_pool().start(job);
    }
    R await_resume() {
        check_resume();
        std::lock_guard lock(_shared->mutex);
        if (_shared->error) std::rethrow_exception(_shared->error);
        if constexpr (!std::is_void_v<R>) {
            // The worker stores a value or an error before it posts the completion.
            auto& value = _shared->value;
            if (!value) throw std::logic_error("blocking call without a result");
            return std::move(*value);
        }
    }

  protected:
    // The call itself cannot be interrupted: it finishes on its worker and its result is dropped.
    void disarm() override { _shared->waiter = nullptr; }

  private:
    Fn _fn;
    std::shared_ptr<BlockingShared<R>> _shared;
};

}  // namespace detail

// Awaits `fn()` run on the blocking pool. `fn` is moved to the worker and may outlive the
// awaiting task (when that task is cancelled), so it must own or share what it uses.
template <class Fn>
detail::BlockingAwaiter<std::decay_t<Fn>> run_blocking(Fn&& fn) {
    return detail::BlockingAwaiter<std::decay_t<Fn>>(std::forward<Fn>(fn));
}

}  // namespace velmora::async
