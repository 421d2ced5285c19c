#pragma once

// The /generate endpoint without its transport: from the request body of a signed-in user to the
// answer the application reads.
//
// Request (a JSON object; other members are ignored):
//   "text_to_process"  string, required
//   "highlighted_text" string or null (blank counts as none)
//   "ambiguity_level"  integer (default 5)
//   "chat_history"     string: JSON text of an array of strings, each the decoded "new_messages"
//                      of an earlier answer (default: no history)
//   "session_id"       string
// Answer 200: {"data": "<JSON text of {\"content\", \"display_content\"}>",
//              "new_messages": "<base64>"}
// where new_messages is standard padded Base64 of the UTF-8 JSON text of an array of
// {"role": "user"|"assistant", "content": string} — this turn's messages. The application stores
// the decoded text as it is and sends it back inside "chat_history", where it is decoded again:
// defensively, a piece that is not such an array or message is left out, and only the newest
// entries and messages within the limits below reach the engine.
// Errors carry {"message": "..."}: 400 for a body that is not a JSON object or a member of the
// wrong type, 413 for a body over MAX_GENERATE_BODY_BYTES, 502 when the language model failed
// (EngineError), 500 for anything else. The application handles every status of 400 and above
// alike: nothing typed, nothing shown, the history unchanged.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "localcloud/generate_engine.h"

namespace velmora::localcloud {

inline constexpr std::size_t MAX_GENERATE_BODY_BYTES = 2 * 1024 * 1024;
// Limits of the history handed to the engine; the newest pieces are kept.
inline constexpr std::size_t MAX_HISTORY_ENTRIES = 15;  // as many as the application keeps
inline constexpr std::size_t MAX_HISTORY_MESSAGES = 2 * MAX_HISTORY_ENTRIES;
inline constexpr std::size_t MAX_HISTORY_MESSAGE_BYTES = 16 * 1024;  // longer ones are cut
inline constexpr std::size_t MAX_HISTORY_BYTES = 128 * 1024;

struct HttpAnswer {
    int status = 200;
    std::string body;  // JSON
};

// Parses the body with limits, checks the members' types, runs the engine and builds the answer.
// Never throws.
HttpAnswer answer_generate(std::string_view request_body, const std::string& user_id,
                           GenerateEngine& engine);

// The "new_messages" text of an answer: Base64 of the messages' JSON array text.
std::string encode_new_messages(const std::vector<ChatMessage>& messages);

// The history inside a request's "chat_history" text, defensively: anything malformed is left
// out, and only the newest pieces within the limits above are kept. Never throws.
std::vector<ChatMessage> decode_chat_history(std::string_view chat_history);

}  // namespace velmora::localcloud
