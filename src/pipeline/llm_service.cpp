#include "pipeline/llm_service.h"

#include <utility>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "backend/api_request_handler.h"
#include "backend/backend_contract.h"
#include "backend/json_text.h"
#include "backend/settings_handler.h"
#include "base/json_limits.h"
#include "base/text_codec.h"
#include "diagnostics/log_upload.h"
#include "events/event_bus.h"
#include "logging/log.h"
#include "pipeline/text_insertion.h"

namespace velmora::pipeline {

// An answer of the generate endpoint that cannot be used: not a JSON object, or a "data" member
// that is not an object of exactly the two text members.
class GenerateAnswerError : public base::Error {
  public:
    using base::Error::Error;
};

namespace {

using namespace std::chrono_literals;
using backend::Json;

constexpr auto DISPLAY_STOP_WAIT = 5000ms;
constexpr auto DISPLAY_ERROR_PAUSE = 1000ms;

// A "new_messages" value that cannot become a history entry: not a text, or bytes that are not
// UTF-8.
class DecodeError : public base::Error {
  public:
    using base::Error::Error;
};

std::deque<std::string>& history() {
    static std::deque<std::string> entries;
    return entries;
}

// --- UTF-8 and blanks ---------------------------------------------------------------------------

// The whitespace of Unicode (the characters a transcript or an answer may be padded with,
// no-break and ideographic spaces included).
bool is_blank(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_blanks(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const auto cp = base::decode_utf8(s, begin);
        if (!is_blank(cp.code_point)) break;
        begin += cp.size;
    }
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        const auto cp = base::decode_utf8(s, i);
        i += cp.size;
        if (!is_blank(cp.code_point)) end = i;
    }
    return std::string(s.substr(begin, end - begin));
}

void check_utf8(std::string_view s) {
    if (const auto at = base::find_invalid_utf8(s)) {
        throw DecodeError("the decoded bytes are not UTF-8 (byte 0x" +
                          fmt::format("{:02x}", static_cast<unsigned char>(s[*at])) +
                          " at position " + std::to_string(*at) + ")");
    }
}

// --- tolerance -----------------------------------------------------------------------------------

std::optional<Json> integer_from_text(const std::string& raw) {
    const auto text = trim_blanks(raw);
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (!negative) return Json(magnitude);
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (magnitude > limit) return std::nullopt;
    if (magnitude == limit) return Json(std::numeric_limits<std::int64_t>::min());
    return Json(-static_cast<std::int64_t>(magnitude));
}

// The setting as the backend's "ambiguity_level" integer; nullopt when it holds no integer.
std::optional<Json> to_ambiguity_level(const Json& value) {
    if (value.is_number_integer()) return value;  // signed or unsigned, unchanged
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        // Finite and representable; 2^63 itself is not.
        if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
            return std::nullopt;
        }
        return Json(static_cast<std::int64_t>(d));
    }
    if (value.is_string()) return integer_from_text(value.get<std::string>());
    // A JSON boolean is not a number, whatever a language may make of it.
    return std::nullopt;
}

std::string shown_value(const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// How an unexpected item of a topic or queue shows in a warning.
std::string describe_value(const events::Value& item) {
    if (const auto* bytes = std::get_if<QByteArray>(&item)) {
        return "bytes (" + std::to_string(bytes->size()) + " bytes)";
    }
    if (const auto* flag = std::get_if<bool>(&item)) {
        return std::string("bool (") + (*flag ? "true" : "false") + ")";
    }
    return "unknown";
}

// The tolerance setting as the backend's "ambiguity_level"; the default, with a warning, when the
// stored value holds no integer.
Json ambiguity_level(const logging::Logger& log, backend::SettingsHandler& settings) {
    const Json stored = settings.get_setting(backend::TOLERANCE_KEY, DEFAULT_TOLERANCE);
    if (auto level = to_ambiguity_level(stored)) return *level;
    VLOG_WARNING(log, "Could not convert loaded tolerance '{}' to an integer. Using default {}.",
                 shown_value(stored), DEFAULT_TOLERANCE);
    return Json(DEFAULT_TOLERANCE);
}

// Appends the answer's decoded "new_messages" to the history; a text that does not decode is
// reported and left out.
void remember_new_messages(const logging::Logger& log, const Json& answer) {
    const auto it = answer.find("new_messages");
    if (it == answer.end() || it->is_null() ||
        (it->is_string() && it->get_ref<const std::string&>().empty())) {
        VLOG_WARNING(log, "API response missing 'new_messages' field.");
        return;
    }
    try {
        if (!it->is_string()) {
            throw DecodeError(std::string("'new_messages' is not a string but ") + it->type_name());
        }
        auto text = base::base64_decode_lenient(it->get_ref<const std::string&>());
        check_utf8(text);
        auto& entries = history();
        entries.push_back(std::move(text));
        while (entries.size() > MAX_HISTORY_LENGTH) entries.pop_front();
    } catch (const std::exception& e) {
        VREPORT_ERROR(log, "Failed to decode/deserialize 'new_messages' from API: {}", e.what());
    }
}

// The blocking generate call. It finishes on its worker even when the send is cancelled, so it
// owns what it uses (the handler is the process-wide one).
auto generate_call(backend::ApiRequestHandler* api, std::string url,
                   backend::RequestOptions options) {
    return [api, url = std::move(url), options = std::move(options)] {
        return api->make_request("POST", url, options);
    };
}

}  // namespace

