// The package download: a plain GET on libcurl, streamed to a temporary file beside the
// destination, which replaces the destination only when the transfer has completed.

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>

#include "async/blocking.h"
#include "base/json_limits.h"
#include "diagnostics/log_upload.h"
#include "net/curl_roots.h"
#include "net/http.h"
#include "updates/update_checker.h"

namespace velmora::updates {
namespace {

using Clock = std::chrono::steady_clock;
using net::HttpError;

// Reading or writing the package on disk failed.
class FileError : public base::Error {
  public:
    using base::Error::Error;
};

// An error text in the form the system gives it: "[Errno 13] Permission denied: '/x/y'".
std::string os_error_text(int error, const std::filesystem::path& path) {
    return "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + path.string() +
           "'";
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlText {
    void operator()(char* text) const { curl_free(text); }
};

// Everything a download needs, owned, so it can run on a worker that outlives its caller.
struct DownloadJob {
    std::string url;
    std::string target_dir;
    ProgressCallback progress;
    std::stop_token stop;
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds read_timeout;
    logging::Logger log;
};

// The state of one transfer, shared with libcurl's callbacks.
class Transfer {
  public:
    Transfer(const DownloadJob& job, CURL* curl) : _job(job), _curl(curl) {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() { close_file(); }

    bool cancelled = false;
    bool timed_out = false;
    std::exception_ptr failure;  // raised inside a callback, rethrown after the transfer
    std::string reason;          // of the last status line

    // The response's status is known and its body begins: refuse an unsuccessful status, take
    // the total from the length header and open the temporary file.
    void begin_body() {
        if (_body_started) return;
        long status = 0;
        curl_easy_getinfo(_curl, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status >= 300) {
            net::HttpResponse response;
            response.status = status;
            response.reason = reason;
            char* effective = nullptr;
            curl_easy_getinfo(_curl, CURLINFO_EFFECTIVE_URL, &effective);
            response.effective_url = effective != nullptr ? effective : _job.url;
            net::raise_for_status(response);
            throw net::HttpStatusError(
                std::to_string(status) +
                    " is not a success status for url: " + response.effective_url,
                status);
        }
        curl_off_t length = -1;
        if (curl_easy_getinfo(_curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length > 0) {
            _total = length;
        }
        open_temp_file();
        _body_started = true;
    }

    // Writes one block from libcurl in pieces of at most DOWNLOAD_PIECE_BYTES, reporting each.
    // False when the transfer is to stop.
    bool write(const char* data, std::size_t size) {
        begin_body();
        mark_activity();
        for (std::size_t offset = 0; offset < size; offset += DOWNLOAD_PIECE_BYTES) {
            const auto piece = std::min(DOWNLOAD_PIECE_BYTES, size - offset);
            write_all(data + offset, piece);
            _written += static_cast<std::int64_t>(piece);
            if (_job.stop.stop_requested() || (_job.progress && !_job.progress(_written, _total))) {
                cancelled = true;
                return false;
            }
        }
        return true;
    }

    void request_sent() {
        _request_sent = true;
        mark_activity();
    }
    void mark_activity() { _last_activity = Clock::now(); }

    // Called by the transfer loop at least every LOOP_WAIT_MS, also while nothing arrives.
    bool keep_going(curl_off_t received) {
        if (_job.stop.stop_requested()) {
            cancelled = true;
            return false;
        }
        if (received != _received) {  // compressed bytes count too, even before they decode
            _received = received;
            mark_activity();
        }
        if (_request_sent && Clock::now() - _last_activity > _job.read_timeout) {
            timed_out = true;
            return false;
        }
        return true;
    }

    // Closes the temporary file and moves it over `destination`.
    void commit(const std::filesystem::path& destination) {
        begin_body();  // an empty body still passes the status check and makes an empty file
        if (::fsync(_fd) != 0) throw FileError(os_error_text(errno, _temp_path));
        const int fd = _fd;
        _fd = -1;
        if (::close(fd) != 0) throw FileError(os_error_text(errno, _temp_path));
        std::error_code ec;
        std::filesystem::rename(_temp_path, destination, ec);
        if (ec) throw FileError(os_error_text(ec.value(), destination));
        _temp_path.clear();
    }

    // Removes what this attempt wrote, if anything.
    void discard() {
        close_file();
        if (_temp_path.empty()) return;
        std::error_code ec;
        if (!std::filesystem::exists(_temp_path, ec)) return;
        if (std::filesystem::remove(_temp_path, ec) && !ec) {
            VLOG_INFO(_job.log, "Cleaned up partially downloaded file: {}", _temp_path.string());
        } else {
            VREPORT_ERROR(_job.log, "Error cleaning up partial download: {}",
                          os_error_text(ec.value(), _temp_path));
        }
        _temp_path.clear();
    }

  private:
    // A fresh name in the target folder, made with O_EXCL so it never meets another file; the
    // name is of fixed length, whatever the destination's.
    void open_temp_file() {
        std::random_device random;
        static constexpr char HEX[] = "0123456789abcdef";
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = "velmora-download-";
            for (int i = 0; i < 12; ++i) name += HEX[random() % 16];
            name += ".part";
            auto path = std::filesystem::path(_job.target_dir) / name;
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                _fd = fd;
                _temp_path = std::move(path);
                return;
            }
            if (errno != EEXIST) throw FileError(os_error_text(errno, path));
        }
        throw FileError("no free temporary file name in '" + _job.target_dir + "'");
    }

    void write_all(const char* data, std::size_t size) {
        while (size > 0) {
            const auto n = ::write(_fd, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw FileError(os_error_text(errno, _temp_path));
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    void close_file() {
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }

    const DownloadJob& _job;
    CURL* _curl;
    bool _body_started = false;
    bool _request_sent = false;
    std::int64_t _written = 0;
    std::int64_t _total = 0;
    curl_off_t _received = 0;
    Clock::time_point _last_activity = Clock::now();
    std::filesystem::path _temp_path;
    int _fd = -1;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    try {
        if (!transfer->write(data, size * count)) return CURL_WRITEFUNC_ERROR;
    } catch (...) {
        transfer->failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->mark_activity();
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 404 Not Found": the reason is everything after the status code.
        transfer->reason.clear();
        const auto first_space = line.find(' ');
        const auto second_space =
            first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
        if (second_space != std::string_view::npos) {
            auto reason = line.substr(second_space + 1);
            while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) {
                reason.remove_suffix(1);
            }
            transfer->reason = std::string(reason);
        }
    }
    return size * count;
}

int on_request_ready(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->request_sent();
    return CURL_PREREQFUNC_OK;
}

void configure(CURL* h, const DownloadJob& job, Transfer& transfer, char* error_text) {
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_URL, job.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can undo
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(DOWNLOAD_PIECE_BYTES));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(job.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_request_ready);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
}

// How long the transfer loop sleeps at most between its checks of the wait for data.
constexpr int LOOP_WAIT_MS = 200;

// Runs the transfer on a multi handle of its own rather than with curl_easy_perform, so that a
// stop wakes it at once (even while the server sends nothing) and the wait for data is timed here
// rather than with CURLOPT_LOW_SPEED_*, which counts bytes sent as well as received.
CURLcode perform(CURL* h, const DownloadJob& job, Transfer& transfer) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
        throw HttpError("could not start the transfer", CURLE_FAILED_INIT);
    }
    CURLcode result = CURLE_OK;
    {
        const std::stop_callback wake(job.stop, [m = multi.get()] { curl_multi_wakeup(m); });
        int running = 1;
        while (true) {
            if (const auto mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                transfer.failure = std::make_exception_ptr(
                    HttpError(curl_multi_strerror(mc), static_cast<int>(CURLE_FAILED_INIT)));
                break;
            }
            if (running == 0) break;
            curl_off_t received = 0;
            curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &received);
            if (!transfer.keep_going(received)) break;
            if (const auto mc = curl_multi_poll(multi.get(), nullptr, 0, LOOP_WAIT_MS, nullptr);
                mc != CURLM_OK) {
                transfer.failure = std::make_exception_ptr(
                    HttpError(curl_multi_strerror(mc), static_cast<int>(CURLE_FAILED_INIT)));
                break;
            }
        }
        int left = 0;
        while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == h) {
                result = message->data.result;
            }
        }
    }
    curl_multi_remove_handle(multi.get(), h);
    return result;
}

