/*
 * Holds a sliding window of recent audio as a queue of chunks, counting the bytes held and the
 * bytes dropped. Adding past the limit moves bytes from one count to the other, and reading from a
 * position subtracts the dropped count to find its place in the queue.
 */
#include "pipeline/recording_audio.h"

#include <algorithm>

#include "pipeline/microphone.h"

namespace velmora::pipeline {
namespace {

// 16-bit mono samples at the capture rate.
constexpr std::int64_t BYTES_PER_MS = std::int64_t(RATE) * 2 / 1000;

}  // namespace

std::chrono::milliseconds audio_duration(std::int64_t bytes) {
    return std::chrono::milliseconds(bytes / BYTES_PER_MS);
}

std::int64_t audio_bytes(std::chrono::milliseconds duration) {
    return duration.count() * BYTES_PER_MS;
}

RecordingAudio::RecordingAudio(std::chrono::milliseconds limit)
    : _limit_bytes(limit.count() * BYTES_PER_MS) {}

void RecordingAudio::add(QByteArray chunk) {
    if (chunk.isEmpty()) return;
    _bytes += chunk.size();
    _chunks.push_back(std::move(chunk));
    // Whole chunks go, so less than the limit may remain; a single chunk larger than the limit is
    // itself dropped, leaving the queue empty.
    while (_bytes > _limit_bytes && !_chunks.empty()) {
        _bytes -= _chunks.front().size();
        _dropped_bytes += _chunks.front().size();
        _chunks.pop_front();
    }
}

void RecordingAudio::clear() {
    _chunks.clear();
    _bytes = 0;
    _dropped_bytes = 0;
}

std::chrono::milliseconds RecordingAudio::duration() const {
    return audio_duration(_bytes);
}

std::chrono::milliseconds RecordingAudio::dropped() const {
    return audio_duration(_dropped_bytes);
}

std::vector<QByteArray> RecordingAudio::from(std::chrono::milliseconds position) const {
    // Whole samples only: a cut inside a sample would shift every later one by a byte.
    std::int64_t skip = std::max<std::int64_t>(0, audio_bytes(position) - _dropped_bytes) & ~1;
    std::vector<QByteArray> out;
    for (const auto& chunk : _chunks) {
        // With three 4-byte chunks and a skip of 6, the first is passed over, the second loses 2
        // bytes and the third is taken whole.
        if (skip >= chunk.size()) {
            skip -= chunk.size();
            continue;
        }
        out.push_back(skip > 0 ? chunk.mid(static_cast<qsizetype>(skip)) : chunk);
        skip = 0;
    }
    return out;
}

}  // namespace velmora::pipeline
