#include "localcloud/generate_engine.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "base/json_limits.h"
#include "localcloud/dictation_formatter.h"
#include "net/http.h"

namespace velmora::localcloud {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t MIN_TOLERANCE = 1;
constexpr std::int64_t MAX_TOLERANCE = 10;
constexpr double TEMPERATURE = 0.2;
// Depth of a chat-completions answer: object > choices > choice > message > content, with room
// for the extras servers add.
constexpr int MAX_ANSWER_DEPTH = 16;

constexpr std::string_view LLM_HINT =
    " Start velmora-localcloud with --llm-url to use a language model.";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The JSON text of an answer, with a bad character replaced rather than thrown about.
std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// --- the offline formatter -----------------------------------------------------------------------

// The first words of a text in lower case, punctuation around them dropped.
std::vector<std::string> leading_words(std::string_view text, std::size_t count) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (words.size() < count && i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        std::string word;
        while (i < text.size() && !is_space(text[i])) {
            const char c = text[i++];
            if (c >= 'A' && c <= 'Z') {
                word.push_back(static_cast<char>(c - 'A' + 'a'));
            } else if (c != ',' && c != '.' && c != '?' && c != '!' && c != ':' && c != ';') {
                word.push_back(c);
            }
        }
        if (!word.empty()) words.push_back(std::move(word));
    }
    return words;
}

// The instruction a request starts with that only a language model can follow, if any.
std::optional<std::string> model_instruction(std::string_view formatted) {
    static constexpr std::array<std::string_view, 10> INSTRUCTIONS = {
        "translate", "summarize",  "summarise",     "rewrite",        "rephrase",
        "reply to",  "respond to", "write a reply", "write an email", "write an e-mail"};
    constexpr std::size_t MAX_WORDS = 4;  // "please" and the longest instruction
    auto words = leading_words(formatted, MAX_WORDS);
    if (!words.empty() && words.front() == "please") words.erase(words.begin());
    for (const auto instruction : INSTRUCTIONS) {
        const auto expected = leading_words(instruction, MAX_WORDS);
        if (words.size() >= expected.size() &&
            std::equal(expected.begin(), expected.end(), words.begin())) {
            return std::string(instruction);
        }
    }
    return std::nullopt;
}

// --- the chat server -----------------------------------------------------------------------------

std::string tolerance_guidance(std::int64_t level) {
    if (level <= 3) {
        return "When a request is unclear, make the most sensible guess and write the text; do "
               "not ask questions.";
    }
    if (level <= 7) {
        return "When a request is clear enough, write the text; only when it is genuinely "
               "ambiguous, leave \"content\" empty and ask one short question in "
               "\"display_content\".";
    }
    return "When anything about a request is unclear, leave \"content\" empty and ask one short "
           "clarifying question in \"display_content\" instead of guessing.";
}

// The history as a chat server accepts it: it starts with the user, and the roles alternate
// (adjacent messages of one role are joined).
void append_message(Json& messages, const std::string& role, const std::string& content) {
    if (messages.back()["role"] == role) {
        auto& joined = messages.back()["content"].get_ref<std::string&>();
        joined += "\n\n";
        joined += content;
        return;
    }
    if (messages.back()["role"] == "system" && role != "user") return;
    messages.push_back(Json{{"role", role}, {"content", content}});
}

std::string user_message(const GenerateRequest& request) {
    if (trimmed(request.highlighted_text).empty()) return request.text_to_process;
    return "Selected text:\n" + request.highlighted_text + "\n\nDictation:\n" +
           request.text_to_process;
}

// The model's text without a reasoning block before it or a code fence around it.
std::string_view answer_text(std::string_view text) {
    text = trimmed(text);
    constexpr std::string_view THINK_OPEN = "<think>";
    constexpr std::string_view THINK_CLOSE = "</think>";
    if (text.starts_with(THINK_OPEN)) {
        const auto close = text.find(THINK_CLOSE);
        if (close != std::string_view::npos)
            text = trimmed(text.substr(close + THINK_CLOSE.size()));
    }
    constexpr std::string_view FENCE = "```";
    if (text.starts_with(FENCE) && text.size() >= 2 * FENCE.size() && text.ends_with(FENCE)) {
        const auto first_line_end = text.find('\n');
        if (first_line_end != std::string_view::npos &&
            first_line_end < text.size() - FENCE.size()) {
            text = trimmed(
                text.substr(first_line_end + 1, text.size() - FENCE.size() - first_line_end - 1));
        }
    }
    return text;
}

// The content and display text of the model's answer: its JSON object, or its plain text.
std::pair<std::string, std::string> model_answer(std::string_view raw) {
    const auto text = answer_text(raw);
    std::string content;
    std::string display;
    if (text.starts_with('{')) {
        if (auto parsed = base::parse_json_limited(text)) {
            if (!parsed->is_object()) throw EngineError("the model's answer is not a JSON object");
            const auto c = parsed->find("content");
            if (c == parsed->end() || !c->is_string()) {
                throw EngineError("the model's JSON answer has no text \"content\"");
            }
            content = c->get<std::string>();
            const auto d = parsed->find("display_content");
            if (d != parsed->end() && d->is_string()) display = d->get<std::string>();
            if (trimmed(display).empty()) display = shorten_for_display(content);
            return {std::move(content), std::move(display)};
        }
    }
    content = std::string(text);
    display = shorten_for_display(content);
    return {std::move(content), std::move(display)};
}

}  // namespace

