#include "core/callback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/app_core.h"
#include "logging/log.h"

namespace velmora::core {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* CALLBACK_ANSWER =
    "<html><body><h1>Token received!</h1><p>You can close this window now.</p></body></html>";
constexpr std::size_t READ_CHUNK = 4096;
// What a client may still send after its answer before the connection is simply closed.
constexpr std::size_t MAX_DROPPED_BYTES = std::size_t{64} * 1024;
// Refusals and cut-offs logged per server: a local flood must not flood the log as well.
constexpr int MAX_NOTES = 5;
// A pause of accepting when the process is out of descriptors, instead of a busy loop.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;  // SO_NOSIGPIPE is set on each socket instead
#endif

bool make_nonblocking(int fd) {
    const int status_flags = ::fcntl(fd, F_GETFL);
    const int fd_flags = ::fcntl(fd, F_GETFD);
    return status_flags >= 0 && fd_flags >= 0 &&
           ::fcntl(fd, F_SETFL, status_flags | O_NONBLOCK) == 0 &&
           ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) == 0;
}

void no_sigpipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
#endif
}

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

const char* status_text(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Error";
    }
}

bool is_ascii_alnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A character of a method or header name.
bool is_token_char(unsigned char c) {
    return is_ascii_alnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
    });
}

// Characters that may stand in a URL as they are: the unreserved and reserved sets of URIs.
// Refresh tokens are made of these; anything else (control characters, blanks, quotes, bytes
// beyond ASCII) is not a token of ours and must not reach the token file or the backend.
bool is_url_safe(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return is_ascii_alnum(c) ||
               std::string_view("-._~:/?#[]@!$&'()*+,;=").find(ch) != std::string_view::npos;
    });
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding: '+' is a blank, "%XX" a byte; a '%' without two hex digits stays as it is.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Equal texts, compared in a time that does not depend on where they differ.
bool same_text(std::string_view a, std::string_view b) {
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        differ |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    }
    return differ == 0;
}

// The value of `name` in a form-encoded query: pairs with an empty value (or none) are dropped,
// and of a repeated name the first remaining value counts.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos || eq + 1 == pair.size()) continue;
        if (form_decode(pair.substr(0, eq)) == name) return form_decode(pair.substr(eq + 1));
    }
    return std::nullopt;
}

// The parts of a request head the server acts on.
struct Head {
    std::string method;
    std::string target;
    std::size_t content_length = 0;
    bool chunked = false;
};

struct Refusal {
    int status;
    const char* reason;
};

// Parses a complete head (request line and header fields, without the blank line after them).
// Strict: CRLF line ends, no control characters, no folded lines.
std::optional<Refusal> parse_head(std::string_view head, const CallbackServerLimits& limits,
                                  Head& out) {
    auto line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    if (request_line.size() > limits.max_request_line_bytes) {
        return Refusal{414, "request line too long"};
    }
    const auto first_space = request_line.find(' ');
    const auto second_space = first_space == std::string_view::npos
                                  ? std::string_view::npos
                                  : request_line.find(' ', first_space + 1);
    if (second_space == std::string_view::npos ||
        request_line.find(' ', second_space + 1) != std::string_view::npos) {
        return Refusal{400, "malformed request line"};
    }
    const std::string_view method = request_line.substr(0, first_space);
    const std::string_view target =
        request_line.substr(first_space + 1, second_space - first_space - 1);
    const std::string_view version = request_line.substr(second_space + 1);
    const bool target_ok = !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
    if (!is_token(method) || !target_ok || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
        return Refusal{400, "malformed request line"};
    }
    out.method = std::string(method);
    out.target = std::string(target);

    std::optional<std::size_t> content_length;
    std::size_t count = 0;
    while (line_end != std::string_view::npos) {
        const auto start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, line_end - start);
        if (++count > limits.max_header_count) return Refusal{431, "too many header fields"};
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
            return Refusal{400, "malformed header field"};
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim(line.substr(colon + 1));
        const bool value_ok = std::all_of(value.begin(), value.end(), [](char ch) {
            const auto c = static_cast<unsigned char>(ch);
            return c == '\t' || (c >= 0x20 && c != 0x7F);
        });
        if (!value_ok) return Refusal{400, "control character in a header field"};
        if (iequals(name, "Content-Length")) {
            if (value.empty() || value.size() > 9 ||
                !std::all_of(value.begin(), value.end(),
                             [](char c) { return c >= '0' && c <= '9'; })) {
                return Refusal{400, "malformed Content-Length"};
            }
            const std::size_t length = std::stoul(std::string(value));
            if (content_length && *content_length != length) {
                return Refusal{400, "conflicting Content-Length"};
            }
            content_length = length;
        } else if (iequals(name, "Transfer-Encoding")) {
            out.chunked = true;
        }
    }
    out.content_length = content_length.value_or(0);
    return std::nullopt;
}

}  // namespace

