#pragma once

// A task scope owns the tasks an object starts. Closing it cancels them and waits until every one
// has finished, so no frame of the object can resume after the object is gone. An object that
// starts tasks keeps a scope as its LAST member (destroyed first, while the rest still lives) and
// closes it before it goes away; the destructor is the safety net for owners that cannot await.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "async/combinators.h"
#include "async/task.h"

namespace velmora::async {

namespace detail {
// Runs the loop work queued so far (one pass of the task queue, no other Qt events) and returns
// how many items ran. Only for draining cancelled tasks where awaiting is impossible.
std::size_t run_ready();
}  // namespace detail

class TaskScope {
  public:
    TaskScope() : _state(std::make_shared<State>()) {}
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;
    ~TaskScope() { cancel_and_drain(); }

    // Takes ownership of `task` (it keeps running until it ends or the scope closes) and returns
    // it, so the caller may also await it. A task started on a closed scope is cancelled at once.
    template <class T>
    Task<T> start(Task<T> task) {
        adopt(task.ref());
        return task;
    }
    template <class T>
    Task<T> start(std::string name, Task<T> task) {
        task.set_name(std::move(name));
        return start(std::move(task));
    }

    // Cancels every owned task and waits until all have finished. The scope stays closed.
    // (A member coroutine: the scope must outlive the returned task, as an owner's member does.)
    Task<void> close() {
        _state->closed = true;
        auto tasks = running();
        for (auto& t : tasks) t.cancel();
        co_await wait_all(std::move(tasks));
    }

    // Cancels every owned task without waiting (for a close that continues elsewhere).
    void cancel_all() {
        for (auto& t : running()) t.cancel();
    }

    // Closes the scope and finishes its tasks now, running their cancellation on the spot. For
    // destructors and other places that cannot await. A task that keeps waiting after its
    // cancellation is cancelled again until it ends; one that never yields again stays owned by
    // no one, which the returned count reports (0 when all ended).
    std::size_t cancel_and_drain() {
        _state->closed = true;
        while (!_state->tasks.empty()) {
            for (auto& t : running()) t.cancel();
            // Nothing queued means the remaining tasks need Qt's own events (or are the caller
            // itself, running now): a further cancel cannot finish them.
            if (detail::run_ready() == 0) break;
        }
        return _state->tasks.size();
    }

    bool closed() const { return _state->closed; }
    // Tasks that are still running.
    std::size_t size() const { return _state->tasks.size(); }
    bool empty() const { return _state->tasks.empty(); }
    // The tasks that are still running, in the order they were started (an owner names them in
    // its log when it closes the scope).
    std::vector<TaskRef> running() const {
        std::vector<TaskRef> out;
        out.reserve(_state->tasks.size());
        for (const auto& [order, task] : _state->tasks) out.push_back(task);
        return out;
    }

  private:
    // Shared with the done callbacks, so a task that ends after the scope is gone touches nothing
    // that died with it.
    struct State {
        bool closed = false;
        std::uint64_t started = 0;
        // Keyed by start number, so that the running tasks list in start order.
        std::map<std::uint64_t, TaskRef> tasks;
    };

    void adopt(TaskRef task) {
        if (task.done()) return;
        const auto order = _state->started++;
        _state->tasks.emplace(order, task);
        std::weak_ptr<State> weak = _state;
        task.add_done_callback([weak, order] {
            if (auto state = weak.lock()) state->tasks.erase(order);
        });
        if (_state->closed) task.cancel();
    }

    std::shared_ptr<State> _state;
};

}  // namespace velmora::async
