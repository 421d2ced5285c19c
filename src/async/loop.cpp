#include "async/loop.h"

#include "async/scope.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <cassert>
#include <deque>
#include <stdexcept>

namespace velmora::async {
namespace {

class Scheduler {
  public:
    void post(std::function<void()> fn) {
        _queue.push_back(std::move(fn));
        if (!_scheduled) {
            _scheduled = true;
            QMetaObject::invokeMethod(
                context(), [this] { drain(); }, Qt::QueuedConnection);
        }
    }

    // Queued calls go to the application object, which lives on the loop thread; posting to it
    // is safe from any thread.
    static QObject* context() {
        auto* app = QCoreApplication::instance();
        if (app == nullptr) {
            throw std::logic_error("async: no QCoreApplication; tasks need the Qt event loop");
        }
        return app;
    }

    // One pass over what is queued now, outside the posted drain; a drain already scheduled
    // stays scheduled and finds whatever is left.
    std::size_t run_ready() {
        std::size_t n = _queue.size();
        std::size_t ran = 0;
        while (n-- > 0 && !_queue.empty()) {
            auto fn = std::move(_queue.front());
            _queue.pop_front();
            fn();
            ++ran;
        }
        return ran;
    }

  private:
    // Runs what was queued when the drain began; work queued meanwhile waits for the next posted
    // event so that Qt's events (timers, sockets, painting) are never starved.
    void drain() {
        _scheduled = false;
        std::size_t n = _queue.size();
        while (n-- > 0 && !_queue.empty()) {
            auto fn = std::move(_queue.front());
            _queue.pop_front();
            fn();
        }
        if (!_queue.empty() && !_scheduled) {
            _scheduled = true;
            QMetaObject::invokeMethod(
                context(), [this] { drain(); }, Qt::QueuedConnection);
        }
    }

    std::deque<std::function<void()>> _queue;
    bool _scheduled = false;
};

Scheduler& scheduler() {
    static Scheduler* s = new Scheduler();  // never destroyed: workers may post until exit
    return *s;
}

}  // namespace

namespace detail {
std::size_t run_ready() {
    assert(on_loop_thread());
    return scheduler().run_ready();
}
}  // namespace detail

bool on_loop_thread() {
    auto* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

void post(std::function<void()> fn) {
    assert(on_loop_thread());
    scheduler().post(std::move(fn));
}

void post_from_any_thread(std::function<void()> fn) {
    if (on_loop_thread()) {
        scheduler().post(std::move(fn));
        return;
    }
    auto* app = QCoreApplication::instance();
    if (app == nullptr) return;  // the application is gone: nothing will run any more
    QMetaObject::invokeMethod(
        app, [fn = std::move(fn)]() mutable { scheduler().post(std::move(fn)); },
        Qt::QueuedConnection);
}

}  // namespace velmora::async
