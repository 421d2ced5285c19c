// The answer of the /generate endpoint. The send that reads it (LLMService::_process_buffer) needs
// the whole service with a live backend, and its "new_messages" step (remember_new_messages) is
// private to llm_service.cpp, so this target runs the public steps it is made of: the API client's
// depth-limited parse of the body, the checks on "data", the strict Content::from_json_text of
// its text, and the lenient Base64 decoding and UTF-8 check of "new_messages". The input is also
// taken as the text of "data" itself, so the fuzzer need not learn to wrap it in a JSON string.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_limits.h"
#include "base/text_codec.h"
#include "pipeline/llm_service.h"

namespace {

using velmora::pipeline::Content;

void read_data_text(const std::string& text) {
    try {
        const auto content = Content::from_json_text(text);
        // Strict: exactly the two members, both strings; the parse must agree.
        const auto parsed = velmora::base::parse_ordered_json_limited(text);
        if (!parsed || !parsed->is_object() || parsed->size() != 2) std::abort();
        if (parsed->at("content") != content.content) std::abort();
        if (parsed->at("display_content") != content.display_content) std::abort();
    } catch (const velmora::base::Error&) {
        // Refused, which the send reports.
    }
}

void read_new_messages(const std::string& text) {
    try {
        const auto decoded = velmora::base::base64_decode_lenient(text);
        (void)velmora::base::find_invalid_utf8(decoded);
    } catch (const velmora::base::Base64Error&) {
        // Reported and left out of the history.
    }
}

void read_answer(std::string_view body) {
    const auto answer = velmora::base::parse_ordered_json_limited(body);
    if (!answer || !answer->is_object()) return;
    const auto data = answer->find("data");
    if (data == answer->end() || !data->is_string()) return;
    read_data_text(data->get<std::string>());
    const auto messages = answer->find("new_messages");
    if (messages != answer->end() && messages->is_string()) {
        read_new_messages(messages->get<std::string>());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    read_answer(text);
    read_data_text(text);
    read_new_messages(text);
    return 0;
}
