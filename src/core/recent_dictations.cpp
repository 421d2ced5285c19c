/*
 * Keeps the list and its on/off switch in step: additions are dropped while it is off, and each
 * real change ends in one call of the handler.
 */
#include "core/recent_dictations.h"

#include <utility>

namespace velmora::core {

void RecentDictations::add(RecentDictation dictation) {
    if (!_enabled) return;
    _entries.push_front(std::move(dictation));
    while (_entries.size() > CAPACITY) _entries.pop_back();
    changed();
}

void RecentDictations::clear() {
    if (_entries.empty()) return;
    _entries.clear();
    changed();
}

void RecentDictations::set_enabled(bool enabled) {
    // Set before clearing, so an add() made by the change handler is already ignored.
    _enabled = enabled;
    if (!enabled) clear();
}

void RecentDictations::changed() const {
    if (_on_change) _on_change();
}

}  // namespace velmora::core
