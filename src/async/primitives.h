#pragma once

// Waits a task can make on the loop: a pause, an event, a FIFO queue.

#include <QTimer>
#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <list>
#include <optional>

#include "async/task.h"

namespace velmora::async {

using Millis = std::chrono::milliseconds;

namespace detail {

class SleepAwaiter : public WaitNode {
  public:
    explicit SleepAwaiter(Millis delay) : _delay(delay) {}
    bool await_ready() { return cancelled_before_wait(); }
    void await_suspend(std::coroutine_handle<> h) {
        arm(h);
        _timer.setSingleShot(true);
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, [this] { complete(); });
        _timer.start(std::clamp(_delay, Millis::zero(), Millis(std::numeric_limits<int>::max())));
    }
    void await_resume() { check_resume(); }

  protected:
    void disarm() override { _timer.stop(); }

  private:
    Millis _delay;
    QTimer _timer;
};

}  // namespace detail

// Pauses the task; 0 yields to everything already queued on the loop.
inline detail::SleepAwaiter sleep(Millis delay) {
    return detail::SleepAwaiter(delay);
}

// A flag tasks can wait for; set() wakes every waiter.
class Event {
    class Awaiter : public detail::WaitNode {
      public:
        explicit Awaiter(Event& ev) : _ev(ev) {}
        bool await_ready() { return cancelled_before_wait() || _ev._set; }
        void await_suspend(std::coroutine_handle<> h) {
            arm(h);
            _pos = _ev._waiters.insert(_ev._waiters.end(), this);
        }
        void await_resume() { check_resume(); }
        void wake() { complete(); }

      protected:
        void disarm() override { _ev._waiters.erase(_pos); }

      private:
        Event& _ev;
        std::list<Awaiter*>::iterator _pos;
    };

  public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set() {
        _set = true;
        auto waiters = std::move(_waiters);
        _waiters.clear();
        for (auto* w : waiters) w->wake();
    }
    void clear() { _set = false; }
    bool is_set() const { return _set; }
    Awaiter wait() { return Awaiter(*this); }

  private:
    bool _set = false;
    std::list<Awaiter*> _waiters;
};

// Unbounded FIFO between tasks. An item put while getters wait goes straight to the oldest one,
// so no item is lost when a getter is cancelled after it was woken.
template <class T>
class Queue {
    class Getter : public detail::WaitNode {
      public:
        explicit Getter(Queue& q) : _q(q) {}
        bool await_ready() {
            if (cancelled_before_wait()) return true;
            if (!_q._items.empty()) {
                _item.emplace(std::move(_q._items.front()));
                _q._items.pop_front();
                return true;
            }
            return false;
        }
        void await_suspend(std::coroutine_handle<> h) {
            arm(h);
            _pos = _q._getters.insert(_q._getters.end(), this);
        }
        // A delivered item is always returned: items only go to armed getters, and a cancel
        // that comes after the delivery ends the task's next wait instead.
        T await_resume() {
            check_resume();
            // Delivered items only resume a getter (see above).
            if (!_item) throw std::logic_error("getter resumed without an item");
            return std::move(*_item);
        }
        void deliver(T item) {
            _item.emplace(std::move(item));
            complete();
        }

      protected:
        void disarm() override { _q._getters.erase(_pos); }

      private:
        Queue& _q;
        std::optional<T> _item;
        typename std::list<Getter*>::iterator _pos;
    };

  public:
    Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    void put(T item) {
        if (!_getters.empty()) {
            auto* g = _getters.front();
            _getters.pop_front();
            g->deliver(std::move(item));
            return;
        }
        _items.push_back(std::move(item));
    }
    std::optional<T> get_nowait() {
        if (_items.empty()) return std::nullopt;
        T item = std::move(_items.front());
        _items.pop_front();
        return item;
    }
    Getter get() { return Getter(*this); }
    std::size_t size() const { return _items.size(); }
    bool empty() const { return _items.empty(); }
    void clear() { _items.clear(); }

  private:
    std::deque<T> _items;
    std::list<Getter*> _getters;
};

}  // namespace velmora::async
