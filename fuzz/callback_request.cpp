// The sign-in callback: whatever a local client sends to the loopback callback server. The
// request parser and the query reading are private to callback_server.cpp, so the input goes to
// a real server over a socket: a fresh server per input, the input sent whole and the sending
// side closed, the answer read to its end. A token may reach the sink only from a GET of
// /callback, and only in the URL-safe alphabet.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "core/callback_server.h"

namespace {

// The characters a URL may carry as they are: unreserved and reserved ones.
bool url_safe(std::string_view token) {
    constexpr std::string_view marks = "-._~:/?#[]@!$&'()*+,;=";
    for (const char c : token) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || marks.find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return !token.empty();
}

// listen() reports back the port it was given, so the run picks a free one once and every
// input's server binds it again (address reuse lets it past the last one's closed connections).
int free_port() {
    static const int port = [] {
        const int fd = velmora::core::bind_loopback(0);
        if (fd < 0) std::abort();
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) std::abort();
        ::close(fd);
        return static_cast<int>(ntohs(address.sin_port));
    }();
    return port;
}

// Owns one client socket.
struct Socket {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

void exchange(int port, std::string_view request) {
    Socket client;
    if (client.fd < 0) std::abort();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::abort();
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        const auto n =
            ::send(client.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server answered early and closed
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(client.fd, SHUT_WR);
    char buffer[4096];
    while (::recv(client.fd, buffer, sizeof buffer, 0) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view request(reinterpret_cast<const char*>(data), size);
    std::string token;
    int deliveries = 0;
    velmora::core::CallbackServerLimits limits;
    // Short enough for many inputs a second; a client that closed its side is never waited for.
    limits.request_deadline = std::chrono::milliseconds(500);
    limits.linger = std::chrono::milliseconds(0);
    velmora::core::CallbackServer server(
        [&](const std::string& received) {
            token = received;
            ++deliveries;
        },
        "https://velmora.example");
    server.listen(free_port());
    std::thread serving([&server] { server.serve(); });
    exchange(server.port(), request);
    server.stop();
    serving.join();

    if (deliveries > 1) std::abort();
    if (deliveries == 1) {
        if (!url_safe(token)) std::abort();
        if (!request.starts_with("GET /callback")) std::abort();
    }
    return 0;
}
