#pragma once

// Background upload of the log file to the log bucket, requested by error handlers all over the
// program.

#include <chrono>

namespace velmora::diagnostics {

// Queues an upload of the current app.log and returns at once; callable from any thread, never
// throws. Uploads run on a process-wide pool of two workers, in request order; a failure is
// logged and not retried. A request made while an upload of the same file is queued and not yet
// started joins that one (it reads the file when it starts).
void upload_log_file_non_blocking();

// For tests: waits until no upload is queued or running; false when `timeout` passed first.
bool wait_for_log_uploads_idle(std::chrono::milliseconds timeout);

}  // namespace velmora::diagnostics
