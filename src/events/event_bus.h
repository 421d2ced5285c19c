#pragma once

// In-process publish/subscribe between the dictation services, on the GUI thread's loop. Every
// delivery is a task of its own; publishing never waits for a subscriber.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/async.h"
#include "diagnostics/log.h"
#include "events/topics.h"

namespace velmora::events {

// A subscriber: an asynchronous function of the published value. Two handlers with the same owner
// and name are the same handler (a method bound to one object), so subscribing twice is a no-op.
struct Handler {
    std::string name;
    const void* owner = nullptr;
    std::function<async::Task<void>(Value)> fn;
};

// Binds a coroutine method of `obj` as a handler named after the method.
template <class C>
Handler bind_handler(C* obj, async::Task<void> (C::*method)(Value), std::string name) {
    return Handler{std::move(name), obj,
                   [obj, method](Value v) { return (obj->*method)(std::move(v)); }};
}

class AsyncEventBus {
  public:
    AsyncEventBus();
    AsyncEventBus(const AsyncEventBus&) = delete;
    AsyncEventBus& operator=(const AsyncEventBus&) = delete;
    ~AsyncEventBus();

    void subscribe(const std::string& topic, Handler handler);

    // Starts one task per handler of `topic` with `data` and returns at once.
    void publish(const std::string& topic, const Value& data);

    // Starts `work` under `name` and tracks it like a delivery, so that shutdown cancels it.
    async::TaskRef run_managed_task(async::Task<void> work, const std::string& name);

    // Cancels every running delivery and managed task and returns when they have all finished.
    async::Task<void> shutdown();

    bool is_shut_down() const { return _shutdown_event; }
    std::size_t running_tasks() const { return _tasks->size(); }

  private:
    using TaskSet = std::unordered_map<const void*, async::TaskRef>;

    void track(const async::TaskRef& task);

    diagnostics::Logger _log;
    std::map<std::string, std::vector<Handler>, std::less<>> _subscribers;
    // Shared with the tasks' done callbacks, which may outlive a bus that was never shut down.
    std::shared_ptr<TaskSet> _tasks = std::make_shared<TaskSet>();
    bool _shutdown_event = false;
};

}  // namespace velmora::events
