#pragma once

// The hand-off from the audio thread to the publish task: unbounded, so the audio side never
// waits; the consumer waits with a time limit on a worker thread.

#include <QByteArray>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace velmora::pipeline {

class HandoffQueue {
  public:
    // An entry is a block of audio or, when empty, the stop marker.
    using Entry = std::optional<QByteArray>;

    void put(Entry entry) {
        {
            std::lock_guard lock(_mutex);
            _entries.push_back(std::move(entry));
        }
        _cv.notify_one();
    }

    // The next entry, or nothing after `timeout`. A wait that began before the last clear()
    // returns nothing at once and takes nothing, so a consumer abandoned by an earlier run can
    // never swallow the first block of the next one.
    std::optional<Entry> get(std::chrono::milliseconds timeout) {
        std::unique_lock lock(_mutex);
        const auto generation = _generation;
        const bool ready = _cv.wait_for(
            lock, timeout, [&] { return !_entries.empty() || _generation != generation; });
        if (!ready || _generation != generation) return std::nullopt;
        Entry e = std::move(_entries.front());
        _entries.pop_front();
        return e;
    }

    void clear() {
        {
            std::lock_guard lock(_mutex);
            _entries.clear();
            ++_generation;
        }
        _cv.notify_all();
    }

    std::size_t size() const {
        std::lock_guard lock(_mutex);
        return _entries.size();
    }

  private:
    mutable std::mutex _mutex;
    std::condition_variable _cv;
    std::deque<Entry> _entries;
    unsigned _generation = 0;
};

}  // namespace velmora::pipeline
