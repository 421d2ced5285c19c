#pragma once

// An in-process stand-in of the backend over real sockets: HTTPS on 127.0.0.1 with a test CA
// (or plain HTTP), every request recorded, every route answered by a handler the test sets.

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeBackend {
  public:
    struct Request {
        std::string method;
        std::string path;
        std::string query;  // as sent, without '?'
        std::string body;
        std::multimap<std::string, std::string, httplib::detail::ci> headers;
        int client_port = 0;       // the connection's far end: equal ports, one connection
        bool tls_resumed = false;  // the TLS handshake resumed an earlier session
        std::string header(const std::string& name) const {
            auto it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
    };
    using Handler = std::function<void(const Request&, httplib::Response&)>;

    // `pki_prefix` names a certificate pair made by the test build (e.g. <pki>/trusted): the
    // server presents <prefix>-server.pem with key <prefix>-server.key. Empty: plain HTTP.
    // `keep_alive_seconds`: how long an idle connection stays open for the next request. The
    // server's end waits for a kept-alive connection to close, so by default none is kept: every
    // answer says "Connection: close".
    explicit FakeBackend(const std::string& pki_prefix = {}, int keep_alive_seconds = 0) {
        if (pki_prefix.empty()) {
            _server = std::make_unique<httplib::Server>();
            _scheme = "http";
        } else {
            _server = std::make_unique<httplib::SSLServer>((pki_prefix + "-server.pem").c_str(),
                                                           (pki_prefix + "-server.key").c_str());
            _scheme = "https";
        }
        // Answers go out as two writes; without this the second waits 40 ms for the client's
        // delayed acknowledgement.
        _server->set_tcp_nodelay(true);
        auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
            Request r{req.method, req.path, query_of(req.target), req.body, {}};
            for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
            r.client_port = req.remote_port;
            r.tls_resumed = req.ssl != nullptr && SSL_session_reused(req.ssl) == 1;
            Handler h;
            {
                std::lock_guard lock(_mutex);
                _requests.push_back(r);
                auto it = _routes.find(req.method + " " + req.path);
                if (it != _routes.end()) h = it->second;
            }
            if (h) {
                h(r, res);
            } else {
                res.status = 404;
                res.set_content(R"({"error": "no such route"})", "application/json");
            }
        };
        _server->Get(".*", dispatch);
        _server->Post(".*", dispatch);
        if (keep_alive_seconds > 0) {
            _server->set_keep_alive_timeout(keep_alive_seconds);
        } else {
            // The server waits as long as its keep-alive for the first request of a connection
            // too: with 0 it closed, unanswered, any connection whose request came more than
            // 10 ms after the accept or the handshake (a loaded machine, a sanitizer build), and
            // the client saw an empty reply. One request per connection instead.
            _server->set_keep_alive_timeout(5);
            _server->set_keep_alive_max_count(1);
        }
        _server->set_read_timeout(5, 0);
        _server->set_write_timeout(5, 0);
        _port = _server->bind_to_any_port("127.0.0.1");
        _thread = std::thread([this] { _server->listen_after_bind(); });
        while (!_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;
    ~FakeBackend() {
        _server->stop();
        _thread.join();
    }

    std::string url() const { return _scheme + "://127.0.0.1:" + std::to_string(_port); }
    int port() const { return _port; }

    // Answers "METHOD /path" with `handler`; replaces an earlier handler of the route.
    void on(const std::string& method, const std::string& path, Handler handler) {
        std::lock_guard lock(_mutex);
        _routes[method + " " + path] = std::move(handler);
    }
    // A fixed answer.
    void on(const std::string& method, const std::string& path, int status, std::string body,
            std::string content_type = "application/json") {
        on(method, path, [status, body, content_type](const Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, content_type.c_str());
        });
    }

    std::vector<Request> requests(const std::string& path = {}) const {
        std::lock_guard lock(_mutex);
        std::vector<Request> out;
        for (const auto& r : _requests) {
            if (path.empty() || r.path == path) out.push_back(r);
        }
        return out;
    }
    int count(const std::string& path) const { return static_cast<int>(requests(path).size()); }
    void clear_requests() {
        std::lock_guard lock(_mutex);
        _requests.clear();
    }

  private:
    static std::string query_of(const std::string& target) {
        auto q = target.find('?');
        return q == std::string::npos ? std::string() : target.substr(q + 1);
    }

    std::unique_ptr<httplib::Server> _server;
    std::string _scheme;
    int _port = 0;
    std::thread _thread;
    mutable std::mutex _mutex;
    std::map<std::string, Handler> _routes;
    std::vector<Request> _requests;
};
