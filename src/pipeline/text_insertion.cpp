#include "pipeline/text_insertion.h"

#include <exception>
#include <optional>
#include <string>

#include "diagnostics/log_upload.h"
#include "logging/log.h"
#include "platform/text_input.h"

namespace velmora::pipeline {
namespace {

using namespace std::chrono_literals;
using logging::exception_text;
using platform::ClipboardError;
using platform::text_input;

// How long the focused application gets to act on a chord before we touch the clipboard again.
// Measured on Xvfb (2 cores) against a Qt line edit in another process, with the loop running
// during the wait; hand-overs that got the new text, by wait:
//   paste, warm target, 2 busy loops: 0 ms 0/30, 25 ms 193/200, 50 ms 129/130, 100 ms 730/730
//   paste, warm target, 4 busy loops: 50 ms 293/300, 75 ms 297/300, 100 ms 797/800,
//                                     150 ms 500/500
//   paste, target started just before (its first paste), load average 10-12: 150 ms 78/80,
//                                     300 ms 80/80
//   copy, 2 busy loops: 0 ms 12/30, 10 ms 229/230, 200 ms 230/230
//   copy, 4 busy loops: 10 ms 299/300, 25, 50 and 100 ms 300/300 each; first copy of a target
//                       started just before, load average 10-12: 200 ms 120/120
// A target that asks for the text after our restore pastes the user's own text instead, while a
// longer wait only keeps our text on the clipboard a little longer (the loop runs meanwhile).
// Hence 0.3 s for a paste rather than 0.1 s; the copy keeps its 0.2 s.
constexpr auto COPY_WAIT = 200ms;
constexpr auto PASTE_WAIT = 300ms;

// The plain text of a clipboard content, as read_clipboard_text() would have read it.
std::string plain_text(const platform::ClipboardContent& content) {
    for (const auto& [type, bytes] : content.formats) {
        if (type == "text/plain") return bytes;
    }
    return {};
}

const logging::Logger& logger() {
    static const auto instance = logging::get_logger("TextInsertion");
    return instance;
}

}  // namespace

// The waits are awaited, not slept: on X11 the clipboard's owner (for a paste, this process)
// hands its content over only while its event loop runs.

async::Task<void> press_copy_hotkey() {
    try {
        text_input().send_shortcut('c');
        co_await async::sleep(COPY_WAIT);
    } catch (const std::exception& e) {
        VREPORT_ERROR(logger(), "Error pressing copy hotkey: {}", e.what());
    }
}

async::Task<bool> simulate_paste_hotkey() {
    try {
        text_input().send_shortcut('v');
        co_await async::sleep(PASTE_WAIT);
        co_return true;
    } catch (const std::exception& e) {
        VREPORT_ERROR(logger(), "Error simulating paste hotkey: {}", e.what());
    }
    co_return false;
}

async::Task<HighlightedText> check_clipboard_overwrite() {
    const platform::ClipboardContent saved = text_input().read_clipboard();
    co_await press_copy_hotkey();

    HighlightedText result;
    std::string current;
    // What the copy left; a later change (the user copying something else) is not ours to undo.
    std::optional<platform::ClipboardStamp> copied;
    try {
        copied = text_input().clipboard_stamp();
        current = text_input().read_clipboard_text();
    } catch (const ClipboardError& e) {
        VREPORT_ERROR(logger(), "Error pasting from clipboard during check: {}", e.what());
        // The clipboard is left as it is: a facility that just failed would likely fail again.
        result.error = "Error: " + std::string(e.what());
        co_return result;
    } catch (...) {  // no wait in the try, so no cancel: any failure of the facility is caught
        const auto text = exception_text(std::current_exception());
        VREPORT_ERROR(logger(), "An unexpected error occurred during paste in check: {}", text);
        result.error = "Error pasting: " + text;
    }

    if (!result.failed()) {
        // Nothing was selected (the chord left the clipboard alone), or the selection is what
        // the clipboard held already: either way there is nothing new and nothing to restore.
        if (current == plain_text(saved)) co_return result;
        result.text = std::move(current);
    }

    // The copy may have replaced the user's clipboard content.
    try {
        if (copied && text_input().clipboard_stamp() != *copied) {
            VLOG_INFO(logger(), "The clipboard changed after the copy; it is left as it is.");
        } else {
            text_input().write_clipboard(saved);
        }
    } catch (const ClipboardError& e) {
        VREPORT_ERROR(logger(), "Failed to restore clipboard content after check: {}", e.what());
    }
    co_return result;
}

async::Task<bool> execute_paste(std::string text_to_paste) {
    if (text_to_paste.empty()) {
        VLOG_WARNING(logger(), "No text to paste.");
        co_return false;
    }
    const platform::ClipboardContent saved = text_input().read_clipboard();

    std::exception_ptr cancelled;
    // The clipboard as our text left it; unknown when putting the text there failed, and then
    // the earlier content is written back regardless, the failure may have left anything there.
    std::optional<platform::ClipboardStamp> written;
    bool pasted = false;
    try {
        text_input().write_transient_text(text_to_paste);
        written = text_input().clipboard_stamp();
        pasted = co_await simulate_paste_hotkey();
    } catch (const async::CancelledError&) {
        // Kept: a cancel during the wait must still give the user's clipboard back below.
        cancelled = std::current_exception();
    } catch (const ClipboardError& e) {
        VREPORT_ERROR(logger(), "Clipboard error during pasting: {}", e.what());
    } catch (...) {  // the cancel is taken by name above; anything else must not skip the restore
        VREPORT_ERROR(logger(), "Error during pasting: {}",
                      exception_text(std::current_exception()));
    }

    try {
        // Someone copied during the wait: theirs is newer than the content we would restore.
        if (written && text_input().clipboard_stamp() != *written) {
            VLOG_INFO(logger(), "The clipboard changed during the paste; it is left as it is.");
        } else {
            text_input().write_clipboard(saved);
        }
    } catch (const ClipboardError& e) {
        VREPORT_ERROR(logger(), "Failed to restore original clipboard content: {}", e.what());
    } catch (...) {  // no wait in the try, so no cancel: any failure of the facility is caught
        VREPORT_ERROR(logger(), "Unexpected error restoring original clipboard content: {}",
                      exception_text(std::current_exception()));
    }
    if (cancelled) std::rethrow_exception(cancelled);
    co_return pasted;
}

}  // namespace velmora::pipeline
