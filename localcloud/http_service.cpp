#include "localcloud/http_service.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>

#include "base/json_limits.h"
#include "base/text_codec.h"
#include "localcloud/generate.h"
#include "localcloud/generate_engine.h"
#include "localcloud/id_tokens.h"
#include "localcloud/private_files.h"
#include "localcloud/sign_in_page.h"
#include "localcloud/store.h"

namespace velmora::localcloud {
namespace {

using Json = nlohmann::json;

constexpr const char* JSON_TYPE = "application/json";
constexpr const char* FORM_COOKIE = "velmora_signin";
constexpr std::size_t MAX_NAME_CHARS = 200;  // an uploaded object's or a package's name

void answer(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), JSON_TYPE);
}

void answer_message(httplib::Response& res, int status, const std::string& message) {
    answer(res, status, Json{{"message", message}});
}

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        throw std::runtime_error("the random number generator failed");
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : raw) {
        out += HEX[b >> 4];
        out += HEX[b & 0x0F];
    }
    return out;
}

bool equal_secrets(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A name that is one plain file name in our folders: letters, digits and . _ - $ @ only, not
// starting with a dot, so it can never climb out of the folder or hide.
bool plain_file_name(const std::string& name) {
    if (name.empty() || name.size() > MAX_NAME_CHARS || name.front() == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '$' ||
                        c == '@';
        if (!ok) return false;
    }
    return true;
}

// The message of an error the server answers by itself.
std::string error_text(int status) {
    switch (status) {
        case 400:
            return "The request is malformed.";
        case 404:
            return "There is nothing at this address.";
        case 405:
            return "This method is not allowed here.";
        case 413:
            return "The request body is too large.";
        case 414:
            return "The address is too long.";
        default:
            return "The request failed (status " + std::to_string(status) + ").";
    }
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The request's start, for the request log's time: every request is handled from its routing
// to its log line on one worker thread.
thread_local std::int64_t request_started_ns = 0;

}  // namespace

std::optional<Json> json_object_body(const httplib::Request& req, httplib::Response& res,
                                     std::size_t limit) {
    if (req.body.size() > limit) {
        answer_message(res, 413,
                       "The request body is larger than " + std::to_string(limit / 1024) + " KiB.");
        return std::nullopt;
    }
    auto parsed = base::parse_json_limited(req.body);
    if (!parsed || !parsed->is_object()) {
        answer_message(res, 400, "The request body is not a JSON object.");
        return std::nullopt;
    }
    return parsed;
}

std::string cookie_value(std::string_view cookies, std::string_view name) {
    std::size_t pos = 0;
    while (pos < cookies.size()) {
        const auto end = cookies.find(';', pos);
        std::string_view pair =
            cookies.substr(pos, end == std::string_view::npos ? end : end - pos);
        pos = end == std::string_view::npos ? cookies.size() : end + 1;
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
            return std::string(pair.substr(name.size() + 1));
        }
    }
    return {};
}

std::optional<std::string> settings_problem(const nlohmann::ordered_json& settings) {
    if (!settings.is_object()) return "The settings are not a JSON object.";
    for (const auto& [key, value] : settings.items()) {
        if (key == "transcription/language" || key == "transcription/activation_mode") {
            if (!value.is_string() || value.get_ref<const std::string&>().size() > 100) {
                return "\"" + key + "\" must be a text of at most 100 characters.";
            }
        } else if (key == "ai_assistant/tolerance") {
            if (!value.is_number()) return "\"" + key + "\" must be a number.";
        } else if (key == "update_settings/dismissed_non_mandatory_versions") {
            bool ok = value.is_array() && value.size() <= 200;
            for (const auto& version : value) {
                ok =
                    ok && version.is_string() && version.get_ref<const std::string&>().size() <= 64;
            }
            if (!ok) return "\"" + key + "\" must be a list of at most 200 version texts.";
        } else {
            // Cut on a character boundary: the text goes into a JSON answer.
            return "Unknown setting \"" + key.substr(0, base::utf8_prefix_length(key, 64)) + "\".";
        }
    }
    return std::nullopt;
}

HttpService::HttpService(HttpServiceConfig config, Store& store, IdTokens& tokens,
                         GenerateEngine& engine, LogLine log)
    : _config(std::move(config)),
      _store(store),
      _tokens(tokens),
      _engine(engine),
      _log(std::move(log)) {}