// --- Content and history -------------------------------------------------------------------------

Content Content::from_json_text(const std::string& text) {
    const auto limited = base::parse_ordered_json_limited(text);
    if (!limited) throw GenerateAnswerError("'data' is not JSON text");
    const Json& parsed = *limited;
    if (!parsed.is_object()) throw GenerateAnswerError("'data' is not a JSON object");
    for (const auto& [key, value] : parsed.items()) {
        if (key != "content" && key != "display_content") {
            throw GenerateAnswerError("'data' has the unexpected member '" + key + "'");
        }
    }
    Content out;
    for (const auto& [key, field] :
         {std::pair{"content", &out.content}, std::pair{"display_content", &out.display_content}}) {
        const auto it = parsed.find(key);
        if (it == parsed.end()) {
            throw GenerateAnswerError(std::string("'data' lacks the member '") + key + "'");
        }
        if (!it->is_string()) {
            throw GenerateAnswerError(std::string("'data' member '") + key +
                                      "' is not a string but " + it->type_name());
        }
        *field = it->get<std::string>();
    }
    return out;
}

const std::deque<std::string>& chat_history() {
    return history();
}

void clear_chat_history() {
    history().clear();
}

void clear_chat_history_for_testing() {
    clear_chat_history();
}

// --- LLMService ----------------------------------------------------------------------------------

LLMService::LLMService(events::AsyncEventBus& event_bus, std::string transcript_topic,
                       DisplayQueue& display_queue, backend::ApiRequestHandler& api_handler,
                       backend::SettingsHandler& settings_handler,
                       std::function<std::string()> get_session_id_callback,
                       double silence_threshold_sec)
    : _log(logging::get_logger("LLMService")),
      _event_bus(event_bus),
      _transcript_topic(std::move(transcript_topic)),
      _display_queue(display_queue),
      _api_handler(api_handler),
      _settings_handler(settings_handler),
      _get_session_id_callback(std::move(get_session_id_callback)),
      _silence_threshold(silence_threshold_sec),
      _request_timeout_seconds(backend::GENERATE_TIMEOUT_SECONDS) {
    _silence_timer.setSingleShot(true);
    // A coarse timer may fire a little early; the send must never precede the threshold.
    _silence_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&_silence_timer, &QTimer::timeout, [this] { _silence_detected(); });
}

LLMService::~LLMService() {
    // A delivery that the drain of the sends may still run must find the service stopped.
    _stop_event = true;
    _silence_timer.stop();
    _sends.cancel_and_drain();
}

async::Task<void> LLMService::start() {
    if (_sends.closed()) {
        VLOG_WARNING(_log, "LLMService is closed; it does not start again.");
        co_return;
    }
    _stop_event = false;
    _buffer.clear();
    _transcripts_buffered = 0;
    _transcripts_sent = 0;
    _silence_timer.stop();
    try {
        _event_bus.subscribe(_transcript_topic,
                             events::bind_handler(this, &LLMService::_handle_transcript,
                                                  "LLMService._handle_transcript"));
        VLOG_INFO(_log, "LLMService started and listening on '{}'.", _transcript_topic);
    } catch (const std::exception& e) {
        VREPORT_ERROR(_log, "Error during subscription in start: {}", e.what());
        _stop_event = true;
    }
    co_return;
}