DownloadResult run_download(const DownloadJob& job) {
    const auto& log = job.log;
    if (job.target_dir.empty()) {
        VLOG_ERROR(log, "Target directory for download is not specified.");
        return {};
    }

    global_init();
    // libcurl uses these until the handle is cleaned up, so they are declared before it.
    char error_text[CURL_ERROR_SIZE] = {};
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) {
        VREPORT_ERROR(log, "An unexpected error occurred during download: {}",
                      "could not create an HTTP handle");
        return {};
    }
    Transfer transfer(job, curl.get());
    try {
        std::error_code ec;
        if (!std::filesystem::is_directory(job.target_dir, ec)) {
            std::filesystem::create_directories(job.target_dir, ec);
            if (ec) throw FileError(os_error_text(ec.value(), job.target_dir));
            VLOG_INFO(log, "Created target directory for download: {}", job.target_dir);
        }
        const auto destination =
            std::filesystem::absolute(job.target_dir) / download_file_name(job.url);
        VLOG_INFO(log, "Attempting to download update from {} to {}", job.url,
                  destination.string());

        configure(curl.get(), job, transfer, error_text);
        const auto roots = net::use_trusted_roots(curl.get());
        const CURLcode code = perform(curl.get(), job, transfer);

        if (transfer.cancelled) {
            VLOG_INFO(log, "Download of the update was cancelled: {}", job.url);
            transfer.discard();
            return {DownloadOutcome::cancelled, std::nullopt};
        }
        if (transfer.failure) std::rethrow_exception(transfer.failure);
        if (transfer.timed_out) {
            throw HttpError(
                fmt::format("Read timed out: no data received for {:g} s from {}",
                            static_cast<double>(job.read_timeout.count()) / 1000.0, job.url),
                CURLE_OPERATION_TIMEDOUT);
        }
        if (code != CURLE_OK) {
            throw HttpError(error_text[0] != '\0' ? error_text : curl_easy_strerror(code),
                            static_cast<int>(code));
        }
        transfer.commit(destination);
        VLOG_INFO(log, "Successfully downloaded update to {}", destination.string());
        return {DownloadOutcome::completed, destination};
    } catch (const FileError& e) {
        VREPORT_ERROR(log, "IOError during file download/save: {}", e.what());
    } catch (const HttpError& e) {
        VREPORT_ERROR(log, "Error downloading update package: {}", e.what());
    } catch (const std::exception& e) {
        VREPORT_ERROR(log, "An unexpected error occurred during download: {}", e.what());
    } catch (...) {
        VREPORT_ERROR(log, "An unexpected error occurred during download: {}",
                      "an error of unknown type");
    }
    transfer.discard();
    return {};
}

}  // namespace

