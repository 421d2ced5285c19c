#include "events/event_bus.h"

#include "diagnostics/log_upload.h"

namespace velmora::events {

AsyncEventBus::AsyncEventBus() : _log(diagnostics::get_logger("AsyncEventBus")) {
    diagnostics::ensure_console_logging();
}

AsyncEventBus::~AsyncEventBus() {
    // A bus dropped without shutdown leaves its tasks running; they no longer report to it.
    _tasks->clear();
}

void AsyncEventBus::subscribe(const std::string& topic, Handler handler) {
    VLOG_INFO(_log, "Subscribing {} to topic '{}'", handler.name, topic);
    auto& handlers = _subscribers[topic];
    for (const auto& h : handlers) {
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
    if (it == _subscribers.end()) return;
    for (const auto& handler : it->second) {
        auto task = handler.fn(data);
        task.set_name(handler.name + "('" + topic + "')");
        track(task);
    }
}

async::TaskRef AsyncEventBus::run_managed_task(async::Task<void> work, const std::string& name) {
    VLOG_INFO(_log, "Starting managed task: {}", name);
    work.set_name(name);
    track(work);
    return work;
}

void AsyncEventBus::track(const async::TaskRef& task) {
    const void* key = task.core().get();
    _tasks->emplace(key, task);
    task.add_done_callback([weak = std::weak_ptr<TaskSet>(_tasks), key] {
        if (auto tasks = weak.lock()) tasks->erase(key);
    });
}

async::Task<void> AsyncEventBus::shutdown() {
    if (_shutdown_event) {
        VLOG_INFO(_log, "Shutdown already in progress.");
        co_return;
    }
    VLOG_INFO(_log, "Initiating shutdown...");
    _shutdown_event = true;

    std::vector<async::TaskRef> snapshot;
    for (const auto& [key, task] : *_tasks) snapshot.push_back(task);
    std::vector<async::TaskRef> cancelled;
    for (const auto& task : snapshot) {
        if (task.done()) continue;
        VLOG_INFO(_log, "Cancelling task: {}", task.name());
        task.cancel();
        cancelled.push_back(task);
    }
    if (!cancelled.empty()) {
        VLOG_INFO(_log, "Waiting for {} cancelled tasks to finish...", cancelled.size());
        bool failed = false;
        try {
            co_await async::wait_all(std::move(cancelled));
        } catch (const std::exception& e) {
            VLOG_EXCEPTION(_log, "Error while waiting for cancelled tasks: {}", e.what());
            failed = true;
        }
        if (failed) diagnostics::upload_log_file_non_blocking();
    } else {
        VLOG_INFO(_log, "No running tasks to cancel.");
    }
    _tasks->clear();
    VLOG_INFO(_log, "Event bus shutdown complete.");
}

}  // namespace velmora::events
