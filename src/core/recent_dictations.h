#pragma once

// The results of the latest dictations, for the user to copy or type again: what was typed, what
// was shown and when, newest first. They live in memory only: nothing of them is ever written to
// a file or a log, logout empties the list, and while the user has switched keeping them off
// nothing is recorded at all. Loop thread only.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>

namespace velmora::core {

struct RecentDictation {
    std::string typed;  // the answer's text as it was typed into the focused application
    std::string shown;  // its display text
    std::chrono::system_clock::time_point at;

    bool operator==(const RecentDictation&) const = default;
};

class RecentDictations {
  public:
    static constexpr std::size_t CAPACITY = 50;

    // Newest first; never more than CAPACITY.
    const std::deque<RecentDictation>& entries() const { return _entries; }
    bool enabled() const { return _enabled; }

    // Puts `dictation` in front; the oldest entry goes once CAPACITY are held. Ignored while
    // keeping is off.
    void add(RecentDictation dictation);
    void clear();
    // Off empties the list at once and keeps it empty; switched on again, it starts empty (what
    // was recorded before it went off is gone for good).
    void set_enabled(bool enabled);

    // Called after each change of the entries (not for a call that changed nothing).
    void set_change_handler(std::function<void()> handler) { _on_change = std::move(handler); }

  private:
    void changed() const;

    std::deque<RecentDictation> _entries;
    bool _enabled = true;
    std::function<void()> _on_change;
};

}  // namespace velmora::core
