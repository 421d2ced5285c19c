#pragma once

// What answers /generate: the offline dictation formatter, or any OpenAI-compatible
// chat-completions server (a local llama.cpp server, Ollama, a hosted service).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::localcloud {

// The tolerance towards ambiguity when a request carries none; the application's slider goes
// from 1 (lenient) to 10 (strict).
inline constexpr std::int64_t DEFAULT_AMBIGUITY_LEVEL = 5;

// One turn of the conversation: role "user" or "assistant".
struct ChatMessage {
    std::string role;
    std::string content;

    bool operator==(const ChatMessage&) const = default;
};

struct GenerateRequest {
    std::string text_to_process;   // the dictated words
    std::string highlighted_text;  // the user's selection; empty when there is none
    // The application sends a JSON integer (any 64-bit value); values beyond this type's range
    // arrive clamped to it.
    std::int64_t ambiguity_level = DEFAULT_AMBIGUITY_LEVEL;
    std::vector<ChatMessage> chat_history;  // oldest first
    std::string session_id;
    std::string user_id;  // from the caller's authentication, never from the body
};

struct GenerateResult {
    std::string content;                    // typed into the user's application; may be empty
    std::string display_content;            // shown in the application
    std::vector<ChatMessage> new_messages;  // this turn, for the history of later requests
};

// The engine could not answer (the chat server is down, answered an error or nonsense). The text
// is short and safe to show: it never holds a key or a body.
class EngineError : public base::Error {
  public:
    using Error::Error;
};

// generate() is called from many HTTP worker threads at once: implementations are thread-safe.
// It throws EngineError when it cannot answer.
class GenerateEngine {
  public:
    GenerateEngine() = default;
    GenerateEngine(const GenerateEngine&) = delete;
    GenerateEngine& operator=(const GenerateEngine&) = delete;
    virtual ~GenerateEngine() = default;
    virtual GenerateResult generate(const GenerateRequest& request) = 0;
};

// The new messages of one turn, as both engines record it: the dictated text as the user's
// message, and the answer as the JSON text {"content", "display_content"} — the form the chat
// server is asked to answer in, so that a model reading the history keeps to it.
std::vector<ChatMessage> turn_messages(const GenerateRequest& request, const std::string& content,
                                       const std::string& display_content);

// Formats dictation without a language model (format_dictation), and says honestly what it cannot
// do:
// - plain dictation: content is the formatted text, display_content its shortened form
//   (shorten_for_display);
// - a request with highlighted text, or dictation that starts with an instruction only a language
//   model can follow ("translate", "summarize"/"summarise", "rewrite", "rephrase", "reply to",
//   "respond to", "write an email", "draft", after fillers and a leading "please"): content is
//   empty, so nothing is typed over the user's selection or document, and display_content
//   explains that the offline formatter cannot do it and that velmora-localcloud's --llm-url
//   option connects a language model.
// Never throws EngineError.
class OfflineFormatterEngine final : public GenerateEngine {
  public:
    GenerateResult generate(const GenerateRequest& request) override;
};

// Asks an OpenAI-compatible server: POST <base_url>/chat/completions with the model, a system
// prompt (the dictation assistant's task, the answer format and the tolerance), the history, and
// one user message with the highlighted text (when there is one) before the dictated text. The
// model is asked for the JSON object {"content", "display_content"}; an answer that is not JSON is
// taken as the content itself. Each wait for data may last CHAT_TIMEOUT_SECONDS (a local model on
// a CPU is slow). Any failure throws EngineError.
class ChatCompletionsEngine final : public GenerateEngine {
  public:
    static constexpr long CHAT_TIMEOUT_SECONDS = 120;
    // An answer larger than this is refused.
    static constexpr std::size_t MAX_ANSWER_BYTES = 4 * 1024 * 1024;

    // base_url such as "http://127.0.0.1:8080/v1" (a trailing "/" is ignored). The key is sent as
    // a bearer token when it is not empty.
    ChatCompletionsEngine(std::string base_url, std::string model, std::string api_key);

    GenerateResult generate(const GenerateRequest& request) override;

    // The system prompt for a tolerance level (clamped to 1..10).
    static std::string system_prompt(std::int64_t ambiguity_level);

  private:
    std::string _url;
    std::string _model;
    std::string _api_key;
};

}  // namespace velmora::localcloud
