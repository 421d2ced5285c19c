#include "pipeline/recording_audio.h"

#include "pipeline/microphone.h"

namespace velmora::pipeline {
namespace {

// 16-bit mono samples at the capture rate.
constexpr std::int64_t BYTES_PER_MS = std::int64_t(RATE) * 2 / 1000;

}  // namespace

RecordingAudio::RecordingAudio(std::chrono::milliseconds limit)
    : _limit_bytes(limit.count() * BYTES_PER_MS) {}

void RecordingAudio::add(QByteArray chunk) {
    if (chunk.isEmpty()) return;
    _bytes += chunk.size();
    _chunks.push_back(std::move(chunk));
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
    return std::chrono::milliseconds(_bytes / BYTES_PER_MS);
}

std::chrono::milliseconds RecordingAudio::dropped() const {
    return std::chrono::milliseconds(_dropped_bytes / BYTES_PER_MS);
}

}  // namespace velmora::pipeline
