#pragma once

// Coroutine tasks on the Qt event loop.
//
// A `Task<T>` is started by calling a coroutine function; its first step is queued on the loop
// at once, so tasks start in creation order. `co_await task` waits for it and returns its result
// or rethrows its error. `cancel()` makes the task's current wait (or, if it is not waiting, its
// next one) end with `CancelledError`. A wait that is cancelled is unhooked from whatever it
// waited on, so nothing can resume it later. Everything here runs on the loop thread only.

#include <cassert>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/loop.h"

namespace velmora::async {

// Deliberately not a std::exception: a handler for ordinary errors (`catch (const
// std::exception&)`) must never stop a cancel by accident. Only code that names it, and the task
// machinery, catches it; `catch (...)` still does, so such handlers must rethrow.
class CancelledError {
  public:
    const char* what() const noexcept { return "task was cancelled"; }
};

class TimeoutError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

template <class T>
class Task;

namespace detail {

class TaskCore;

// One suspension of a task on something it waits for. Concrete waits hook themselves into their
// source in `arm` and must call exactly one of `complete` or `finish_cancelled` to end the wait.
class WaitNode {
  public:
    enum class State { Idle, Armed, Completed, Cancelling, Cancelled };

    WaitNode() = default;
    WaitNode(const WaitNode&) = delete;
    WaitNode& operator=(const WaitNode&) = delete;
    virtual ~WaitNode() = default;

    void bind(TaskCore* task) { _task = task; }
    State state() const { return _state; }

    // Called by TaskCore::cancel while the wait is armed. The default ends the wait at once;
    // waits on other tasks override it to cancel those first and end when they have finished.
    virtual void cancel_wait() {
        disarm();
        finish_cancelled();
    }

  protected:
    // Unhooks from the source; called when the wait is cancelled.
    virtual void disarm() {}

    // await_ready helper: a cancel requested before the wait makes it end at once.
    bool cancelled_before_wait();
    void arm(std::coroutine_handle<> h);
    void complete();
    void finish_cancelled();
    // Ends a wait that was being cancelled on its own behalf (a time-out) without the cancel error.
    void force_complete();
    void set_cancelling() { _state = State::Cancelling; }
    // await_resume helper: throws CancelledError when the wait was cancelled.
    void check_resume();

  private:
    void schedule_resume();

    TaskCore* _task = nullptr;
    std::coroutine_handle<> _handle;
    State _state = State::Idle;
};

class TaskCore : public std::enable_shared_from_this<TaskCore> {
  public:
    TaskCore() = default;
    TaskCore(const TaskCore&) = delete;
    TaskCore& operator=(const TaskCore&) = delete;
    virtual ~TaskCore() = default;

    bool cancel() {
        if (_finished) return false;
        _cancel_requested = true;
        if (_current_wait != nullptr && _current_wait->state() == WaitNode::State::Armed) {
            _current_wait->cancel_wait();
        }
        return true;
    }

    bool finished() const { return _finished; }
    bool cancelled() const { return _cancelled; }
    const std::exception_ptr& error() const { return _error; }
    const std::string& name() const { return _name; }
    void set_name(std::string name) { _name = std::move(name); }

    // Runs `fn` when the task has finished (at once if it already has). Callbacks run on the
    // loop thread, synchronously with the task's end.
    void add_done_callback(std::function<void()> fn) {
        if (_finished) {
            fn();
        } else {
            _done_callbacks.push_back(std::move(fn));
        }
    }

    void set_frame(std::coroutine_handle<> frame) { _frame = frame; }

    void start() {
        if (_cancel_requested) {
            // Cancelled before its first step: the body never runs.
            auto self = shared_from_this();
            auto frame = std::exchange(_frame, {});
            frame.destroy();
            _error = std::make_exception_ptr(CancelledError());
            _cancelled = true;
            finish();
            return;
        }
        _frame.resume();
    }

    void resume(std::coroutine_handle<> h) { h.resume(); }

    void set_error(std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const CancelledError&) {
            _cancelled = true;
        } catch (...) {
        }
        _error = std::move(e);
    }

    // Called from the final suspension point; destroys the frame and notifies the waiters.
    void finish_from_frame(std::coroutine_handle<> h) {
        auto self = shared_from_this();  // the frame holds a reference; keep us alive
        _frame = {};
        h.destroy();
        finish();
    }