std::vector<ChatMessage> turn_messages(const GenerateRequest& request, const std::string& content,
                                       const std::string& display_content) {
    const Json answer{{"content", content}, {"display_content", display_content}};
    return {ChatMessage{"user", request.text_to_process}, ChatMessage{"assistant", dump(answer)}};
}

GenerateResult OfflineFormatterEngine::generate(const GenerateRequest& request) {
    GenerateResult result;
    const std::string formatted = format_dictation(request.text_to_process);
    if (!trimmed(request.highlighted_text).empty()) {
        result.display_content =
            "The offline formatter cannot change selected text, so nothing "
            "was typed." +
            std::string(LLM_HINT);
    } else if (const auto instruction = model_instruction(formatted)) {
        result.display_content = "The offline formatter cannot \"" + *instruction +
                                 "\", so nothing was typed." + std::string(LLM_HINT);
    } else {
        result.content = formatted;
        result.display_content = shorten_for_display(formatted);
    }
    result.new_messages = turn_messages(request, result.content, result.display_content);
    return result;
}

ChatCompletionsEngine::ChatCompletionsEngine(std::string base_url, std::string model,
                                             std::string api_key)
    : _url(std::move(base_url)), _model(std::move(model)), _api_key(std::move(api_key)) {
    while (!_url.empty() && _url.back() == '/') _url.pop_back();
    _url += "/chat/completions";
}

std::string ChatCompletionsEngine::system_prompt(std::int64_t ambiguity_level) {
    const auto level = std::clamp(ambiguity_level, MIN_TOLERANCE, MAX_TOLERANCE);
    return "You are a dictation assistant. The user speaks and you receive the transcript of "
           "what they said. Turn it into clean written text: punctuation, capitals and "
           "paragraphs, without fillers, false starts or repeated words, keeping the user's "
           "own words and meaning. When the user speaks an instruction rather than text to "
           "write (for example \"translate this into French\", \"make it shorter\", \"write an "
           "email to Anna saying I will be late\"), carry it out and give the resulting text. "
           "When the user has selected text in their application, the message shows it first; "
           "your content replaces the selection, and an instruction applies to it. Earlier "
           "turns of the conversation are there for reference.\n\n"
           "Answer with one JSON object and nothing else: {\"content\": \"...\", "
           "\"display_content\": \"...\"}. \"content\" is exactly the text to type into the "
           "user's application, empty when nothing should be typed. \"display_content\" is a "
           "short note shown to the user: the first words of the text, or your question or "
           "remark.\n\n"
           "Tolerance towards ambiguity: " +
           std::to_string(level) + " on a scale from 1 (lenient) to 10 (strict). " +
           tolerance_guidance(level);
}

GenerateResult ChatCompletionsEngine::generate(const GenerateRequest& request) {
    Json messages = Json::array();
    messages.push_back(
        Json{{"role", "system"}, {"content", system_prompt(request.ambiguity_level)}});
    for (const auto& message : request.chat_history) {
        append_message(messages, message.role, message.content);
    }
    append_message(messages, "user", user_message(request));
    const Json body{
        {"model", _model}, {"messages", std::move(messages)}, {"temperature", TEMPERATURE}};

    net::HttpRequest http;
    http.method = "POST";
    http.url = _url;
    http.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    if (!_api_key.empty()) http.headers.emplace_back("Authorization", "Bearer " + _api_key);
    http.body = dump(body);
    http.timeout_seconds = CHAT_TIMEOUT_SECONDS;

    net::HttpResponse response;
    try {
        response = net::http_request(http);
    } catch (const net::HttpError& e) {
        throw EngineError(std::string("could not reach the chat server: ") + e.what());
    }
    if (response.status < 200 || response.status > 299) {
        throw EngineError("the chat server answered HTTP " + std::to_string(response.status));
    }
    if (response.body.size() > MAX_ANSWER_BYTES) {
        throw EngineError("the chat server's answer is too large");
    }
    const auto answer = base::parse_json_limited(response.body, MAX_ANSWER_DEPTH);
    if (!answer || !answer->is_object()) {
        throw EngineError("the chat server's answer is not a JSON object");
    }
    const auto choices = answer->find("choices");
    if (choices == answer->end() || !choices->is_array() || choices->empty() ||
        !(*choices)[0].is_object()) {
        throw EngineError("the chat server's answer has no choices");
    }
    const auto& choice = (*choices)[0];
    const auto message = choice.find("message");
    if (message == choice.end() || !message->is_object()) {
        throw EngineError("the chat server's answer has no message");
    }
    const auto text = message->find("content");
    if (text == message->end() || !text->is_string()) {
        throw EngineError("the chat server's answer has no text in its message");
    }

    auto [content, display] = model_answer(text->get_ref<const std::string&>());
    GenerateResult result;
    result.new_messages = turn_messages(request, content, display);
    result.content = std::move(content);
    result.display_content = std::move(display);
    return result;
}

}  // namespace velmora::localcloud