async::Task<void> LLMService::stop() {
    _stop_listening();
    co_return;
}

void LLMService::_stop_listening() {
    if (!_stop_event) {
        _stop_event = true;
        _silence_timer.stop();
        VLOG_INFO(_log, "LLMService stopped.");
    }
}

async::Task<void> LLMService::close() {
    // No wait before the scope's close: a cancel of this task then still waits for the sends.
    _stop_listening();
    if (_sends.closed()) co_return;
    const auto sends = _sends.size();
    if (sends > 0) VLOG_INFO(_log, "Cancelling {} send(s) still under way.", sends);
    co_await _sends.close();
    VLOG_INFO(_log, "LLMService closed.");
}

async::Task<void> LLMService::_handle_transcript(events::Value item) {
    if (_stop_event) co_return;
    if (events::is_stop_signal(item)) {
        VLOG_INFO(_log, "Received STOP_SIGNAL. Initiating stop sequence.");
        // The stream is over, so no pause has to be waited for: what was heard goes now. Left
        // in the buffer, the last words of a recording stopped right after them were lost.
        _silence_timer.stop();
        if (auto text = _take_buffer(); !text.empty()) {
            (void)_sends.start("LLMService._process_text", _process_text(std::move(text)));
        }
        co_await stop();
        co_return;
    }
    if (const auto* text = std::get_if<std::string>(&item)) {
        ++_transcripts_buffered;
        auto trimmed = trim_blanks(*text);
        if (trimmed.empty()) co_return;
        _buffer += trimmed;
        _buffer += ' ';
        _reset_silence_timer();
        co_return;
    }
    VLOG_WARNING(_log, "Received unexpected data type on transcript topic: {}",
                 describe_value(item));
}

void LLMService::_reset_silence_timer() {
    _silence_timer.stop();
    _silence_timer.start(static_cast<int>(std::lround(_silence_threshold * 1000.0)));
}

void LLMService::_silence_detected() {
    if (_buffer.empty() || _stop_event) return;
    (void)_sends.start("LLMService._process_buffer", _process_buffer());
}

std::string LLMService::_take_buffer() {
    std::string text = trim_blanks(_buffer);
    _buffer.clear();  // transcripts from now on start the next send
    _transcripts_sent += std::exchange(_transcripts_buffered, 0);
    return text;
}

async::Task<void> LLMService::_process_buffer() {
    if (_buffer.empty() || _stop_event) co_return;
    const std::string text_to_process = _take_buffer();
    if (text_to_process.empty()) co_return;
    co_await _process_text(text_to_process);
}

async::Task<void> LLMService::_process_text(std::string text_to_process) {
    if (!co_await _generate(text_to_process) && _on_generate_failed) {
        _on_generate_failed(text_to_process);
    }
}

async::Task<bool> LLMService::generate_again(std::string text) {
    if (_sends.closed()) co_return false;
    co_return co_await _sends.start("LLMService.generate_again", _generate(std::move(text)));
}

async::Task<bool> LLMService::_generate(std::string text_to_process) {
    // A send belongs to `_sends`: it never resumes after the service is closed or gone, so it
    // may use the service after each wait.
    Content produced;
    try {
        const auto highlighted = co_await check_clipboard_overwrite();

        Json history_array = Json::array();
        for (const auto& entry : history()) history_array.push_back(entry);

        Json body = Json::object();
        body["text_to_process"] = text_to_process;
        body["highlighted_text"] = highlighted.text ? Json(*highlighted.text) : Json(nullptr);
        body["ambiguity_level"] = ambiguity_level(_log, _settings_handler);
        body["chat_history"] = backend::to_reference_json(history_array);
        body["session_id"] = _get_session_id_callback();

        backend::RequestOptions options;
        options.json = std::move(body);
        options.timeout_seconds = _request_timeout_seconds;
        auto response = co_await async::run_blocking(
            generate_call(&_api_handler, _api_handler.cloud_function_url() + backend::GENERATE_PATH,
                          std::move(options)));

        if (response.status >= 400) {
            VREPORT_ERROR(_log, "API Error {}: {}", response.status, response.text);
            co_return false;
        }
        if (!response.json) throw GenerateAnswerError("the answer is not JSON");
        const Json& answer = *response.json;
        if (!answer.is_object()) throw GenerateAnswerError("the answer is not a JSON object");

        const auto data = answer.find("data");
        if (data == answer.end() || data->is_null() ||
            (data->is_string() && data->get_ref<const std::string&>().empty())) {
            VREPORT_ERROR(_log, "API response missing 'data' field.");
            co_return false;
        }
        if (!data->is_string()) {
            throw GenerateAnswerError(std::string("'data' is not a string but ") +
                                      data->type_name());
        }
        const auto content = Content::from_json_text(data->get<std::string>());

        remember_new_messages(_log, answer);

        if (!trim_blanks(content.content).empty()) {
            bool typed = false;
            try {
                typed = co_await execute_paste(content.content);
            } catch (const std::exception& e) {
                VREPORT_ERROR(_log, "Error during paste operation: {}", e.what());
            }
            if (!typed && _on_paste_failed) _on_paste_failed(content.content);
        }

        produced.content = content.content;
        produced.display_content = trim_blanks(content.display_content);
        if (!produced.display_content.empty()) {
            _display_queue.put(events::Value(produced.display_content));
        }
    } catch (const std::exception& e) {
        VREPORT_ERROR(_log, "Error during API call or processing result: {}", e.what());
        co_return false;
    }
    // Outside the try: the answer was used whatever its receiver does with it, so nothing here
    // may turn it into a failed request (and a Retry on offer).
    if (_on_result) _on_result(produced);
    co_return true;
}

