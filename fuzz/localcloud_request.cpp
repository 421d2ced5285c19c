// What the local cloud reads from its clients: form bodies and queries, the sign-in page's
// callback address and inputs, the sign-in form's cookie, the JSON-object bodies of the API
// routes, the /generate body with its chat history, and the settings object a client stores. The
// input goes through each of these public functions; answers must keep to their promises: an
// accepted callback address is loopback /callback on a searched port, escaped HTML holds no
// markup character, a cookie value is one value of the header, a refused body is answered with
// a JSON message, /generate always answers JSON with one of its statuses and the decoded history
// stays within its limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_limits.h"
#include "localcloud/generate.h"
#include "localcloud/generate_engine.h"
#include "localcloud/http_service.h"
#include "localcloud/sign_in_page.h"

namespace {

namespace lc = velmora::localcloud;

void check_callback(std::string_view text) {
    const auto accepted = lc::accepted_callback(text);
    if (!accepted) return;
    if (!accepted->starts_with("http://localhost:") && !accepted->starts_with("http://127.0.0.1:"))
        std::abort();
    if (!accepted->ends_with("/callback")) std::abort();
    // The accepted form is its own normal form.
    if (lc::accepted_callback(*accepted) != accepted) std::abort();
    const auto with_token = lc::callback_with_token(*accepted, std::string(text));
    if (!with_token.starts_with(*accepted + "?token=")) std::abort();
}

void check_escape(std::string_view text) {
    const auto escaped = lc::html_escape(text);
    if (escaped.find_first_of("<>\"'") != std::string::npos) std::abort();
    const std::string value(text);
    (void)lc::sign_in_page_html({{value, value}}, value, value, value);
    (void)lc::message_page_html(value, value);
}

void check_forms(std::string_view text) {
    for (const std::string_view name : {"callback_url", "form_token", "user_id", "name", "token"}) {
        (void)lc::form_value(text, name);
    }
    // The sign-in form's address goes on to the callback check, as the route does it.
    if (const auto callback = lc::form_value(text, "callback_url")) check_callback(*callback);
}

void check_generate(std::string_view text) {
    static lc::OfflineFormatterEngine engine;
    const auto answer = lc::answer_generate(text, "fuzz-user", engine);
    const auto body = velmora::base::parse_json_limited(answer.body);
    if (!body || !body->is_object()) std::abort();
    if (answer.status != 200 && answer.status != 400 && answer.status != 413 &&
        answer.status != 500 && answer.status != 502) {
        std::abort();
    }
    const auto history = lc::decode_chat_history(text);
    if (history.size() > lc::MAX_HISTORY_MESSAGES) std::abort();
    std::size_t bytes = 0;
    for (const auto& message : history) {
        if (message.content.size() > lc::MAX_HISTORY_MESSAGE_BYTES) std::abort();
        bytes += message.content.size();
    }
    if (bytes > lc::MAX_HISTORY_BYTES) std::abort();
}

void check_cookies(std::string_view text) {
    for (const std::string_view name : {"velmora_signin", "a"}) {
        const auto value = lc::cookie_value(text, name);
        if (value.empty()) continue;
        if (value.find(';') != std::string::npos) std::abort();
        if (text.find(std::string(name) + "=" + value) == std::string_view::npos) std::abort();
    }
}

void check_json_body(std::string_view text) {
    httplib::Request req;
    req.body = std::string(text);
    for (const std::size_t limit : {lc::MAX_JSON_BODY, lc::MAX_SETTINGS_BODY}) {
        httplib::Response res;
        const auto body = lc::json_object_body(req, res, limit);
        if (body) {
            if (!body->is_object() || res.status != -1) std::abort();
            // The settings route reads an accepted body again, in its order, and has nothing to
            // answer when that fails.
            if (limit == lc::MAX_SETTINGS_BODY && !velmora::base::parse_ordered_json_limited(text))
                std::abort();
            continue;
        }
        if (res.status != 400 && res.status != 413) std::abort();
        const auto answer = velmora::base::parse_json_limited(res.body);
        if (!answer || !answer->is_object() || !answer->contains("message")) std::abort();
    }
}

void check_settings(std::string_view text) {
    const auto parsed = velmora::base::parse_ordered_json_limited(text);
    if (!parsed) return;
    // The route answers a problem as {"message": problem}; rendering that must not fail.
    if (const auto problem = lc::settings_problem(*parsed)) {
        (void)nlohmann::json{{"message", *problem}}.dump();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_callback(text);
    check_escape(text);
    check_forms(text);
    check_cookies(text);
    check_json_body(text);
    check_generate(text);
    check_settings(text);
    return 0;
}
