#include "localcloud/sign_in_page.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "net/http.h"

namespace velmora::localcloud {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hex_digit(text[i + 1]);
            const int low = hex_digit(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Our own look: the application's dark colours, one column, nothing loaded from elsewhere.
constexpr const char* PAGE_STYLE = R"css(
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
  background: #1E1E2E; color: #E0E0E0; font-family: Inter, "Segoe UI", Helvetica, Arial, sans-serif; }
main { width: 360px; background: #2D2F41; border-radius: 12px; padding: 28px 32px; }
h1 { margin: 0 0 6px; font-size: 22px; font-weight: 600; color: #FFFFFF; }
p { margin: 0 0 18px; color: #A0A0A0; font-size: 14px; line-height: 1.4; }
.problem { color: #FF7070; }
form { margin: 0 0 10px; }
button { width: 100%; padding: 10px 14px; border: none; border-radius: 6px; font-size: 15px;
  background: #3A3C52; color: #FFFFFF; cursor: pointer; text-align: left; }
button:hover { background: #4A4C62; }
button.primary { background: #6A0DAD; text-align: center; }
button.primary:hover { background: #7B22C0; }
input[type=text] { box-sizing: border-box; width: 100%; padding: 9px 12px; margin: 0 0 10px;
  border: 1px solid #4A4C62; border-radius: 6px; background: #1E1E2E; color: #FFFFFF;
  font-size: 15px; }
h2 { font-size: 13px; font-weight: 600; text-transform: uppercase; letter-spacing: 0.06em;
  color: #A0A0A0; margin: 22px 0 10px; }
)css";

std::string page(const std::string& title, const std::string& body) {
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" +
           html_escape(title) + "</title><style>" + PAGE_STYLE + "</style></head><body><main>" +
           body + "</main></body></html>\n";
}

}  // namespace

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::optional<std::string> form_value(std::string_view form, std::string_view name) {
    while (!form.empty()) {
        const auto amp = form.find('&');
        const std::string_view pair = form.substr(0, amp);
        form = amp == std::string_view::npos ? std::string_view() : form.substr(amp + 1);
        const auto eq = pair.find('=');
        const auto key = form_decode(pair.substr(0, eq));
        if (!key || *key != name) continue;
        if (eq == std::string_view::npos) return std::string();
        return form_decode(pair.substr(eq + 1));
    }
    return std::nullopt;
}

std::optional<std::string> accepted_callback(std::string_view callback_url) {
    std::string_view rest = callback_url;
    constexpr std::string_view scheme = "http://";
    if (!rest.starts_with(scheme)) return std::nullopt;
    rest.remove_prefix(scheme.size());
    std::string_view host;
    for (const std::string_view candidate :
         {std::string_view("localhost:"), std::string_view("127.0.0.1:")}) {
        if (rest.starts_with(candidate)) host = candidate.substr(0, candidate.size() - 1);
    }
    if (host.empty()) return std::nullopt;
    rest.remove_prefix(host.size() + 1);
    int port = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    const auto digits = static_cast<std::size_t>(end - rest.data());
    // A leading zero or sign would name the same port in another spelling; refuse it.
    if (ec != std::errc() || digits == 0 || rest.front() == '0' || port < CALLBACK_FIRST_PORT ||
        port > CALLBACK_LAST_PORT) {
        return std::nullopt;
    }
    if (rest.substr(digits) != "/callback") return std::nullopt;
    return "http://" + std::string(host) + ":" + std::to_string(port) + "/callback";
}

bool acceptable_state(std::string_view state) {
    constexpr std::size_t MAX_STATE_LENGTH = 128;
    if (state.empty() || state.size() > MAX_STATE_LENGTH) return false;
    return std::all_of(state.begin(), state.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

std::string callback_with_token(const std::string& callback, const std::string& refresh_token,
                                const std::string& state) {
    std::string target = callback + "?token=" + net::url_escape(refresh_token);
    if (!state.empty()) target += "&state=" + state;
    return target;
}

std::string sign_in_page_html(const std::vector<SignInChoice>& accounts,
                              const std::string& callback, const std::string& form_token,
                              const std::string& problem, const std::string& state) {
    std::string hidden =
        "<input type=\"hidden\" name=\"callback_url\" value=\"" + html_escape(callback) +
        "\"><input type=\"hidden\" name=\"form_token\" value=\"" + html_escape(form_token) + "\">";
    if (!state.empty()) {
        hidden += "<input type=\"hidden\" name=\"state\" value=\"" + html_escape(state) + "\">";
    }
    std::string body =
        "<h1>Sign in to Velmora</h1><p>This is the local cloud on this computer. "
        "Choose your account, or create one; Velmora then continues in the "
        "application.</p>";
    if (!problem.empty()) body += "<p class=\"problem\">" + html_escape(problem) + "</p>";
    if (!accounts.empty()) {
        body += "<h2>Accounts</h2>";
        for (const SignInChoice& account : accounts) {
            body += "<form method=\"post\" action=\"/app_login\">" + hidden +
                    "<input type=\"hidden\" name=\"user_id\" value=\"" +
                    html_escape(account.user_id) + "\"><button type=\"submit\">" +
                    html_escape(account.name) + "</button></form>";
        }
    }
    body += "<h2>New account</h2><form method=\"post\" action=\"/app_login\">" + hidden +
            "<input type=\"text\" name=\"name\" maxlength=\"64\" required "
            "placeholder=\"Your name\" autocomplete=\"name\"><button class=\"primary\" "
            "type=\"submit\">Create and sign in</button></form>";
    return page("Sign in to Velmora", body);
}

std::string message_page_html(const std::string& title, const std::string& text) {
    return page(title, "<h1>" + html_escape(title) + "</h1><p>" + html_escape(text) + "</p>");
}

}  // namespace velmora::localcloud