void HttpService::install(httplib::Server& server) {
    server.new_task_queue = [] { return new httplib::ThreadPool(HTTP_WORKERS); };
    // The read limit also bounds the TLS handshake, and a client may load its trusted roots
    // between connecting and its first handshake message: over a second for the application
    // built with AddressSanitizer, which lost its first request after each sign-in to a 1 s
    // limit. A stop does not wait for it (it ends the process after a short grace).
    server.set_read_timeout(std::chrono::seconds(10));
    server.set_write_timeout(std::chrono::seconds(30));
    server.set_keep_alive_timeout(1);
    // An answer goes out as two writes (head, then body): with Nagle's algorithm the second waits
    // for the client's delayed acknowledgement of the first, 40 ms on every request.
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(MAX_UPLOAD_BODY + 1024);
    server.set_default_headers(
        {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});

    server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        request_started_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        const double elapsed = static_cast<double>(now_ns - request_started_ns) / 1e6;
        std::array<char, 32> ms{};
        std::snprintf(ms.data(), ms.size(), "%.1f ms", elapsed);
        // The path only: queries carry names and callback addresses, bodies carry tokens.
        if (_log)
            _log(req.method + " " + req.path + " " + std::to_string(res.status) + " " + ms.data());
    });
    // Errors the server itself answers (unknown route, body too large, bad request) get the
    // JSON "message" every other error has.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            answer_message(res, res.status, error_text(res.status));
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler([this](const httplib::Request& req, httplib::Response& res,
                                        const std::exception_ptr& error) {
        std::string what = "unknown error";
        try {
            if (error) std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        if (_log) _log("error in " + req.method + " " + req.path + ": " + what);
        answer_message(res, 500, "The local cloud failed to answer this request.");
    });

    using Self = HttpService;
    auto bind = [this](void (Self::*handler)(const httplib::Request&, httplib::Response&)) {
        return [this, handler](const httplib::Request& req, httplib::Response& res) {
            (this->*handler)(req, res);
        };
    };
    server.Post("/refresh_id_token", bind(&Self::_refresh_id_token));
    server.Get("/", bind(&Self::_probe));
    server.Post("/user_info", bind(&Self::_user_info));
    server.Get("/settings", bind(&Self::_settings_get));
    server.Post("/settings", bind(&Self::_settings_post));
    server.Post("/generate", bind(&Self::_generate));
    server.Get("/get_update_info", bind(&Self::_update_info));
    server.Get(R"(/downloads/([^/]+))", bind(&Self::_download));
    server.Post(R"(/upload/storage/v1/b/([^/]+)/o)", bind(&Self::_upload));
    server.Get("/json", bind(&Self::_geolocation));
    server.Get("/app_login", bind(&Self::_sign_in_page));
    server.Post("/app_login", bind(&Self::_sign_in_submit));
}

std::optional<std::string> HttpService::_authorized(const httplib::Request& req,
                                                    httplib::Response& res) {
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    if (header.starts_with(prefix)) {
        if (auto user = _tokens.verify(std::string_view(header).substr(prefix.size()))) {
            if (_store.account(*user)) return user;
        }
    }
    res.set_header("WWW-Authenticate", "Bearer");
    answer_message(res, 401, "A valid ID token is required.");
    return std::nullopt;
}

void HttpService::_refresh_id_token(const httplib::Request& req, httplib::Response& res) {
    const auto body = json_object_body(req, res, MAX_JSON_BODY);
    if (!body) return;
    const auto token = body->find("refresh_token");
    if (token == body->end() || !token->is_string()) {
        answer_message(res, 400, "\"refresh_token\" is missing.");
        return;
    }
    const auto user = _store.user_for_refresh_token(token->get<std::string>());
    const auto account = user ? _store.account(*user) : std::nullopt;
    if (!account) {
        answer_message(res, 401, "This sign-in is no longer valid. Please sign in again.");
        return;
    }
    if (!account->admitted) {
        answer_message(res, 403,
                       "Your account is not admitted to the Velmora beta yet. The operator of "
                       "this local cloud can admit it.");
        return;
    }
    answer(res, 200,
           Json{{"id_token", _tokens.issue(account->user_id, _config.id_token_lifetime)},
                {"expires_in", _config.id_token_lifetime.count()},
                {"user_id", account->user_id}});
}

void HttpService::_probe(const httplib::Request& req, httplib::Response& res) {
    if (const auto user = _authorized(req, res)) {
        // The account's name, so that the application can show who is signed in.
        const auto account = _store.account(*user);
        answer(res, 200,
               Json{{"message", "Authorized."},
                    {"user_id", *user},
                    {"name", account ? account->name : std::string()}});
    }
}

