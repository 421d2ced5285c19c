#pragma once

// Background upload of the log file to the log bucket, and the one way to report an error:
// VREPORT_ERROR logs it with its trace and requests one upload.

#include <chrono>

#include "logging/log.h"

namespace velmora::diagnostics {

// Queues an upload of the current app.log and returns at once; callable from any thread, never
// throws. Uploads run on a process-wide pool of two workers, in request order; a failure is
// logged and not retried. A request made while an upload of the same file is queued and not yet
// started joins that one (it reads the file when it starts).
void upload_log_file_non_blocking();

// For tests: waits until no upload is queued or running; false when `timeout` passed first.
bool wait_for_log_uploads_idle(std::chrono::milliseconds timeout);

}  // namespace velmora::diagnostics

// Reports an error that this layer handles (turns into a status, a message, a false or absent
// result, or simply survives): logs the formatted message at ERROR, followed by the trace of the
// exception being handled when called inside a catch block, and requests one log upload. A
// layer that passes an error on to its caller only throws (or logs a WARNING without upload),
// so that one error is reported, and uploaded, once.
#define VREPORT_ERROR(logger, ...) VREPORT_ERROR_AT(logger, spdlog::level::err, __VA_ARGS__)
// The same at another level, for a failure that is reported although it is not an error of its
// own (a time-out that ends a wait, an answer that is empty).
#define VREPORT_ERROR_AT(logger, level, ...)                    \
    do {                                                        \
        VLOG_EXCEPTION_AT(logger, level, __VA_ARGS__);          \
        ::velmora::diagnostics::upload_log_file_non_blocking(); \
    } while (false)