std::string download_file_name(const std::string& download_url) {
    global_init();
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) throw HttpError("out of memory", CURLE_OUT_OF_MEMORY);
    // PATH_AS_IS: dot segments stay as they are, so "/a/.." is seen (and refused) as "..".
    if (const auto rc = curl_url_set(url.get(), CURLUPART_URL, download_url.c_str(),
                                     CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
        // The text is not a URL, so it may hold anything: it is quoted escaped and cut.
        throw HttpError("Invalid URL '" + base::json_log_text(Json(download_url)) +
                            "': " + curl_url_strerror(rc),
                        CURLE_URL_MALFORMAT);
    }
    char* raw_path = nullptr;
    if (curl_url_get(url.get(), CURLUPART_PATH, &raw_path, 0) != CURLUE_OK || raw_path == nullptr) {
        return FALLBACK_DOWNLOAD_NAME;
    }
    const std::unique_ptr<char, CurlText> path(raw_path);
    const std::string_view text(path.get());
    const auto slash = text.rfind('/');
    std::string name(slash == std::string_view::npos ? text : text.substr(slash + 1));

    int decoded_length = 0;
    const std::unique_ptr<char, CurlText> decoded(
        curl_easy_unescape(nullptr, name.c_str(), static_cast<int>(name.size()), &decoded_length));
    if (!decoded) throw HttpError("out of memory", CURLE_OUT_OF_MEMORY);
    const std::string_view plain(decoded.get(), static_cast<std::size_t>(decoded_length));
    if (plain.empty() || plain == "." || plain == ".." ||
        plain.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        return FALLBACK_DOWNLOAD_NAME;
    }
    return name;
}

