// A text message of the transcription service, handled the way the client's receive loop handles
// it. The handler itself (WebSocketTranscriptionClient::Impl::handle_message) is private to the
// client and reachable only through a live WebSocket, so this target runs the same steps on the
// public functions it is made of: the depth-limited parse, the log rendering of "error" and of a
// non-boolean "activated", the typed reads of "transcription" and "isFinished" (a wrong type
// throws, which the receive loop catches and logs) and the exit-keyword search of a final
// transcript.

#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_limits.h"
#include "pipeline/transcription_client.h"

namespace {

// As much of a service-supplied value as one log line of the client shows.
constexpr std::size_t MAX_LOGGED_VALUE_CHARS = 2000;

void handle_message(const std::string& raw) {
    const auto parsed = velmora::base::parse_json_limited(raw);
    if (!parsed) return;
    const nlohmann::json& message = *parsed;
    if (!message.is_object()) return;
    if (auto error = message.find("error"); error != message.end()) {
        if (velmora::base::json_log_text(*error, MAX_LOGGED_VALUE_CHARS).size() >
            MAX_LOGGED_VALUE_CHARS + 3) {
            std::abort();
        }
        return;
    }
    if (auto activated = message.find("activated");
        activated != message.end() && !activated->is_boolean()) {
        (void)velmora::base::json_log_text(*activated, MAX_LOGGED_VALUE_CHARS);
    }
    const std::string transcription = message.value("transcription", std::string());
    const bool is_final = message.value("isFinished", false);
    if (transcription.empty() || !is_final) return;
    (void)velmora::pipeline::contains_exit_keyword(transcription);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The socket hands the client a QString; ill-formed UTF-8 has been replaced by then.
    const QString received =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        handle_message(received.toStdString());
    } catch (const std::exception&) {
        // The receive loop logs these and goes on with the next message.
    }
    // The keyword search also sees transcripts straight from the input.
    (void)velmora::pipeline::contains_exit_keyword(
        std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
