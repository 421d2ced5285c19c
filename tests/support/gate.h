#pragma once

// Holds a fake server's handlers until the test opens it, so a stalled answer stays stalled.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmora::test {

class Gate {
  public:
    // Waits until open, at most `limit` (a test that forgets to open cannot hang for ever).
    void wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(_mutex);
        _changed.wait_for(lock, limit, [this] { return _open; });
    }
    void open() {
        {
            std::lock_guard lock(_mutex);
            _open = true;
        }
        _changed.notify_all();
    }

  private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = false;
};

}  // namespace velmora::test