DownloadResult UpdateChecker::download_update_package(const std::string& download_url,
                                                      const std::string& target_dir,
                                                      ProgressCallback progress_callback,
                                                      std::stop_token stop) const {
    const DownloadJob job{download_url,
                          target_dir,
                          std::move(progress_callback),
                          std::move(stop),
                          download_connect_timeout,
                          download_read_timeout,
                          _log};
    return run_download(job);
}

namespace {

// The latest progress count of a download, handed from the worker to the loop; `active` and
// `on_progress` are touched on the loop thread only. (Declared here rather than inside the
// coroutine that uses it: a class local to a coroutine trips clang-tidy's check of coroutine
// parameters with its implicit copy constructor.)
struct ProgressRelay {
    std::mutex mutex;
    std::int64_t written = 0;
    std::int64_t total = 0;
    bool posted = false;
    bool active = true;
    std::function<void(std::int64_t, std::int64_t)> on_progress;
};

// However the download's task ends (result, error, cancel), the transfer stops and no progress
// call follows.
struct ProgressRelayEnd {
    ProgressRelayEnd(std::shared_ptr<ProgressRelay> r, std::stop_source s)
        : relay(std::move(r)), stop(std::move(s)) {}
    ProgressRelayEnd(const ProgressRelayEnd&) = delete;
    ProgressRelayEnd& operator=(const ProgressRelayEnd&) = delete;
    ~ProgressRelayEnd() {
        relay->active = false;
        relay->on_progress = nullptr;
        stop.request_stop();
    }
    std::shared_ptr<ProgressRelay> relay;
    std::stop_source stop;
};

}  // namespace

async::Task<DownloadResult> UpdateChecker::download_update_package_async(
    std::string download_url, std::string target_dir,
    std::function<void(std::int64_t, std::int64_t)> on_progress, std::stop_token cancel) const {
    auto relay = std::make_shared<ProgressRelay>();
    relay->on_progress = std::move(on_progress);
    std::stop_source stop;
    const ProgressRelayEnd end_of_task(relay, stop);
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
    const std::stop_callback forward(std::move(cancel), [stop]() mutable { stop.request_stop(); });

    ProgressCallback progress;
    if (relay->on_progress) {
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
        progress = [relay](std::int64_t written, std::int64_t total) {
            bool post = false;
            {
                std::lock_guard lock(relay->mutex);
                relay->written = written;
                relay->total = total;
                post = !std::exchange(relay->posted, true);
            }
            if (post) {
                // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): a lambda
                async::post_from_any_thread([relay] {
                    std::int64_t w = 0;
                    std::int64_t t = 0;
                    {
                        std::lock_guard lock(relay->mutex);
                        w = relay->written;
                        t = relay->total;
                        relay->posted = false;
                    }
                    if (relay->active && relay->on_progress) relay->on_progress(w, t);
                });
            }
            return true;
        };
    }
    DownloadJob job{std::move(download_url),
                    std::move(target_dir),
                    std::move(progress),
                    stop.get_token(),
                    download_connect_timeout,
                    download_read_timeout,
                    _log};
    co_return co_await async::run_blocking([job = std::move(job)] { return run_download(job); });
}

}  // namespace velmora::updates