struct CallbackServer::Connection {
    int fd = -1;
    Clock::time_point deadline;
    std::string received;
    std::size_t scanned = 0;      // bytes of `received` searched for the end of the head
    std::size_t line_breaks = 0;  // CRLFs among them
    std::optional<Head> head;
    std::size_t body_start = 0;
    bool lingering = false;  // answered: what still arrives is dropped until the client closes
    std::size_t dropped = 0;
};

CallbackServer::CallbackServer(TokenSink on_token, std::string allowed_origin,
                               CallbackServerLimits limits)
    : _log(logging::get_logger("AppCore")),
      _on_token(std::move(on_token)),
      _allowed_origin(std::move(allowed_origin)),
      _limits(limits) {
    // The origin goes into a header line as it is.
    std::erase_if(_allowed_origin, [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F;
    });
    int fds[2];
    if (::pipe(fds) != 0) {
        throw base::Error(std::string("could not create the callback server's wake pipe: ") +
                          std::strerror(errno));
    }
    _wake_read = fds[0];
    _wake_write = fds[1];
    make_nonblocking(_wake_read);
    make_nonblocking(_wake_write);
}

CallbackServer::~CallbackServer() {
    if (_listen_fd >= 0) ::close(_listen_fd);
    ::close(_wake_read);
    ::close(_wake_write);
}

int bind_loopback(int port) {
    // Close-on-exec: the browser the sign-in starts must not inherit the listening socket.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void CallbackServer::listen(int port) {
    const int fd = bind_loopback(port);
    if (fd < 0 || !make_nonblocking(fd) || ::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        throw base::Error("could not listen on 127.0.0.1:" + std::to_string(port) + ": " +
                          std::strerror(error));
    }
    std::lock_guard lock(_mutex);
    _listen_fd = fd;
    _port = port;
}

void CallbackServer::stop() {
    std::unique_lock lock(_mutex);
    if (!_stopped) {
        _stopped = true;
        const char wake = 1;
        [[maybe_unused]] const auto written = ::write(_wake_write, &wake, 1);
    }
    if (!_serving && _listen_fd >= 0) {
        // Not served (yet): serve() will find the server stopped and never touch the socket.
        ::close(_listen_fd);
        _listen_fd = -1;
    }
    // Serving ends at once on the wake-up, as it waits for no client; only then is the port
    // closed for good.
    _serving_ended.wait(lock, [this] { return !_serving; });
}

bool CallbackServer::unless_stopped(const std::function<void()>& fn) {
    std::lock_guard lock(_mutex);
    if (_stopped) return false;
    fn();
    return true;
}

