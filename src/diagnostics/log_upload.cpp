#include "diagnostics/log_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "config/deployment.h"
#include "config/identifiers.h"
#include "logging/log.h"
#include "logging/log_file.h"
#include "net/http.h"

namespace velmora::diagnostics {
namespace {

constexpr const char* BUCKET = "velmora-log";
constexpr long UPLOAD_TIMEOUT_SECONDS = 30;
constexpr int UPLOAD_WORKERS = 2;

// A fixed set of worker threads over an unbounded FIFO. It is never destroyed and its threads
// are detached: process exit must not wait for an upload, and queued uploads are abandoned.
class UploadPool {
  public:
    explicit UploadPool(int workers) {
        for (int i = 0; i < workers; ++i) std::thread([this] { work(); }).detach();
    }

    // Queues `job` unless a job with the same key is queued and not yet started: that one
    // reads the file when it starts, so it already sends everything this request would. A job
    // that has started may have read the file before the caller's newest lines, so a request
    // then queues one more.
    void submit(const std::string& key, std::function<void()> job) {
        {
            std::lock_guard lock(_mutex);
            if (!_queued_keys.insert(key).second) return;
            _jobs.push_back({key, std::move(job)});
        }
        _wake.notify_one();
    }

    bool wait_idle(std::chrono::milliseconds timeout) {
        std::unique_lock lock(_mutex);
        return _idle.wait_for(lock, timeout, [this] { return _jobs.empty() && _running == 0; });
    }

  private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(_mutex);
                _wake.wait(lock, [this] { return !_jobs.empty(); });
                job = std::move(_jobs.front().run);
                _queued_keys.erase(_jobs.front().key);
                _jobs.pop_front();
                ++_running;
            }
            try {
                job();
            } catch (...) {
                // Jobs report their own failures; nothing may end a worker.
            }
            {
                std::lock_guard lock(_mutex);
                --_running;
            }
            _idle.notify_all();
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _idle;
    struct Job {
        std::string key;
        std::function<void()> run;
    };
    std::deque<Job> _jobs;
    std::set<std::string> _queued_keys;
    int _running = 0;
};

UploadPool& upload_pool() {
    static UploadPool* pool = new UploadPool(UPLOAD_WORKERS);
    return *pool;
}

// The log as it is now, read without following a link or blocking on a FIFO put in its place,
// and never more than the file's own limit plus room for one line (the sink keeps it below).
std::string read_log_bytes(const std::filesystem::path& path) {
    constexpr std::size_t MAX_UPLOAD_BYTES =
        logging::LOG_MAX_BYTES + 2 * logging::LOG_MAX_MESSAGE_BYTES;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw base::Error("cannot open " + path.string() + " for reading");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        throw base::Error(path.string() + " is not a regular file");
    }
    std::string out;
    char buffer[65536];
    while (out.size() < MAX_UPLOAD_BYTES) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw base::Error("cannot read " + path.string());
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    if (out.size() > MAX_UPLOAD_BYTES) out.resize(MAX_UPLOAD_BYTES);
    return out;
}

std::string without_trailing_slash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

void upload_job(const std::filesystem::path& path) {
    auto logger = logging::get_logger("LogUpload");
    try {
        // Read now, not at request time: an upload after sign-in goes to the user's object.
        const auto user_id = config::get_global_user_id();
        const std::string object_name =
            user_id.value_or("None") + "$" + config::get_global_session_id() + ".log";

        net::HttpRequest request;
        request.method = "POST";
        request.url = without_trailing_slash(config::log_upload_url()) + "/upload/storage/v1/b/" +
                      BUCKET + "/o?uploadType=media&name=" + net::url_escape(object_name);
        request.headers.emplace_back("Content-Type", "text/plain");
        request.body = read_log_bytes(path);
        request.timeout_seconds = UPLOAD_TIMEOUT_SECONDS;

        raise_for_status(http_request(request));
        VLOG_INFO(logger, "File {} uploaded to {}/{}", path.string(), BUCKET, object_name);
    } catch (const std::exception& e) {
        VLOG_EXCEPTION(logger, "Error uploading file {} to GCS bucket {}: {}", path.string(),
                       BUCKET, e.what());
    } catch (...) {
        VLOG_EXCEPTION(logger, "Error uploading file {} to GCS bucket {}: {}", path.string(),
                       BUCKET, "unknown error");
    }
}

}  // namespace

void upload_log_file_non_blocking() {
    try {
        auto logger = logging::get_logger("LogUpload");
        const auto path = logging::log_file_path();
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            VLOG_WARNING(logger, "Log file not found at {}. Cannot upload.", path.string());
            return;
        }
        upload_pool().submit(path.string(), [path] { upload_job(path); });
        VLOG_INFO(logger, "Initiated non-blocking upload for log file: {} using global session ID.",
                  path.string());
    } catch (...) {
        // Called from error handlers: a failure to even queue the upload must not add another.
        try {
            VLOG_EXCEPTION(logging::get_logger("LogUpload"), "Could not request a log upload");
        } catch (...) {
        }
    }
}

bool wait_for_log_uploads_idle(std::chrono::milliseconds timeout) {
    return upload_pool().wait_idle(timeout);
}

}  // namespace velmora::diagnostics