    WaitNode* current_wait() const { return _current_wait; }
    void set_current_wait(WaitNode* w) { _current_wait = w; }
    bool take_cancel_request() { return std::exchange(_cancel_requested, false); }
    bool cancel_requested() const { return _cancel_requested; }

  private:
    void finish() {
        _finished = true;
        _current_wait = nullptr;
        auto callbacks = std::move(_done_callbacks);
        _done_callbacks.clear();
        for (auto& cb : callbacks) cb();
    }

    std::string _name;
    std::coroutine_handle<> _frame;
    bool _finished = false;
    bool _cancelled = false;
    bool _cancel_requested = false;
    std::exception_ptr _error;
    WaitNode* _current_wait = nullptr;
    std::vector<std::function<void()>> _done_callbacks;
};

inline bool WaitNode::cancelled_before_wait() {
    assert(_task != nullptr && "awaitables of velmora::async must be awaited inside a Task");
    if (_task->cancel_requested()) {
        _state = State::Cancelled;
        return true;
    }
    return false;
}

inline void WaitNode::arm(std::coroutine_handle<> h) {
    _handle = h;
    _state = State::Armed;
    _task->set_current_wait(this);
}

inline void WaitNode::complete() {
    if (_state != State::Armed) return;
    _state = State::Completed;
    schedule_resume();
}

inline void WaitNode::force_complete() {
    _state = State::Completed;
    schedule_resume();
}

inline void WaitNode::finish_cancelled() {
    _state = State::Cancelled;
    schedule_resume();
}

inline void WaitNode::schedule_resume() {
    auto core = _task->shared_from_this();
    post([core, h = _handle] { core->resume(h); });
}

inline void WaitNode::check_resume() {
    if (_task->current_wait() == this) _task->set_current_wait(nullptr);
    if (_state == State::Cancelled) {
        _task->take_cancel_request();
        throw CancelledError();
    }
}

// Anything a task may await: our own waits derive from WaitNode.
template <class A>
concept Waitable = std::is_base_of_v<WaitNode, std::remove_cvref_t<A>>;

template <class T>
struct TaskState : TaskCore {
    std::optional<T> value;
};
template <>
struct TaskState<void> : TaskCore {};

template <class T>
class TaskAwaiter;

class PromiseBase {
  public:
    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        void await_suspend(std::coroutine_handle<P> h) noexcept {
            auto core = h.promise().core();
            core->finish_from_frame(h);
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }

    // The awaited object stays where the co_await expression made it (its lifetime covers the
    // suspension); the task only gets a small forwarding awaiter, because waits register their own
    // address with their sources and must never be copied or moved.
    template <class A>
    struct Forward {
        A* a;
        bool await_ready() { return a->await_ready(); }
        void await_suspend(std::coroutine_handle<> h) { a->await_suspend(h); }
        decltype(auto) await_resume() { return a->await_resume(); }
    };
    template <Waitable A>
    Forward<std::remove_reference_t<A>> await_transform(A&& a) {
        a.bind(_core);
        return {&a};
    }
    template <class U>
    TaskAwaiter<U> await_transform(Task<U>& t);
    template <class U>
    TaskAwaiter<U> await_transform(Task<U>&& t);

  protected:
    TaskCore* _core = nullptr;
};

template <class T>
class Promise : public PromiseBase {
  public:
    Task<T> get_return_object();
    void unhandled_exception() { _state->set_error(std::current_exception()); }
    template <class V>
    void return_value(V&& v) {
        _state->value.emplace(std::forward<V>(v));
    }
    std::shared_ptr<TaskState<T>> core() const { return _state; }

  private:
    std::shared_ptr<TaskState<T>> _state = std::make_shared<TaskState<T>>();
    friend class Task<T>;
};

template <>
class Promise<void> : public PromiseBase {
  public:
    Task<void> get_return_object();
    void unhandled_exception() { _state->set_error(std::current_exception()); }
    void return_void() {}
    std::shared_ptr<TaskState<void>> core() const { return _state; }

  private:
    std::shared_ptr<TaskState<void>> _state = std::make_shared<TaskState<void>>();
};

}  // namespace detail

// A type-erased reference to a task: enough to name, cancel and watch it.
class TaskRef {
  public:
    TaskRef() = default;
    explicit TaskRef(std::shared_ptr<detail::TaskCore> core) : _core(std::move(core)) {}