void CallbackServer::serve() {
    {
        std::lock_guard lock(_mutex);
        if (_serving) return;
        if (_stopped) {
            if (_listen_fd >= 0) ::close(_listen_fd);
            _listen_fd = -1;
            return;
        }
        _serving = true;
    }
    // However serving ends, stop() learns of it.
    struct EndServing {
        CallbackServer& server;
        ~EndServing() {
            std::lock_guard lock(server._mutex);
            if (server._listen_fd >= 0) ::close(server._listen_fd);
            server._listen_fd = -1;
            server._serving = false;
            server._serving_ended.notify_all();
        }
    } end_serving{*this};
    std::vector<Connection> connections;
    // Should serving fail, no connection stays open behind it.
    struct CloseAll {
        std::vector<Connection>& connections;
        ~CloseAll() {
            for (const auto& c : connections) {
                if (c.fd >= 0) ::close(c.fd);
            }
        }
    } close_all{connections};
    bool finished = false;
    Clock::time_point accept_paused_until{};
    auto close_now = [](Connection& c) {
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
    };
    while (!finished) {
        {
            std::lock_guard lock(_mutex);
            if (_stopped) break;
        }
        const auto now = Clock::now();
        for (auto& c : connections) {
            if (now >= c.deadline) expire(c);
        }
        std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });

        std::vector<pollfd> fds;
        fds.push_back({_wake_read, POLLIN, 0});
        const bool accepting = now >= accept_paused_until;
        fds.push_back({accepting ? _listen_fd : -1, POLLIN, 0});
        auto wake_at = accepting ? Clock::time_point::max() : accept_paused_until;
        for (const auto& c : connections) {
            fds.push_back({c.fd, POLLIN, 0});
            wake_at = std::min(wake_at, c.deadline);
        }
        int timeout_ms = -1;
        if (wake_at != Clock::time_point::max()) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now);
            timeout_ms = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60'000));
        }
        if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
            throw base::Error(std::string("poll failed: ") + std::strerror(errno));
        }
        if (fds[0].revents != 0) continue;  // stop() was called

        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (fds[i + 2].revents == 0) continue;
            const Step step = read_from(connections[i], finished);
            if (step == Step::close) close_now(connections[i]);
            if (step == Step::finish) finished = true;
        }
        if (fds[1].revents != 0 && !accept_pending(connections)) {
            accept_paused_until = Clock::now() + ACCEPT_PAUSE;
        }
    }

    bool stopped = false;
    {
        std::lock_guard lock(_mutex);
        stopped = _stopped;
    }
    if (finished && !stopped) {
        // GETs that had arrived by the time the winner was answered get the page too, and
        // nothing else.
        accept_pending(connections);
        for (auto& c : connections) {
            if (c.fd >= 0 && !c.lingering && read_from(c, true) == Step::close) close_now(c);
        }
    }
    for (auto& c : connections) {
        if (c.fd < 0) continue;
        // What is left unread would turn the close into a reset, which can destroy an answer
        // that has not been read yet.
        char scratch[READ_CHUNK];
        std::size_t drained = 0;
        while (drained < MAX_DROPPED_BYTES) {
            const auto n = ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
            if (n <= 0) break;
            drained += static_cast<std::size_t>(n);
        }
        close_now(c);
    }
    if (_notes > MAX_NOTES) {
        VLOG_INFO(_log, "The callback server refused or cut off {} requests in all.", _notes);
    }
}

bool CallbackServer::accept_pending(std::vector<Connection>& connections) {
    for (;;) {
        const int fd = ::accept(_listen_fd, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            note("accepting a connection failed");
            return false;
        }
        if (!make_nonblocking(fd)) {
            ::close(fd);
            continue;
        }
        no_sigpipe(fd);
        const auto live = std::count_if(connections.begin(), connections.end(),
                                        [](const Connection& c) { return c.fd >= 0; });
        if (static_cast<std::size_t>(live) >= _limits.max_connections) {
            // The oldest has had the longest time to send its request: it makes room.
            auto oldest = connections.end();
            for (auto it = connections.begin(); it != connections.end(); ++it) {
                if (it->fd >= 0 && (oldest == connections.end() || it->deadline < oldest->deadline))
                    oldest = it;
            }
            note("too many connections; the oldest was dropped");
            ::close(oldest->fd);
            oldest->fd = -1;
        }
        Connection c;
        c.fd = fd;
        c.deadline = Clock::now() + _limits.request_deadline;
        connections.push_back(std::move(c));
    }
}

CallbackServer::Step CallbackServer::read_from(Connection& c, bool winner_taken) {
    char buffer[READ_CHUNK];
    for (;;) {
        if (c.lingering) {
            const auto n = ::recv(c.fd, buffer, sizeof buffer, 0);
            if (n < 0 && would_block(errno)) return Step::keep;
            if (n <= 0) return Step::close;
            c.dropped += static_cast<std::size_t>(n);
            if (c.dropped > MAX_DROPPED_BYTES) return Step::close;
            continue;
        }
        // Never more than the request may hold: the head's cap (plus one byte to see it
        // exceeded), or the rest of an announced body.
        const std::size_t limit =
            c.head ? c.body_start + c.head->content_length : _limits.max_head_bytes + 1;
        const std::size_t room = std::min(READ_CHUNK, limit - c.received.size());
        const auto n = ::recv(c.fd, buffer, room, 0);
        if (n < 0 && would_block(errno)) return Step::keep;
        if (n <= 0) return Step::close;  // the client went away before its request was whole
        c.received.append(buffer, static_cast<std::size_t>(n));

        if (!c.head) {
            const std::size_t from = c.scanned >= 3 ? c.scanned - 3 : 0;
            const auto end = c.received.find("\r\n\r\n", from);
            for (std::size_t i = c.scanned; i + 1 < c.received.size() && i < end; ++i) {
                if (c.received[i] == '\r' && c.received[i + 1] == '\n') ++c.line_breaks;
            }
            c.scanned = c.received.size();
            if (end == std::string::npos) {
                if (c.line_breaks == 0 && c.received.size() > _limits.max_request_line_bytes) {
                    refuse(c, 414, "request line too long");
                } else if (c.received.size() > _limits.max_head_bytes) {
                    refuse(c, 431, "request head too large");
                } else if (c.line_breaks > _limits.max_header_count + 1) {
                    refuse(c, 431, "too many header fields");
                }
                continue;
            }
            if (end + 4 > _limits.max_head_bytes) {
                refuse(c, 431, "request head too large");
                continue;
            }
            Head head;
            if (const auto refusal =
                    parse_head(std::string_view(c.received).substr(0, end), _limits, head)) {
                refuse(c, refusal->status, refusal->reason);
                continue;
            }
            if (head.method != "GET") {
                refuse(c, 405, "method other than GET");
                continue;
            }
            if (head.chunked) {
                refuse(c, 400, "GET with a chunked body");
                continue;
            }
            if (head.content_length > _limits.max_body_bytes) {
                refuse(c, 413, "announced body too large");
                continue;
            }
            c.body_start = end + 4;
            c.head = std::move(head);
        }
        if (c.received.size() >= c.body_start + c.head->content_length) {
            return handle(c, winner_taken);
        }
    }
}

