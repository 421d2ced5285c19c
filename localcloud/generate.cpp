#include "localcloud/generate.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/json_limits.h"
#include "base/text_codec.h"

namespace velmora::localcloud {
namespace {

using Json = nlohmann::ordered_json;

// "chat_history" is an array of strings, each entry an array of message objects; one level more
// lets a stray nested piece be skipped on its own instead of losing the whole text.
constexpr int HISTORY_DEPTH = 2;
constexpr int ENTRY_DEPTH = 3;

// A request the endpoint refuses; the text goes to the client as the answer's "message".
class BadRequest : public base::Error {
  public:
    using Error::Error;
};

std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

HttpAnswer message_answer(int status, const std::string& message) {
    return HttpAnswer{status, dump(Json{{"message", message}})};
}

// A member that must be a string when present; absent gives the empty text, and so does null
// where null is allowed.
std::string string_member(const nlohmann::json& body, const char* name, bool required,
                          bool null_allowed) {
    const auto it = body.find(name);
    if (it == body.end()) {
        if (required) throw BadRequest(std::string("\"") + name + "\" is missing.");
        return {};
    }
    if (it->is_null() && null_allowed) return {};
    if (!it->is_string()) {
        throw BadRequest(std::string("\"") + name + "\" must be a string" +
                         (null_allowed ? " or null." : "."));
    }
    return it->get<std::string>();
}

std::int64_t ambiguity_member(const nlohmann::json& body) {
    const auto it = body.find("ambiguity_level");
    if (it == body.end()) return DEFAULT_AMBIGUITY_LEVEL;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return value > max ? std::numeric_limits<std::int64_t>::max()
                           : static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    throw BadRequest("\"ambiguity_level\" must be an integer.");
}

GenerateRequest parse_request(std::string_view body_text, const std::string& user_id) {
    const auto body = base::parse_json_limited(body_text);
    if (!body) throw BadRequest("The body is not JSON.");
    if (!body->is_object()) throw BadRequest("The body is not a JSON object.");
    GenerateRequest request;
    request.text_to_process = string_member(*body, "text_to_process", true, false);
    request.highlighted_text = string_member(*body, "highlighted_text", false, true);
    request.ambiguity_level = ambiguity_member(*body);
    request.chat_history = decode_chat_history(string_member(*body, "chat_history", false, false));
    request.session_id = string_member(*body, "session_id", false, false);
    request.user_id = user_id;
    return request;
}

// The messages of one history entry; malformed ones left out.
void append_entry_messages(std::string_view entry, std::vector<ChatMessage>& out) {
    const auto parsed = base::parse_json_limited(entry, ENTRY_DEPTH);
    if (!parsed || !parsed->is_array()) return;
    for (const auto& message : *parsed) {
        if (!message.is_object()) continue;
        const auto role = message.find("role");
        const auto content = message.find("content");
        if (role == message.end() || content == message.end() || !role->is_string() ||
            !content->is_string()) {
            continue;
        }
        const auto& role_text = role->get_ref<const std::string&>();
        if (role_text != "user" && role_text != "assistant") continue;
        const auto& text = content->get_ref<const std::string&>();
        out.push_back(ChatMessage{
            role_text, text.substr(0, base::utf8_prefix_length(text, MAX_HISTORY_MESSAGE_BYTES))});
    }
}

}  // namespace

std::string encode_new_messages(const std::vector<ChatMessage>& messages) {
    Json array = Json::array();
    for (const auto& message : messages) {
        array.push_back(Json{{"role", message.role}, {"content", message.content}});
    }
    return base::base64_encode(dump(array));
}

std::vector<ChatMessage> decode_chat_history(std::string_view chat_history) {
    try {
        if (chat_history.empty()) return {};
        const auto parsed = base::parse_json_limited(chat_history, HISTORY_DEPTH);
        if (!parsed || !parsed->is_array()) return {};
        const std::size_t first =
            parsed->size() > MAX_HISTORY_ENTRIES ? parsed->size() - MAX_HISTORY_ENTRIES : 0;
        std::vector<ChatMessage> messages;
        for (std::size_t i = first; i < parsed->size(); ++i) {
            const auto& entry = (*parsed)[i];
            if (entry.is_string())
                append_entry_messages(entry.get_ref<const std::string&>(), messages);
        }
        // The newest messages within both limits.
        std::size_t keep_from = messages.size();
        std::size_t bytes = 0;
        while (keep_from > 0 && messages.size() - keep_from < MAX_HISTORY_MESSAGES) {
            const auto size = messages[keep_from - 1].content.size();
            if (bytes + size > MAX_HISTORY_BYTES) break;
            bytes += size;
            --keep_from;
        }
        messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(keep_from));
        return messages;
    } catch (const std::exception&) {
        return {};  // out of memory on hostile input: no history rather than no answer
    }
}

HttpAnswer answer_generate(std::string_view request_body, const std::string& user_id,
                           GenerateEngine& engine) {
    try {
        if (request_body.size() > MAX_GENERATE_BODY_BYTES) {
            return message_answer(413, "The request is too large.");
        }
        const GenerateRequest request = parse_request(request_body, user_id);
        const GenerateResult result = engine.generate(request);
        const Json data{{"content", result.content}, {"display_content", result.display_content}};
        const Json answer{{"data", dump(data)},
                          {"new_messages", encode_new_messages(result.new_messages)}};
        return HttpAnswer{200, dump(answer)};
    } catch (const BadRequest& e) {
        return message_answer(400, e.what());
    } catch (const EngineError& e) {
        return message_answer(502, std::string("The language model is not available: ") + e.what());
    } catch (...) {
        return HttpAnswer{500, R"({"message": "Internal error."})"};
    }
}

}  // namespace velmora::localcloud
