/*
 * Delivers published values to the handlers of a topic, starting each delivery as its own task in
 * the scope that also holds the managed tasks. Publishing does not wait for the handlers. Shutdown
 * sets a flag that stops further deliveries, then cancels the running tasks and waits for them
 * before it closes the scope.
 */
#include "events/event_bus.h"

#include "diagnostics/log_upload.h"

namespace velmora::events {

AsyncEventBus::AsyncEventBus() : _log(logging::get_logger("AsyncEventBus")) {
    logging::ensure_console_logging();
}

void AsyncEventBus::subscribe(const std::string& topic, Handler handler) {
    VLOG_INFO(_log, "Subscribing {} to topic '{}'", handler.name, topic);
    auto& handlers = _subscribers[topic];
    for (const auto& h : handlers) {
        // Owner and name together identify a handler: subscribing it again keeps the first one, so
        // a value is not delivered to it twice.
        if (h.owner == handler.owner && h.name == handler.name) return;
    }
    handlers.push_back(std::move(handler));
}

void AsyncEventBus::publish(const std::string& topic, const Value& data) {
    if (_shutdown_event) {
        VLOG_WARNING(_log, "Shutdown signaled, ignoring publish to topic '{}'", topic);
        return;
    }
    auto it = _subscribers.find(topic);
    // find() instead of [], so publishing to a topic without subscribers leaves no empty entry
    // behind.
    if (it == _subscribers.end()) return;
    for (const auto& handler : it->second) {
        (void)_tasks.start(handler.name + "('" + topic + "')", handler.fn(data));
    }
}

async::TaskRef AsyncEventBus::run_managed_task(async::Task<void> work, const std::string& name) {
    VLOG_INFO(_log, "Starting managed task: {}", name);
    return _tasks.start(name, std::move(work));
}

async::Task<void> AsyncEventBus::shutdown() {
    if (_shutdown_event) {
        VLOG_INFO(_log, "Shutdown already in progress.");
        co_return;
    }
    VLOG_INFO(_log, "Initiating shutdown...");
    // Set before the first suspension, so whatever the ending tasks publish is ignored, and a
    // second shutdown() returns at once without waiting for this one.
    _shutdown_event = true;

    // One list serves both loops of the work: the tasks awaited below are exactly those cancelled
    // here.
    const auto running = _tasks.running();
    for (const auto& task : running) {
        VLOG_INFO(_log, "Cancelling task: {}", task.name());
        task.cancel();
    }
    if (running.empty()) {
        VLOG_INFO(_log, "No running tasks to cancel.");
    } else {
        VLOG_INFO(_log, "Waiting for {} cancelled tasks to finish...", running.size());
    }
    try {
        // The cancelled tasks first: closing the scope before they end would cancel again the
        // clean-up they may still await. The close then only refuses later tasks.
        co_await async::wait_all(running);
        co_await _tasks.close();
    } catch (const std::exception& e) {
        VREPORT_ERROR(_log, "Error while waiting for cancelled tasks: {}", e.what());
    }
    VLOG_INFO(_log, "Event bus shutdown complete.");
}

}  // namespace velmora::events
