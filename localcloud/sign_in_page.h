#pragma once

// The browser sign-in page: where a person picks or creates a local account, after which the
// browser is sent to the application's loopback callback with a refresh token. Pure functions:
// the HTTP routes in http_service.cpp call them, tests call them directly.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::localcloud {

// The ports the application's callback server searches, first to last.
inline constexpr int CALLBACK_FIRST_PORT = 8550;
inline constexpr int CALLBACK_LAST_PORT = 8650;

// The callback address as the browser may be sent to it, or nothing. Only
// http://localhost:<port>/callback and http://127.0.0.1:<port>/callback with a port the
// application searches are accepted, so the page can never redirect a token anywhere else.
std::optional<std::string> accepted_callback(std::string_view callback_url);

// The application's one-time value that the page hands back with the token, so that the
// application can tell its own sign-in's callback from one that another local program makes:
// 1 to 128 characters of A-Z a-z 0-9 - _ (nothing else can reach the redirect). Empty is "none".
bool acceptable_state(std::string_view state);

// The address the browser goes to once the account is chosen; `state` (already acceptable)
// is handed back when the application sent one.
std::string callback_with_token(const std::string& callback, const std::string& refresh_token,
                                const std::string& state = {});

struct SignInChoice {
    std::string user_id;
    std::string name;
};

// The page with one button per account and a form for a new one. `form_token` goes into every
// form (and into the cookie the route sets) against cross-site posts; `problem` is shown above
// the forms when not empty. Every outside text is escaped.
std::string sign_in_page_html(const std::vector<SignInChoice>& accounts,
                              const std::string& callback, const std::string& form_token,
                              const std::string& problem = {}, const std::string& state = {});

// A page that says what went wrong, with nothing to submit.
std::string message_page_html(const std::string& title, const std::string& text);

// `text` with &, <, >, " and ' replaced by character references.
std::string html_escape(std::string_view text);

// The value of `name` in an application/x-www-form-urlencoded body or query ('+' is a space),
// or nothing when it is absent or not valid percent-encoding.
std::optional<std::string> form_value(std::string_view form, std::string_view name);

}  // namespace velmora::localcloud