CallbackServer::Step CallbackServer::handle(Connection& c, bool winner_taken) {
    if (!c.head) return Step::close;  // only a complete request is handled
    if (winner_taken) {
        // Queued behind the request that is stopping the server: answered, never acted on.
        answer_page(c);
        return Step::keep;
    }
    // The raw target, not a decoded path: "/callback" must match exactly as sent.
    std::string_view target = c.head->target;
    target = target.substr(0, target.find('#'));
    const auto question = target.find('?');
    const std::string path(target.substr(0, question));
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

    const auto token =
        path == FIREBASE_CALLBACK_PATH ? query_value(query, "token") : std::optional<std::string>();
    if (token && !is_url_safe(*token)) {
        refuse(c, 400, "token with characters outside the URL-safe set");
        return Step::keep;
    }
    if (token && !_required_state.empty()) {
        const auto state = query_value(query, "state");
        if (!state || !same_text(*state, _required_state)) {
            // Not this sign-in's page: another program on this computer, with a token of its
            // choosing. Neither taken nor allowed to end the wait for the real one.
            refuse(c, 403, "a token without this sign-in's state");
            return Step::keep;
        }
    }
    if (token) {
        const bool delivered = unless_stopped([this, &token] {
            VLOG_INFO(_log, "Received refresh token via callback.");
            _on_token(*token);
        });
        // Stopped meanwhile: the token was not taken, so the page would say something untrue.
        if (!delivered) return Step::close;
        answer_page(c);
        VLOG_INFO(_log, "Requesting server shutdown after token receipt.");
        return Step::finish;
    }
    VLOG_WARNING(_log, "Unhandled path requested: {}. Sending success message and closing window.",
                 path);
    answer_page(c);
    return Step::finish;
}

void CallbackServer::expire(Connection& c) {
    if (c.lingering || c.received.empty()) {
        // An answered connection, or one that never sent a byte (a browser's preconnect): no
        // answer is owed.
        if (!c.lingering) note("an idle connection reached the request deadline");
        ::close(c.fd);
        c.fd = -1;
        return;
    }
    refuse(c, 408, "request not complete within the request deadline");
}

void CallbackServer::refuse(Connection& c, int status, const char* reason) {
    note(reason);
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
    if (status == 405) answer += "Allow: GET\r\n";
    answer += "Connection: close\r\nContent-Length: 0\r\n\r\n";
    [[maybe_unused]] const auto sent = ::send(c.fd, answer.data(), answer.size(), SEND_FLAGS);
    ::shutdown(c.fd, SHUT_WR);
    c.lingering = true;
    c.deadline = Clock::now() + _limits.linger;
}

void CallbackServer::answer_page(Connection& c) {
    const std::string_view body = CALLBACK_ANSWER;
    const std::string answer =
        "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: " + _allowed_origin +
        "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nContent-Type: text/html\r\n\r\n" + std::string(body);
    // A few hundred bytes on a fresh connection: the socket's buffer always takes them whole.
    [[maybe_unused]] const auto sent = ::send(c.fd, answer.data(), answer.size(), SEND_FLAGS);
    ::shutdown(c.fd, SHUT_WR);
    c.lingering = true;
    c.deadline = Clock::now() + _limits.linger;
}

void CallbackServer::note(const char* what) {
    if (_notes < MAX_NOTES) {
        VLOG_INFO(_log, "Callback server: {}.", what);
    } else if (_notes == MAX_NOTES) {
        VLOG_INFO(_log, "Callback server: further refusals and cut-offs are not logged.");
    }
    ++_notes;
}

}  // namespace velmora::core
