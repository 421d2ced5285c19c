#pragma once

// Asks the backend which application version is the newest for this platform, compares it with
// the running version and downloads an update package on request. Nothing here opens, unpacks
// or runs what it downloads: installing is left to the user.
//
// Every operation blocks its caller until it finishes: up to 10 s for the update information
// (plus the API client's token refresh), as long as the transfer lasts for a download. The GUI
// runs them through async::run_blocking (or download_update_package_async) so that its windows
// keep painting; the checker has no threads or locks of its own and may be used from one worker
// at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "async/task.h"
#include "backend/api_request_handler.h"
#include "logging/log.h"
#include "updates/app_version.h"
#include "updates/version.h"

namespace velmora::updates {

using Json = nlohmann::ordered_json;

// The update-information endpoint, UPDATE_ENDPOINT_URL: a deployment setting of its own
// (VELMORA_UPDATE_URL), not derived from the backend base URL.
std::string update_endpoint_url();

inline constexpr long UPDATE_INFO_TIMEOUT_SECONDS = 10;
// The package is written in pieces of at most this many bytes, each followed by a progress call.
inline constexpr std::size_t DOWNLOAD_PIECE_BYTES = 8192;
inline constexpr std::chrono::milliseconds DOWNLOAD_CONNECT_TIMEOUT{300'000};
// The longest wait for the next received byte; the whole transfer has no limit.
inline constexpr std::chrono::milliseconds DOWNLOAD_READ_TIMEOUT{300'000};
// The saved name when the URL's last path segment is not a safe file name.
inline constexpr const char* FALLBACK_DOWNLOAD_NAME = "velmora_update.download";

// Called after every piece written, with the bytes written so far and the total announced by the
// server's length header (0 when it sent none; with a compressed body the count is of the
// decoded bytes and may pass the total). Returning false stops the transfer: the download then
// ends as cancelled and leaves no file behind.
//
// It runs on the thread that runs download_update_package, which under run_blocking is a pool
// worker, never the GUI thread: it must not touch widgets, but post to the GUI thread (queued
// signal or QMetaObject::invokeMethod with Qt::QueuedConnection). It must not throw; an error it
// throws ends the download as failed.
using ProgressCallback = std::function<bool(std::int64_t written, std::int64_t total)>;

enum class DownloadOutcome { completed, failed, cancelled };

struct DownloadResult {
    DownloadOutcome outcome = DownloadOutcome::failed;
    // The full path of the saved file; set only when the download completed.
    std::optional<std::filesystem::path> path;

    bool completed() const { return outcome == DownloadOutcome::completed; }
    bool cancelled() const { return outcome == DownloadOutcome::cancelled; }
};

// The answer of the update-information endpoint was usable JSON but not an object (a list, a
// number, a text): reported to the caller of check_for_updates.
class UpdateInfoError : public base::Error {
  public:
    using base::Error::Error;
};

// The update information in an answer body: JSON within the limits for outside input. Throws
// base::Error for a body that is not such JSON.
Json parse_update_info(const std::string& body);

// What the update information says, judged against the running version.
struct UpdateInfoReading {
    enum class Outcome {
        empty,                   // no information: null, false, 0 or an empty text, list or object
        no_latest_version,       // an object without a usable "latest_version"
        invalid_latest_version,  // "latest_version" is no version text
        newer,
        not_newer,
    };
    Outcome outcome = Outcome::empty;
    // "latest_version" as sent (a value that is not a text as bounded JSON); set from
    // invalid_latest_version on.
    std::string latest_version_text;
    std::string problem;            // why the version is invalid
    std::optional<Version> latest;  // set for newer and not_newer
};

// Reads `info` without side effects. Throws UpdateInfoError for information that is not empty
// and not a JSON object.
UpdateInfoReading read_update_info(const Json& info, const Version& current);

class UpdateChecker {
  public:
    // `api_request_handler` may be absent and set later (before a check). The version text is the
    // application's; tests may give another.
    explicit UpdateChecker(backend::ApiRequestHandler* api_request_handler = nullptr,
                           std::string current_version_str = APP_VERSION);
    UpdateChecker(const UpdateChecker&) = delete;
    UpdateChecker& operator=(const UpdateChecker&) = delete;

    // The API client for the update-information request; may be set from another thread than
    // the one that checks.
    std::atomic<backend::ApiRequestHandler*> api_request_handler;
    const std::string current_version_str;
    // Absent when the application's version text does not parse.
    const std::optional<Version> current_version;

    // The platform and processor family sent with the request: "MacOS Apple Silicon",
    // "MacOS Intel", "MacOS Unknown Architecture (<processor>)" on macOS, elsewhere the
    // operating system's own name ("Linux").
    static std::string get_system_info();

    // The update information for this platform, or absent after a logged failure (no API client,
    // no token, transport error, status outside 2xx, a body that is not JSON).
    std::optional<Json> get_latest_version_info();

    // (true, information) when a newer version exists; (false, information) when the information
    // is valid but not newer; (false, absent) when nothing usable came back. Throws
    // UpdateInfoError when the answer is JSON but not an object.
    std::pair<bool, std::optional<Json>> check_for_updates();

    // Downloads `download_url` into `target_dir` (created when missing) under the last segment of
    // the URL's path, or FALLBACK_DOWNLOAD_NAME when that segment is empty or not a safe name.
    // The body goes to a temporary file beside the destination that replaces the destination
    // only once the transfer has completed, so a failed or cancelled attempt never harms an
    // earlier file of the same name. `stop` (from any thread) cancels like the callback's false,
    // at once, also while the server sends nothing. Blocks until done; see
    // ProgressCallback for the thread the callback runs on.
    DownloadResult download_update_package(const std::string& download_url,
                                           const std::string& target_dir,
                                           ProgressCallback progress_callback = {},
                                           std::stop_token stop = {}) const;

    // The download on the blocking pool, awaited on the loop: the loop (and every window) keeps
    // running meanwhile. `on_progress` is called on the loop thread with the latest count (calls
    // are merged when the loop is busy, the last one is never dropped) and never after the task
    // has ended. Cancelling the awaiting task ends it at once with CancelledError; the worker then
    // stops the transfer and removes the partial file. A stop requested through `stop` instead
    // lets the task run on until the worker has stopped the transfer and removed the partial
    // file, and it then returns the cancelled outcome. The checker must outlive the task's start.
    async::Task<DownloadResult> download_update_package_async(
        std::string download_url, std::string target_dir,
        std::function<void(std::int64_t written, std::int64_t total)> on_progress = {},
        std::stop_token stop = {}) const;

    // Limits of a download; tests shorten them.
    std::chrono::milliseconds download_connect_timeout = DOWNLOAD_CONNECT_TIMEOUT;
    std::chrono::milliseconds download_read_timeout = DOWNLOAD_READ_TIMEOUT;

  private:
    logging::Logger _log;
};

// The file name a download of `download_url` is saved under: the last segment of the URL's path
// as it stands in the URL (not percent-decoded), or FALLBACK_DOWNLOAD_NAME when that segment is
// empty, "." or "..", or holds a slash, a backslash or a NUL once percent-decoded. Throws
// base::Error for a text that is not a URL.
std::string download_file_name(const std::string& download_url);

}  // namespace velmora::updates