void HttpService::_user_info(const httplib::Request& req, httplib::Response& res) {
    if (!_authorized(req, res)) return;
    const auto body = json_object_body(req, res, MAX_JSON_BODY);
    if (!body) return;
    const auto location = body->find("location");
    const bool sign_in = body->contains("app_login");
    if (!sign_in && (location == body->end() || !location->is_object())) {
        answer_message(res, 400, "Expected \"app_login\" or a \"location\" object.");
        return;
    }
    // Accepted and not kept: this stand-in has no use for where its one user is.
    answer_message(res, 200, "Stored.");
}

void HttpService::_settings_get(const httplib::Request& req, httplib::Response& res) {
    const auto user = _authorized(req, res);
    if (!user) return;
    const auto stored = _store.settings_json(*user);
    if (!stored) {
        answer_message(res, 404, "No settings stored for this user yet.");
        return;
    }
    res.status = 200;
    res.set_content(*stored, JSON_TYPE);
}

void HttpService::_settings_post(const httplib::Request& req, httplib::Response& res) {
    const auto user = _authorized(req, res);
    if (!user) return;
    if (!json_object_body(req, res, MAX_SETTINGS_BODY)) return;
    // Kept in the order the application sent, which is the order it reads them back in.
    const auto settings = base::parse_ordered_json_limited(req.body);
    if (!settings) return;  // json_object_body has answered already
    if (const auto problem = settings_problem(*settings)) {
        answer_message(res, 400, *problem);
        return;
    }
    _store.save_settings_json(*user, settings->dump());
    answer_message(res, 200, "Settings saved.");
}

void HttpService::_generate(const httplib::Request& req, httplib::Response& res) {
    const auto user = _authorized(req, res);
    if (!user) return;
    if (req.body.size() > MAX_JSON_BODY) {
        answer_message(
            res, 413,
            "The request body is larger than " + std::to_string(MAX_JSON_BODY / 1024) + " KiB.");
        return;
    }
    const HttpAnswer result = answer_generate(req.body, *user, _engine);
    res.status = result.status;
    res.set_content(result.body, JSON_TYPE);
}

void HttpService::_update_info(const httplib::Request& req, httplib::Response& res) {
    if (!_authorized(req, res)) return;
    const std::string system = req.get_param_value("system_identifier");
    Json info = {{"latest_version", "0.0.0"},
                 {"download_link", ""},
                 {"release_notes_url", ""},
                 {"mandatory_update", false}};
    if (const auto stored = _store.update_info_json(system)) {
        if (auto parsed = base::parse_json_limited(*stored); parsed && parsed->is_object()) {
            info = std::move(*parsed);
        }
    }
    for (const char* link : {"download_link", "release_notes_url"}) {
        const auto it = info.find(link);
        if (it != info.end() && it->is_string() &&
            it->get_ref<const std::string&>().starts_with("/")) {
            *it = _origin + it->get<std::string>();
        }
    }
    answer(res, 200, info);
}

void HttpService::_download(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    std::error_code ec;
    const auto path = _config.packages_dir / name;
    if (!plain_file_name(name) || !std::filesystem::is_regular_file(path, ec)) {
        answer_message(res, 404, "No such package.");
        return;
    }
    auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
    const auto size = std::filesystem::file_size(path, ec);
    if (!*file || ec) {
        answer_message(res, 404, "No such package.");
        return;
    }
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    res.set_content_provider(
        static_cast<std::size_t>(size), "application/octet-stream",
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::array<char, std::size_t{64} * 1024> buffer{};
            file->seekg(static_cast<std::streamoff>(offset));
            const auto want = std::min(length, buffer.size());
            file->read(buffer.data(), static_cast<std::streamsize>(want));
            const auto got = file->gcount();
            if (got <= 0) return false;
            return sink.write(buffer.data(), static_cast<std::size_t>(got));
        });
}

void HttpService::_upload(const httplib::Request& req, httplib::Response& res) {
    const std::string bucket = req.matches[1];
    const std::string name = req.get_param_value("name");
    if (req.get_param_value("uploadType") != "media") {
        answer_message(res, 400, "Only uploadType=media is supported.");
        return;
    }
    if (!plain_file_name(bucket) || !plain_file_name(name)) {
        answer_message(res, 400, "The bucket or object name is not allowed here.");
        return;
    }
    if (req.body.size() > MAX_UPLOAD_BODY) {
        answer_message(res, 413,
                       "The object is larger than " +
                           std::to_string(MAX_UPLOAD_BODY / (std::size_t{1024} * 1024)) + " MiB.");
        return;
    }
    const auto path = _config.uploads_dir / bucket / name;
    std::filesystem::create_directories(path.parent_path());
    // Whole or not at all: a reader never sees half an object, a failed upload leaves the
    // earlier one in place.
    write_file_atomically(path, req.body);
    const auto size = static_cast<std::int64_t>(req.body.size());
    _store.record_upload(Upload{bucket, name, size, path.string(), unix_now()});
    answer(res, 200,
           Json{{"kind", "storage#object"},
                {"bucket", bucket},
                {"name", name},
                {"size", std::to_string(size)}});
}

