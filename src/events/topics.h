#pragma once

#include <QByteArray>
#include <string>
#include <variant>

namespace velmora::events {

// The value that tells a consumer to stop. It is its own alternative of `Value`, so it can never
// be confused with data travelling on a topic or a queue.
struct StopSignal {
    friend bool operator==(StopSignal, StopSignal) { return true; }
};
inline constexpr StopSignal STOP_SIGNAL{};

// What travels on the bus: an audio chunk, a transcript's text, an activation flag, or the stop
// signal.
using Value = std::variant<StopSignal, QByteArray, std::string, bool>;

inline bool is_stop_signal(const Value& v) {
    return std::holds_alternative<StopSignal>(v);
}

inline constexpr const char* AUDIO_TOPIC = "audio_chunks";
inline constexpr const char* TRANSCRIPT_TOPIC = "transcripts";
inline constexpr const char* ACTIVATION_TOPIC = "activation_status";

}  // namespace velmora::events
