#pragma once

// Captured audio kept in memory only (never on disk): the current recording's, so that a failed
// transcription can be tried again without speaking again, and what is said while the
// transcription connection opens.

#include <QByteArray>
#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

namespace velmora::pipeline {

inline constexpr std::chrono::milliseconds MAX_RECORDING_AUDIO{std::chrono::minutes(5)};

// How long `bytes` of captured audio last, and the reverse, at the capture rate.
std::chrono::milliseconds audio_duration(std::int64_t bytes);
std::int64_t audio_bytes(std::chrono::milliseconds duration);

// Captured chunks in order, at most `limit` of audio at the capture rate; beyond it the oldest
// chunks go first.
class RecordingAudio {
  public:
    explicit RecordingAudio(std::chrono::milliseconds limit = MAX_RECORDING_AUDIO);

    void add(QByteArray chunk);
    void clear();

    const std::deque<QByteArray>& chunks() const { return _chunks; }
    bool empty() const { return _chunks.empty(); }
    std::chrono::milliseconds duration() const;
    std::chrono::milliseconds dropped() const;
    // The audio from `position` on, counted from the first chunk added since the last clear()
    // (dropped chunks included); a chunk that `position` falls into is cut at the sample.
    std::vector<QByteArray> from(std::chrono::milliseconds position) const;

  private:
    std::int64_t _limit_bytes;
    std::deque<QByteArray> _chunks;
    std::int64_t _bytes = 0;
    std::int64_t _dropped_bytes = 0;
};

}  // namespace velmora::pipeline