// --- DisplayService ------------------------------------------------------------------------------

DisplayService::DisplayService(DisplayQueue& input_queue,
                               std::function<void(const std::string&)> update_display_callback)
    : _log(logging::get_logger("DisplayService")),
      _input_queue(input_queue),
      _update_display_callback(std::move(update_display_callback)) {}

DisplayService::~DisplayService() {
    _tasks.cancel_and_drain();
}

async::Task<void> DisplayService::start() {
    if (is_running()) {
        VLOG_WARNING(_log, "DisplayService task already running.");
        co_return;
    }
    _stop_event = false;
    _task = _tasks.start("DisplayService._run", _run());
    VLOG_INFO(_log, "DisplayService started.");
}

async::Task<void> DisplayService::_run() {
    // The task belongs to `_tasks`: it never resumes after the service is gone.
    while (!_stop_event) {
        bool failed = false;
        try {
            auto item = co_await _input_queue.get();
            if (events::is_stop_signal(item)) break;
            if (const auto* text = std::get_if<std::string>(&item)) {
                const auto shown = trim_blanks(*text);
                if (!shown.empty()) {
                    try {
                        _update_display_callback(shown);
                    } catch (const std::exception& e) {
                        VREPORT_ERROR(_log, "Error calling update_display_callback: {}", e.what());
                    }
                }
            } else {
                VLOG_WARNING(_log, "Received unexpected data type on display queue: {}",
                             describe_value(item));
            }
        } catch (const std::exception& e) {
            VREPORT_ERROR(_log, "Error in DisplayService loop: {}", e.what());
            failed = true;
        }
        if (failed) {
            co_await async::sleep(DISPLAY_ERROR_PAUSE);
        }
    }
    VLOG_INFO(_log, "DisplayService loop finished.");
}

async::Task<void> DisplayService::stop() {
    if (!is_running()) {
        VLOG_WARNING(_log, "DisplayService task not running or already stopped.");
        co_return;
    }
    if (_stop_event) {
        VLOG_INFO(_log, "DisplayService stop already initiated.");
        co_return;
    }
    _stop_event = true;
    _input_queue.put(events::Value(events::STOP_SIGNAL));
    auto task = _task;
    bool timed_out = false;
    try {
        co_await async::wait_for(task, DISPLAY_STOP_WAIT);
    } catch (const async::TimeoutError&) {
        timed_out = true;
    } catch (const async::CancelledError&) {
        // stop() never raises: its own cancel, or the loop's before it ran, is only logged.
        VLOG_INFO(_log, "Stopping of DisplayService was cancelled.");
    } catch (const std::exception& e) {
        VREPORT_ERROR(_log, "Error while stopping DisplayService: {}", e.what());
    }
    if (timed_out) {
        VLOG_WARNING(_log, "DisplayService task did not stop within timeout. Cancelling.");
        task.cancel();
    }
    if (_task.state() == task.state()) _task = {};
    VLOG_INFO(_log, "DisplayService stopped.");
}

}  // namespace velmora::pipeline
