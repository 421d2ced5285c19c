#pragma once

// In-process publish/subscribe between the dictation services, on the GUI thread's loop. Every
// delivery is a task of its own; publishing never waits for a subscriber.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "async/async.h"
#include "async/scope.h"
#include "events/topics.h"
#include "logging/log.h"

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
    // A bus dropped without shutdown still finishes its tasks (cancelled, on the spot), so no
    // delivery outlives it.
    ~AsyncEventBus() = default;

    void subscribe(const std::string& topic, Handler handler);

    // Starts one task per handler of `topic` with `data` and returns at once.
    void publish(const std::string& topic, const Value& data);

    // Starts `work` under `name` and owns it like a delivery, so that shutdown cancels it.
    async::TaskRef run_managed_task(async::Task<void> work, const std::string& name);

    // Cancels every running delivery and managed task and returns when they have all finished.
    async::Task<void> shutdown();

    bool is_shut_down() const { return _shutdown_event; }
    std::size_t running_tasks() const { return _tasks.size(); }

  private:
    logging::Logger _log;
    std::map<std::string, std::vector<Handler>, std::less<>> _subscribers;
    bool _shutdown_event = false;
    // Every delivery and managed task while it runs. The last member: destroyed first, while the
    // subscribers' handlers it may still finish can use the rest.
    async::TaskScope _tasks;
};

}  // namespace velmora::events