void HttpService::_geolocation(const httplib::Request& /*req*/, httplib::Response& res) {
    // A fixed answer: looking the address up would tell an outside service about this machine.
    answer(res, 200,
           Json{{"ip", "127.0.0.1"},
                {"hostname", "localhost"},
                {"city", "Localhost"},
                {"region", ""},
                {"country", ""},
                {"loc", ""},
                {"org", "Velmora local cloud"},
                {"timezone", "UTC"},
                {"bogon", true}});
}

void HttpService::_sign_in_page(const httplib::Request& req, httplib::Response& res) {
    const auto callback = accepted_callback(req.get_param_value("callback_url"));
    const std::string state = req.get_param_value("state");
    const bool state_ok = state.empty() || acceptable_state(state);
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; "
                   "form-action 'self' http://localhost:* http://127.0.0.1:*");
    res.set_header("Referrer-Policy", "no-referrer");
    if (!callback || !state_ok) {
        res.status = 400;
        res.set_content(message_page_html("This sign-in link is not valid",
                                          "Start the sign-in again from the Velmora application."),
                        "text/html; charset=utf-8");
        return;
    }
    const std::string form_token = random_hex(16);
    // SameSite=Strict keeps the cookie off any post another site makes, and the form carries
    // the same value: a post without both is not ours.
    res.set_header("Set-Cookie", std::string(FORM_COOKIE) + "=" + form_token +
                                     "; Path=/app_login; Secure; HttpOnly; SameSite=Strict");
    std::vector<SignInChoice> choices;
    for (const Account& account : _store.accounts()) {
        choices.push_back({account.user_id, account.name});
    }
    res.set_content(sign_in_page_html(choices, *callback, form_token, {}, state),
                    "text/html; charset=utf-8");
}

void HttpService::_sign_in_submit(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Referrer-Policy", "no-referrer");
    auto refuse = [&res](int status, const std::string& text) {
        res.status = status;
        res.set_content(message_page_html("Sign-in refused", text), "text/html; charset=utf-8");
    };
    if (req.body.size() > MAX_JSON_BODY) {
        refuse(413, "The form is too large.");
        return;
    }
    const auto callback = accepted_callback(form_value(req.body, "callback_url").value_or(""));
    const std::string state = form_value(req.body, "state").value_or("");
    if (!callback || (!state.empty() && !acceptable_state(state))) {
        refuse(400, "This sign-in link is not valid. Start the sign-in again from Velmora.");
        return;
    }
    const std::string cookie = cookie_value(req.get_header_value("Cookie"), FORM_COOKIE);
    const std::string form_token = form_value(req.body, "form_token").value_or("");
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if (cookie.empty() || !equal_secrets(cookie, form_token) ||
        (!site.empty() && site != "same-origin")) {
        refuse(403, "This form did not come from this page. Open the sign-in again from Velmora.");
        return;
    }

    std::optional<Account> account;
    if (const auto user_id = form_value(req.body, "user_id")) {
        account = _store.account(*user_id);
    } else if (const auto name = form_value(req.body, "name")) {
        try {
            account = _store.account_by_name(*name);
            if (!account) account = _store.create_account(*name);
        } catch (const StoreError& e) {
            std::vector<SignInChoice> choices;
            for (const Account& a : _store.accounts()) choices.push_back({a.user_id, a.name});
            const std::string fresh = random_hex(16);
            res.set_header("Set-Cookie",
                           std::string(FORM_COOKIE) + "=" + fresh +
                               "; Path=/app_login; Secure; HttpOnly; SameSite=Strict");
            res.status = 400;
            res.set_content(sign_in_page_html(choices, *callback, fresh, e.what(), state),
                            "text/html; charset=utf-8");
            return;
        }
    }
    if (!account) {
        refuse(400, "Choose an account or enter a name.");
        return;
    }
    const std::string refresh_token = _store.issue_refresh_token(account->user_id);
    if (_log) _log("sign-in: a refresh token was issued to account " + account->user_id);
    res.status = 303;
    res.set_header("Location", callback_with_token(*callback, refresh_token, state));
    res.set_content(message_page_html("Signed in", "You can return to Velmora."),
                    "text/html; charset=utf-8");
}

}  // namespace velmora::localcloud
