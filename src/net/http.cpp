#include "net/http.h"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>

#include "config/deployment.h"
#include "net/curl_roots.h"

namespace velmora::net {
namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

// The per-read limit. libcurl's own low-speed check averages the speed of both directions over
// several seconds, so the request body just sent keeps a silent server alive well past the
// limit. Here the clock restarts on every byte received and, while the request is still going
// out, on every byte sent; once the request is sent, only the answer's bytes count.
struct Inactivity {
    Clock::duration limit;
    Clock::time_point last_activity = Clock::now();
    bool request_started = false;  // the connection exists; connecting has a limit of its own
    curl_off_t sent = 0;
    bool timed_out = false;

    void touch() { last_activity = Clock::now(); }
};

struct Received {
    HttpResponse response;
    Inactivity inactivity;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* received = static_cast<Received*>(user);
    received->inactivity.touch();
    received->response.body.append(data, size * count);
    return size * count;
}

// Called when the connection is ready, just before the request goes out.
int on_request_ready(void* user, char* /*conn_primary_ip*/, char* /*conn_local_ip*/,
                     int /*conn_primary_port*/, int /*conn_local_port*/) {
    auto& inactivity = static_cast<Received*>(user)->inactivity;
    inactivity.request_started = true;
    inactivity.sent = 0;
    inactivity.touch();
    return CURL_PREREQFUNC_OK;
}

// libcurl calls this at least about once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
                curl_off_t ulnow) {
    auto& inactivity = static_cast<Received*>(user)->inactivity;
    if (!inactivity.request_started || inactivity.limit <= Clock::duration::zero()) return 0;
    if (ulnow != inactivity.sent) {
        inactivity.sent = ulnow;
        inactivity.touch();
        return 0;
    }
    if (Clock::now() - inactivity.last_activity < inactivity.limit) return 0;
    inactivity.timed_out = true;
    return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* received = static_cast<Received*>(user);
    received->inactivity.touch();
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response begins (after a redirect or an interim 1xx): only the last one counts.
        received->response.headers.clear();
        received->response.reason.clear();
        // "HTTP/1.1 429 Too Many Requests": the reason is everything after the status code.
        const auto first_space = line.find(' ');
        if (first_space != std::string_view::npos) {
            const auto second_space = line.find(' ', first_space + 1);
            if (second_space != std::string_view::npos) {
                received->response.reason = trim(line.substr(second_space + 1));
            }
        }
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        received->response.headers.emplace_back(trim(line.substr(0, colon)),
                                                trim(line.substr(colon + 1)));
    }
    return size * count;
}

// What every transfer of the process shares: live connections (a request within the peer's
// keep-alive needs no new connection at all), TLS sessions (a new connection resumes instead of
// a full handshake) and resolved names. Each request has a handle of its own and may run on any
// worker thread, so libcurl takes one lock per kind of data around its use.
class TransferShare {
  public:
    TransferShare() : _share(curl_share_init()) {
        if (_share == nullptr) return;
        curl_share_setopt(_share, CURLSHOPT_LOCKFUNC, &TransferShare::lock);
        curl_share_setopt(_share, CURLSHOPT_UNLOCKFUNC, &TransferShare::unlock);
        curl_share_setopt(_share, CURLSHOPT_USERDATA, this);
        for (const auto data :
             {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
            curl_share_setopt(_share, CURLSHOPT_SHARE, data);
        }
    }
    TransferShare(const TransferShare&) = delete;
    TransferShare& operator=(const TransferShare&) = delete;

    CURLSH* handle() const { return _share; }

  private:
    static std::mutex& mutex_for(void* user, curl_lock_data data) {
        auto* self = static_cast<TransferShare*>(user);
        const auto index = static_cast<std::size_t>(data);
        return index < self->_locks.size() ? self->_locks[index] : self->_locks[0];
    }
    static void lock(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/,
                     void* user) {
        mutex_for(user, data).lock();
    }
    static void unlock(CURL* /*handle*/, curl_lock_data data, void* user) {
        mutex_for(user, data).unlock();
    }

    CURLSH* _share;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> _locks;
};

// Never destroyed: a request still running on a worker when the process ends (a quit while the
// backend answers) must not find its share and locks gone.
CURLSH* transfer_share() {
    static TransferShare* const share = new TransferShare();
    return share->handle();
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

bool HttpError::is_unreachable() const {
    switch (_curl_code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return true;
        default:
            return false;
    }
}

HttpResponse http_request(const HttpRequest& request) {
    global_init();
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) throw HttpError("could not create an HTTP handle", CURLE_FAILED_INIT);
    CURL* h = curl.get();

    char error_text[CURL_ERROR_SIZE] = {};
    Received received;
    received.inactivity.limit = std::chrono::seconds(request.timeout_seconds);

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [name, value] : request.headers) {
        std::string line = name;
        line += value.empty() ? ";" : ": ";  // "Name;" sends a header with an empty value
        line += value;
        curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
        if (appended == nullptr) throw HttpError("out of memory", CURLE_OUT_OF_MEMORY);
        (void)headers.release();
        headers.reset(appended);
    }

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    if (CURLSH* share = transfer_share()) curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, request.timeout_seconds);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_request_ready);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &received);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &received);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &received);
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    const auto roots = use_trusted_roots(h);

    const std::string& method = request.method;
    if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (method == "POST" || !request.body.empty()) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        }
    }

    const CURLcode code = curl_easy_perform(h);
    if (code == CURLE_ABORTED_BY_CALLBACK && received.inactivity.timed_out) {
        // Reported like libcurl's own time-outs, so callers need not know how it was measured.
        throw HttpError("Operation timed out: no data received for " +
                            std::to_string(request.timeout_seconds) + " seconds",
                        CURLE_OPERATION_TIMEDOUT);
    }
    if (code != CURLE_OK) {
        std::string message = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        throw HttpError(message, static_cast<int>(code));
    }

    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &received.response.status);
    char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
        effective != nullptr) {
        received.response.effective_url = effective;
    } else {
        received.response.effective_url = request.url;
    }
    return std::move(received.response);
}

void raise_for_status(const HttpResponse& response) {
    const char* kind = nullptr;
    if (response.status >= 400 && response.status < 500) {
        kind = "Client Error";
    } else if (response.status >= 500 && response.status < 600) {
        kind = "Server Error";
    } else if (response.status >= 600) {
        kind = "Error";
    }
    if (kind == nullptr) return;
    throw HttpStatusError(std::to_string(response.status) + " " + kind + ": " + response.reason +
                              " for url: " + response.effective_url,
                          response.status);
}

std::string url_escape(const std::string& text) {
    global_init();
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    char* escaped = curl_easy_escape(curl.get(), text.data(), static_cast<int>(text.size()));
    if (escaped == nullptr)
        throw HttpError("could not percent-encode a URL part", CURLE_OUT_OF_MEMORY);
    std::string out(escaped);
    curl_free(escaped);
    return out;
}

}  // namespace velmora::net