    bool valid() const { return _core != nullptr; }
    bool cancel() const { return _core->cancel(); }
    bool done() const { return _core->finished(); }
    bool cancelled() const { return _core->cancelled(); }
    const std::string& name() const { return _core->name(); }
    void add_done_callback(std::function<void()> fn) const {
        _core->add_done_callback(std::move(fn));
    }
    const std::shared_ptr<detail::TaskCore>& core() const { return _core; }

    friend bool operator==(const TaskRef& a, const TaskRef& b) { return a._core == b._core; }

  private:
    std::shared_ptr<detail::TaskCore> _core;
};

template <class T = void>
class [[nodiscard]] Task {
  public:
    using promise_type = detail::Promise<T>;
    using value_type = T;

    Task() = default;
    explicit Task(std::shared_ptr<detail::TaskState<T>> state) : _state(std::move(state)) {}

    bool valid() const { return _state != nullptr; }
    bool done() const { return _state->finished(); }
    bool cancelled() const { return _state->cancelled(); }
    bool cancel() const { return _state->cancel(); }
    const std::string& name() const { return _state->name(); }
    Task& set_name(std::string name) & {
        _state->set_name(std::move(name));
        return *this;
    }
    Task&& set_name(std::string name) && {
        _state->set_name(std::move(name));
        return std::move(*this);
    }
    void add_done_callback(std::function<void()> fn) const {
        _state->add_done_callback(std::move(fn));
    }
    TaskRef ref() const { return TaskRef(_state); }
    operator TaskRef() const { return ref(); }  // NOLINT(google-explicit-constructor)

    // The result of a finished task: its value, or its error rethrown.
    T result() const {
        assert(_state->finished());
        if (_state->error()) std::rethrow_exception(_state->error());
        if constexpr (!std::is_void_v<T>) {
            auto& value = _state->value;
            // A finished task without an error has its value.
            if (!value) throw std::logic_error("finished task without a result");
            if constexpr (std::is_copy_constructible_v<T>) {
                return *value;
            } else {
                return std::move(*value);
            }
        }
    }
    std::exception_ptr error() const { return _state->error(); }

    const std::shared_ptr<detail::TaskState<T>>& state() const { return _state; }

  private:
    std::shared_ptr<detail::TaskState<T>> _state;
};

namespace detail {

template <class T>
Task<T> Promise<T>::get_return_object() {
    auto h = std::coroutine_handle<Promise<T>>::from_promise(*this);
    _core = _state.get();
    _state->set_frame(h);
    post([core = _state] { core->start(); });
    return Task<T>(_state);
}

inline Task<void> Promise<void>::get_return_object() {
    auto h = std::coroutine_handle<Promise<void>>::from_promise(*this);
    _core = _state.get();
    _state->set_frame(h);
    post([core = _state] { core->start(); });
    return Task<void>(_state);
}

// Waits for another task. Cancelling the waiting task cancels the awaited one and ends the wait
// once it has finished, so a child never outlives the frame that may own what it references.
template <class T>
class TaskAwaiter : public WaitNode {
  public:
    TaskAwaiter(Task<T> task, TaskCore* waiter) : _task(std::move(task)) { bind(waiter); }
    bool await_ready() { return cancelled_before_wait() || _task.done(); }
    void await_suspend(std::coroutine_handle<> h) {
        arm(h);
        _task.add_done_callback([this] {
            if (state() == State::Armed) {
                complete();
            } else if (state() == State::Cancelling) {
                finish_cancelled();
            }
        });
    }
    void cancel_wait() override {
        set_cancelling();
        _task.cancel();
    }
    T await_resume() {
        check_resume();
        return _task.result();
    }

  private:
    Task<T> _task;
};

template <class U>
TaskAwaiter<U> PromiseBase::await_transform(Task<U>& t) {
    return TaskAwaiter<U>(t, _core);
}
template <class U>
TaskAwaiter<U> PromiseBase::await_transform(Task<U>&& t) {
    return TaskAwaiter<U>(std::move(t), _core);
}

}  // namespace detail

// Starts `task` under a name (tasks start on creation; this only names them).
template <class T>
Task<T> spawn(std::string name, Task<T> task) {
    task.set_name(std::move(name));
    return task;
}

}  // namespace velmora::async
