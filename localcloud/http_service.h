#pragma once

// The HTTPS side of the local cloud: the backend calls the application makes, the sign-in page,
// the log bucket's upload, the geolocation answer and the package downloads, as routes of one
// cpp-httplib server. Handlers run on the server's worker threads; everything they share (the
// store, the token signer, the engine) is safe for that.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::localcloud {

class Store;
class IdTokens;
class GenerateEngine;

// Largest JSON body of an API call; the settings object has its own, smaller limit.
inline constexpr std::size_t MAX_JSON_BODY = 256 * 1024;
inline constexpr std::size_t MAX_SETTINGS_BODY = 16 * 1024;
// Largest uploaded log object (the application sends at most its 10 MiB tail).
inline constexpr std::size_t MAX_UPLOAD_BODY = 12 * 1024 * 1024;
// Workers of the HTTPS server: a connection holds one while it is open, so a handful of idle
// or slow connections must not leave a real client waiting.
inline constexpr std::size_t HTTP_WORKERS = 64;

struct HttpServiceConfig {
    std::filesystem::path packages_dir;  // served at /downloads/<file>
    std::filesystem::path uploads_dir;   // <bucket>/<object> files
    std::chrono::seconds id_token_lifetime{3600};
};

class HttpService {
  public:
    // One line per request (method, path, status, time), never a token, query or body.
    using LogLine = std::function<void(const std::string& line)>;

    HttpService(HttpServiceConfig config, Store& store, IdTokens& tokens, GenerateEngine& engine,
                LogLine log);

    // Routes, limits, time-outs, the worker pool and the request log on `server`. Call before
    // the server listens.
    void install(httplib::Server& server);

    // The server's own address (https://127.0.0.1:<port>), known once it is bound; relative
    // download links of the update table are made absolute with it. Call before it listens.
    void set_origin(std::string origin) { _origin = std::move(origin); }

  private:
    void _refresh_id_token(const httplib::Request& req, httplib::Response& res);
    void _probe(const httplib::Request& req, httplib::Response& res);
    void _user_info(const httplib::Request& req, httplib::Response& res);
    void _settings_get(const httplib::Request& req, httplib::Response& res);
    void _settings_post(const httplib::Request& req, httplib::Response& res);
    void _generate(const httplib::Request& req, httplib::Response& res);
    void _update_info(const httplib::Request& req, httplib::Response& res);
    void _download(const httplib::Request& req, httplib::Response& res);
    void _upload(const httplib::Request& req, httplib::Response& res);
    void _geolocation(const httplib::Request& req, httplib::Response& res);
    void _sign_in_page(const httplib::Request& req, httplib::Response& res);
    void _sign_in_submit(const httplib::Request& req, httplib::Response& res);

    // The signed-in user of a request with a valid, unexpired bearer ID token of an existing
    // account; otherwise answers 401 and returns nothing.
    std::optional<std::string> _authorized(const httplib::Request& req, httplib::Response& res);

    HttpServiceConfig _config;
    Store& _store;
    IdTokens& _tokens;
    GenerateEngine& _engine;
    LogLine _log;
    std::string _origin;
};

// A JSON object from a request body within `limit` bytes; otherwise answers 413 or 400 on
// `res` and returns nothing.
std::optional<nlohmann::json> json_object_body(const httplib::Request& req, httplib::Response& res,
                                               std::size_t limit);

// The value of the cookie `name` in a Cookie header, or an empty text when it has none.
std::string cookie_value(std::string_view cookies, std::string_view name);

// Settings the backend keeps for a user: known keys with their types only. The problem in
// words, or nothing when `settings` may be stored.
std::optional<std::string> settings_problem(const nlohmann::ordered_json& settings);

}  // namespace velmora::localcloud
