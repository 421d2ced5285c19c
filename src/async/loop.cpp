#include "async/loop.h"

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

    QObject* context() {
        if (_context == nullptr) {
            if (QCoreApplication::instance() == nullptr) {
                throw std::logic_error("async: no QCoreApplication; tasks need the Qt event loop");
            }
            // Lives for the whole process: worker threads may still post to it while the
            // application shuts down.
            _context = new QObject();
            _context->moveToThread(QCoreApplication::instance()->thread());
        }
        return _context;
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
    QObject* _context = nullptr;
};

Scheduler& scheduler() {
    static Scheduler* s = new Scheduler();  // never destroyed, see Scheduler::context
    return *s;
}

}  // namespace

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
    QMetaObject::invokeMethod(
        scheduler().context(), [fn = std::move(fn)]() mutable { scheduler().post(std::move(fn)); },
        Qt::QueuedConnection);
}

}  // namespace velmora::async
