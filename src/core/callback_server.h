#pragma once

// The loopback HTTP server that receives the refresh token from the browser's sign-in page: one
// GET of "/callback?token=...". It serves every connection at once on one thread (poll), so no
// local client can hold it: each request must arrive whole within a deadline counted from its
// connection, its head is capped in size and in header count, and the first complete GET wins.
// GETs that had arrived by then get the same page without being acted on; other methods are
// refused with 405 and no content.
//
// Written on POSIX sockets rather than cpp-httplib 0.11, which has only a per-read time limit
// (no deadline per request), no cap on the number of header lines and no hook at accept.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace velmora::core {

// From accept to the request's last byte. A browser sends its callback within milliseconds; the
// deadline stays well inside the time the services' stop waits for the server's thread.
inline constexpr std::chrono::milliseconds CALLBACK_REQUEST_DEADLINE{3000};

struct CallbackServerLimits {
    std::chrono::milliseconds request_deadline = CALLBACK_REQUEST_DEADLINE;
    // After an answer the connection is closed; what the client still sends is read and dropped
    // for at most this long, so that it receives the answer rather than a reset.
    std::chrono::milliseconds linger = std::chrono::milliseconds(1000);
    std::size_t max_request_line_bytes = 8192;
    std::size_t max_head_bytes = 16384;  // request line and header fields
    std::size_t max_header_count = 64;
    std::size_t max_body_bytes = 1024;
    // Connections held at once; beyond this the oldest is dropped to make room for the newest.
    std::size_t max_connections = 128;
};

// A TCP socket bound to 127.0.0.1:`port` with address reuse but no port sharing (another local
// process must not be able to bind the same port and receive the callback), close-on-exec;
// -1 with errno set when that fails.
int bind_loopback(int port);

class CallbackServer {
  public:
    // Receives the token of the winning callback on the server's thread, under the server's
    // lock. It never runs once stop() has returned.
    using TokenSink = std::function<void(const std::string& token)>;

    // `allowed_origin` is sent as Access-Control-Allow-Origin with the page.
    CallbackServer(TokenSink on_token, std::string allowed_origin,
                   CallbackServerLimits limits = {});
    ~CallbackServer();
    CallbackServer(const CallbackServer&) = delete;
    CallbackServer& operator=(const CallbackServer&) = delete;

    // From now on a callback is taken only with this `state` beside its token (compared in
    // constant time); one without it is refused with 403 and serving goes on, so another
    // program can neither sign in through it nor end the sign-in. Call before serve().
    void require_state(std::string state) { _required_state = std::move(state); }

    // Listens on 127.0.0.1:`port` only (bind_loopback). Throws base::Error.
    void listen(int port);
    int port() const { return _port; }

    // Serves on the calling thread until the first GET has been answered or stop() is called,
    // and closes every socket before it returns. Serves once; does nothing after a stop.
    void serve();

    // From any thread but the sink's, any number of times, also before serve(). Waits for a
    // token delivery in progress and for serving to end (at once: it waits for no client). When
    // it returns, nothing is delivered any more and the port is closed.
    void stop();

    // Runs `fn` under the server's lock unless stop() has been called; true when it ran. Work
    // that the serving thread does for its owner after serve() goes through here.
    bool unless_stopped(const std::function<void()>& fn);

  private:
    struct Connection;
    enum class Step { keep, close, finish };

    // False when accepting failed for want of descriptors or memory.
    bool accept_pending(std::vector<Connection>& connections);
    Step read_from(Connection& connection, bool winner_taken);
    Step handle(Connection& connection, bool winner_taken);
    void expire(Connection& connection);
    void refuse(Connection& connection, int status, const char* reason);
    void answer_page(Connection& connection);
    void note(const char* what);

    std::shared_ptr<spdlog::logger> _log;
    TokenSink _on_token;
    std::string _allowed_origin;
    std::string _required_state;  // empty: the plain callback
    CallbackServerLimits _limits;
    int _listen_fd = -1;  // read without the lock only by serve(), which owns it meanwhile
    int _wake_read = -1;
    int _wake_write = -1;
    int _port = 0;
    int _notes = 0;  // refusals and cut-offs logged so far; a flood of them is not logged

    std::mutex _mutex;
    std::condition_variable _serving_ended;
    bool _stopped = false;  // guarded by _mutex, like the two below
    bool _serving = false;
};

}  // namespace velmora::core
