// The assistant request service against a fake backend on "/generate", with a scripted clipboard
// and keyboard: when a send happens, what its body holds byte for byte, how each kind of answer
// is handled, the conversation history; and the display service's consumer loop.

#include <QtTest>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "async/async.h"
#include "backend/api_request_handler.h"
#include "backend/settings_handler.h"
#include "events/event_bus.h"
#include "fakes/fake_backend.h"
#include "pipeline/llm_service.h"
#include "platform/fake/fake_text_input.h"
#include "support/log_capture.h"
#include "support/test_pki.h"

using namespace velmora;
using namespace velmora::pipeline;
using namespace std::chrono_literals;
using backend::Json;
using Clock = std::chrono::steady_clock;

namespace {

// Base64 is how "new_messages" travels in an answer. The standard alphabet with padding is used,
// so the 4 bytes of "kept" become 8 characters, the last two of them "=".
std::string b64(const std::string& text) {
    return QByteArray::fromStdString(text).toBase64().toStdString();
}

// A generate answer: "data" as the JSON text of the two members, and "new_messages" when given.
std::string answer_body(const std::string& content, const std::string& display,
                        const std::optional<std::string>& new_messages = std::nullopt) {
    // The two members are serialised first and the resulting text becomes one string member of the
    // body, so the service has to parse twice: the answer, then the text inside "data". Putting
    // `data` itself into the body would give an object there, which the service rejects (see the
    // row "data an object, not its text").
    Json data = Json::object();
    data["content"] = content;
    data["display_content"] = display;
    Json body = Json::object();
    body["data"] = data.dump();
    // Without a value the member is left out altogether rather than written as null, so that the
    // default answer has no history entry to offer.
    if (new_messages) body["new_messages"] = *new_messages;
    return body.dump();
}

// Builds the text by repetition, not through the JSON library, so that any depth costs no stack
// here: nested(2) gives "[[1]]". `depth` must not be negative, as the cast would turn it into a
// huge length.
std::string nested(int depth, const std::string& inner = "1") {
    return std::string(static_cast<std::size_t>(depth), '[') + inner +
           std::string(static_cast<std::size_t>(depth), ']');
}

// Deep enough to overflow the stack of a debug build on the first recursive copy or dump.
constexpr int CRASHING_DEPTH = 50'000;

// The focused application's clipboard; reads can be made to fail from another thread (the fake
// backend's), so that a failure hits the paste and not the copy before it, and a test can act at
// the moment a chord is sent.
class SwitchableTextInput : public platform::FakeTextInput {
  public:
    // Atomic because the backend's handler sets it on the server's thread while the service reads
    // the clipboard elsewhere. Once set it stays set; the next test gets a new object from init().
    std::atomic<bool> fail_reads_from_now{false};
    // Called synchronously inside send_shortcut. A hook that wants to end the service must
    // therefore put that off to the event loop, since the service's own call is still on the
    // stack.
    std::function<void(char)> on_chord;
    // The error text given here is what failed_paste_still_shows_and_keeps_history later looks for
    // in the log.
    std::string read_clipboard_text() override {
        if (fail_reads_from_now) throw platform::ClipboardError("clipboard unavailable");
        return FakeTextInput::read_clipboard_text();
    }
    // The base call comes first, so the chord is already recorded, and its effect on the fake
    // applied, when the hook runs. If the base call throws, the hook is not reached.
    void send_shortcut(char letter) override {
        FakeTextInput::send_shortcut(letter);
        if (on_chord) on_chord(letter);
    }
};

// Everything a send can change outside the service, to compare before and after.
struct Effects {
    // The order of the fields matters: a_send_under_way_ends_with_its_service fills this aggregate
    // by position, so a field added or moved here has to be added or moved there as well.
    std::vector<char> chords;
    std::vector<std::string> clipboard_writes;
    std::vector<std::string> pasted;
    std::string clipboard;
    int requests = 0;
    std::vector<std::string> history;
    std::size_t queued = 0;
    std::vector<std::string> shown;
};

// Hands one item to the service as the transcript topic would, then sends at once instead of
// waiting for silence.
async::Task<void> collect_and_send(LLMService* service, std::string text) {
    // `text` is taken by value so that it lives in the coroutine's frame.
    // answer_after_stop_is_still_used starts this task from a temporary and lets it run on after
    // that statement, where a reference would dangle. `service` is a bare pointer and has to
    // outlive the task unless the service ends its own sends.
    co_await service->_handle_transcript(events::Value(std::move(text)));
    co_await service->_process_buffer();
}

// The same road for items that need not be text. The buffer is processed even if the item was
// refused, which shows whether anything of it was kept.
async::Task<void> deliver_and_send(LLMService* service, events::Value item) {
    co_await service->_handle_transcript(std::move(item));
    co_await service->_process_buffer();
}

// Empties the queue without waiting and returns its texts in order. Items of other types are
// removed too but do not show in the result, so a test that cares about those has to check the log
// or the queue itself.
std::vector<std::string> drain(DisplayQueue& queue) {
    std::vector<std::string> out;
    while (auto item = queue.get_nowait()) {
        if (const auto* text = std::get_if<std::string>(&*item)) out.push_back(*text);
    }
    return out;
}

// Row data is held in Qt types, while the service and its fakes use UTF-8 in std::string; the
// order and the count of the entries are kept.
std::vector<std::string> strings(const QStringList& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.toStdString());
    return out;
}

// moc reads a backslash inside a raw string as an escape and then loses the class, so expected
// texts full of backslashes are written with ` in their place.
QString backslashed(const char* text) {
    // Each ` becomes one backslash, so chosen`ttext turns into the JSON escape of a tab. A text
    // passed here cannot contain a real backtick.
    return QString::fromUtf8(text).replace('`', '\\');
}

// A snapshot by value: the history is shared by the whole process and goes on changing, so
// comparing before and after needs a copy.
std::vector<std::string> history_copy() {
    return {chat_history().begin(), chat_history().end()};
}

// A very long threshold: the silence timer never fires within a test that sends by hand.
constexpr double NEVER = 600.0;

}  // namespace

// Runs the real service and API client against one HTTPS backend kept for the whole class, while
// the clipboard, bus, queue and process-wide state are renewed by init() before each test function
// and each data row. Tests drive the coroutines either by hand, with run_until_complete over
// collect_and_send, or through the bus, where QTest::qWait and the QTRY macros turn the event loop
// so that timers and sends can advance. Results are read back from the backend's recorded
// requests, the fake clipboard, the display queue, the chat history and the captured log.
class LlmServiceTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeBackend> _backend;
    // Owned here while the platform layer is handed only the raw pointer, so that pointer has to
    // be withdrawn before this object is replaced; cleanup() does so.
    std::unique_ptr<SwitchableTextInput> _input;
    // Services built in a test are locals and so are destroyed when the test function returns,
    // before cleanup() drops the bus they were given.
    std::unique_ptr<events::AsyncEventBus> _bus;
    std::unique_ptr<DisplayQueue> _queue;
    // Guards _arrivals, which the backend's handler fills on the server's thread and the test
    // reads on its own.
    std::mutex _arrivals_mutex;
    std::vector<Clock::time_point> _arrivals;

    // The session id is fixed because request_body_bytes compares whole bodies. With the default
    // threshold a send happens only when a test asks for it or a stop signal comes; tests of the
    // timer pass a short threshold instead.
    std::unique_ptr<LLMService> make_service(double threshold = NEVER) {
        return std::make_unique<LLMService>(
            *_bus, events::TRANSCRIPT_TOPIC, *_queue, backend::ApiRequestHandler::get_instance(),
            backend::SettingsHandler::get_instance(), [] { return std::string("session-1"); },
            threshold);
    }

    // Parsed bodies in the order the backend recorded them, counted from the last
    // clear_requests(). Index 0 is therefore the first send of the test itself, not one made while
    // seeding.
    std::vector<Json> sent_bodies() const {
        std::vector<Json> out;
        for (const auto& r : _backend->requests("/generate")) out.push_back(Json::parse(r.body));
        return out;
    }

    // Answers every send with `body` and notes when each request arrived.
    void answer_with(std::string body) {
        // `body` is captured by value because the handler stays registered after answer_with has
        // returned.
        _backend->on("POST", "/generate",
                     [this, body](const FakeBackend::Request&, httplib::Response& res) {
                         {
                             // The inner block limits the lock to the one push, so that it is not
                             // held while the answer is built.
                             std::lock_guard lock(_arrivals_mutex);
                             _arrivals.push_back(Clock::now());
                         }
                         res.set_content(body, "application/json");
                     });
    }

    // at() throws if request `i` has not arrived, so wait for the request before asking. Times are
    // noted only by the handler from answer_with; a test that registers a handler of its own
    // leaves the list empty.
    Clock::time_point arrival(std::size_t i) {
        std::lock_guard lock(_arrivals_mutex);
        return _arrivals.at(i);
    }

    // Fills the history through the service itself, one send per entry and oldest first, since
    // entries enter it only from "new_messages". Content and display text are empty, so seeding
    // pastes and queues nothing. The answer registered for the last entry stays in force for the
    // caller's own send. More than fifteen entries would push out the earliest.
    void seed_history(const std::vector<std::string>& entries) {
        auto service = make_service();
        for (const auto& entry : entries) {
            _backend->on("POST", "/generate", 200, answer_body("", "", b64(entry)));
            async::run_until_complete(collect_and_send(service.get(), "seed"));
        }
        // Without this the seeding sends would count among the test's own, and
        // requests("/generate") would not have the size the caller expects.
        _backend->clear_requests();
    }

  private slots:
    void initTestCase() {
        // The fake backend presents a certificate from the test PKI, so the client has to be told
        // of the matching CA before any test connects. The server is then started once, as its
        // routes and records can be reset for each test.
        qputenv("VELMORA_EXTRA_CA_FILE", QByteArray::fromStdString(pki("trusted-ca.pem")));
        _backend = std::make_unique<FakeBackend>(pki("trusted"));
    }

    // Puts all state that outlives a test back to a known start: the client, the settings, the
    // history, the text input and the backend's routes. A route replaced by one test, such as a
    // refusing token refresh, is thereby restored for the next.
    void init() {
        _backend->on("POST", "/refresh_id_token", 200,
                     R"j({"id_token": "idt-1", "expires_in": 3600})j");
        // In the first test there is no client yet to reset. Later the old one has to go, together
        // with any ID token it obtained, so that each test begins with only the refresh token.
        if (backend::ApiRequestHandler::instance_exists()) {
            backend::ApiRequestHandler::get_instance().reset();
        }
        backend::ApiRequestHandler::get_instance(_backend->url(), "rt-1");
        backend::SettingsHandler::get_instance().reset_for_testing();
        clear_chat_history_for_testing();
        _input = std::make_unique<SwitchableTextInput>();
        // A recognisable text: a send borrows the clipboard to copy the selection and to paste,
        // and tests compare against this to see that it was given back.
        _input->clipboard = "the user's own clipboard";
        platform::set_text_input(_input.get());
        // A new bus carries no subscriptions from earlier tests, and a new queue no leftover
        // texts.
        _bus = std::make_unique<events::AsyncEventBus>();
        _queue = std::make_unique<DisplayQueue>();
        {
            std::lock_guard lock(_arrivals_mutex);
            _arrivals.clear();
        }
        // The default answer. The blanks around the display text are deliberate: the road through
        // the display service is expected to show "Greeting written" without them.
        answer_with(answer_body("Hello, world.", "  Greeting written  "));
        _backend->clear_requests();
    }

    // The text input is withdrawn from the platform layer while the object still exists; it is
    // freed only when the next init() replaces it or the class is destroyed.
    void cleanup() {
        _bus.reset();
        platform::set_text_input(nullptr);
    }

    // --- when a send happens ----------------------------------------------------------------

    // The whole road with the production threshold: two transcripts half a second apart, then
    // silence; one send of both, pasted and shown through the display service.
    void two_transcripts_make_one_send_after_a_second_of_silence() {
        LogCapture log;
        // Built directly rather than with make_service, so that the threshold argument is left out
        // and the service's own default of 1.0 s is what gets tested.
        LLMService llm(
            *_bus, events::TRANSCRIPT_TOPIC, *_queue, backend::ApiRequestHandler::get_instance(),
            backend::SettingsHandler::get_instance(), [] { return std::string("session-1"); });
        QCOMPARE(llm.silence_threshold(), 1.0);
        std::vector<std::string> shown;
        DisplayService display(*_queue,
                               [&shown](const std::string& text) { shown.push_back(text); });
        // Both services listen before anything is published, so the first transcript meets a
        // subscriber and the answer's display text a consumer.
        async::run_until_complete(llm.start());
        async::run_until_complete(display.start());

        _bus->publish(events::TRANSCRIPT_TOPIC, events::Value(std::string("hello")));
        // Half the threshold: the second transcript comes while the first one's wait is still
        // running, so both belong to one send. qWait keeps the event loop turning, which a plain
        // sleep would not.
        QTest::qWait(500);
        _bus->publish(events::TRANSCRIPT_TOPIC, events::Value(std::string(" world ")));
        const auto last_transcript = Clock::now();

        // The shown text comes at the end of the chain of silence, request, answer and display, so
        // waiting for it means the request can be examined below. The generous limit only bounds a
        // failure; the wait ends as soon as the text is there.
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), std::size_t(1), 10000);
        const auto bodies = sent_bodies();
        QCOMPARE(bodies.size(), std::size_t(1));
        // Each transcript is trimmed and the parts are joined by one space, so "hello" and " world
        // " give "hello world".
        QCOMPARE(bodies[0]["text_to_process"], Json("hello world"));
        // Only a lower bound is checked: copying the selection and the network come on top of the
        // silence, and their length depends on the machine.
        QVERIFY(arrival(0) - last_transcript >= 1000ms);
        QCOMPARE(_input->pasted, std::vector<std::string>{"Hello, world."});
        QCOMPARE(shown, std::vector<std::string>{"Greeting written"});
        QCOMPARE(_input->clipboard, std::string("the user's own clipboard"));
        async::run_until_complete(display.stop());
        async::run_until_complete(llm.stop());
    }

    // Each transcript pushes the send back to one threshold after it.
    void each_transcript_restarts_the_wait() {
        // With a threshold of 0.5 s and gaps of 0.25 s, the words come at about 0, 250 and 500 ms.
        // If the wait ran from the first word, the send would begin at about 500 ms without
        // "three"; restarted by each word, it cannot begin before about 1000 ms.
        auto service = make_service(0.5);
        async::run_until_complete(service->start());
        for (const char* word : {"one", "two"}) {
            _bus->publish(events::TRANSCRIPT_TOPIC, events::Value(std::string(word)));
            QTest::qWait(250);
            // No send has begun: a send starts by copying the highlighted text.
            QVERIFY(_input->chords.empty());
        }
        _bus->publish(events::TRANSCRIPT_TOPIC, events::Value(std::string("three")));
        const auto last_transcript = Clock::now();
        QTRY_COMPARE_WITH_TIMEOUT(_backend->count("/generate"), 1, 10000);
        QCOMPARE(sent_bodies()[0]["text_to_process"], Json("one two three"));
        // The bound counts from the third word, not the first, which is what proves the restart.
        QVERIFY(arrival(0) - last_transcript >= 500ms);
    }

    // The end of the stream (the user stopped, and the service's last words are in) sends what
    // was collected at once: no pause is left to wait for, and dropped, the last words of every
    // recording stopped right after them were lost. Stopped, the service ignores transcripts
    // until the next recording starts it again, with an empty buffer.
    void stop_signal_sends_the_collected_text_at_once() {
        LogCapture log;
        answer_with(answer_body("typed", "shown"));
        auto service = make_service();  // a pause that never ends
        async::run_until_complete(service->start());
        _bus->publish(events::TRANSCRIPT_TOPIC, events::Value(std::string("last words")));
        // Time for the transcript to reach the buffer. With a threshold of 600 s no send can come
        // of it, so the request awaited below must be due to the stop signal.
        QTest::qWait(200);
        _bus->publish(events::TRANSCRIPT_TOPIC, events::Value(events::STOP_SIGNAL));
        QTRY_COMPARE_WITH_TIMEOUT(_backend->count("/generate"), 1, 10000);
        QCOMPARE(sent_bodies()[0]["text_to_process"], Json("last words"));
        QVERIFY(service->is_stopped());
        QVERIFY(log.has_message("Received STOP_SIGNAL. Initiating stop sequence."));
        // A separate wait, because the backend counts the request before the answer has travelled
        // back and been pasted.
        QTRY_COMPARE(_input->pasted, std::vector<std::string>{"typed"});

        // Stopped: transcripts are ignored.
        _bus->publish(events::TRANSCRIPT_TOPIC, events::Value(std::string("ignored")));
        // A second stop signal to a service already stopped must not send either, neither the
        // ignored text nor an empty one.
        _bus->publish(events::TRANSCRIPT_TOPIC, events::Value(events::STOP_SIGNAL));
        QTest::qWait(700);
        QCOMPARE(_backend->count("/generate"), 1);

        // The next recording starts it again with an empty buffer.
        async::run_until_complete(service->start());
        QVERIFY(!service->is_stopped());
        _bus->publish(events::TRANSCRIPT_TOPIC, events::Value(std::string("again")));
        // Published right behind the text, with no wait between: the topic keeps its order, so the
        // words are collected before the signal is handled. The body checked below holds "again"
        // alone, so "ignored" did not linger in the buffer.
        _bus->publish(events::TRANSCRIPT_TOPIC, events::Value(events::STOP_SIGNAL));
        QTRY_COMPARE_WITH_TIMEOUT(_backend->count("/generate"), 2, 10000);
        QCOMPARE(sent_bodies()[1]["text_to_process"], Json("again"));
    }

    // An answer whose paste chord cannot go out is shown and produced, but the owner is told it
    // was not typed, so that nobody is told otherwise.
    void untyped_answer_is_reported_not_typed() {
        // The two texts differ so that the check can tell them apart: the handler must be given
        // the content that was to be typed, not the display text.
        answer_with(answer_body("typed", "shown"));
        auto service = make_service();
        std::vector<std::string> untyped;
        service->set_paste_failure_handler(
            [&untyped](const std::string& t) { untyped.push_back(t); });
        async::run_until_complete(service->start());
        // Set before the words are published, so it is in force when the answer is to be pasted.
        // The send must still reach the backend in spite of it.
        _input->fail_chords = true;
        _bus->publish(events::TRANSCRIPT_TOPIC, events::Value(std::string("words")));
        _bus->publish(events::TRANSCRIPT_TOPIC, events::Value(events::STOP_SIGNAL));
        QTRY_COMPARE(untyped, std::vector<std::string>{"typed"});
        QVERIFY(_input->pasted.empty());

        // Typed: no such report.
        _input->fail_chords = false;
        // The stop signal of the first round stopped the service, so it has to be started again
        // before it will collect words.
        async::run_until_complete(service->start());
        _bus->publish(events::TRANSCRIPT_TOPIC, events::Value(std::string("words")));
        _bus->publish(events::TRANSCRIPT_TOPIC, events::Value(events::STOP_SIGNAL));
        QTRY_COMPARE(_input->pasted, std::vector<std::string>{"typed"});
        // Still the one report from the first round: a paste that succeeds adds none.
        QCOMPARE(untyped.size(), std::size_t{1});
    }

    // Were the second start to subscribe again, the word would be collected twice and the body
    // would hold "once once".
    void repeated_start_listens_once() {
        auto service = make_service(0.2);
        async::run_until_complete(service->start());
        async::run_until_complete(service->start());
        _bus->publish(events::TRANSCRIPT_TOPIC, events::Value(std::string("once")));
        QTRY_COMPARE_WITH_TIMEOUT(_backend->count("/generate"), 1, 10000);
        QCOMPARE(sent_bodies()[0]["text_to_process"], Json("once"));
    }

    // Items of the topic that are no text to send leave the buffer as it was.
    void items_that_are_not_text_data() {
        QTest::addColumn<int>("kind");  // 0 text, 1 bytes, 2 bool
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("warning");
        // Blank text is dropped without a warning, since silence can well produce it. Unicode
        // blanks count too, here the ideographic space and the no-break space. The wrong types
        // below are warned about, with the size or the value in the message.
        QTest::newRow("empty text") << 0 << ""
                                    << "";
        QTest::newRow("blanks only") << 0 << " \t\n\u3000\u00a0 "
                                     << "";
        QTest::newRow("bytes") << 1 << "abc"
                               << "Received unexpected data type on transcript topic: bytes (3 "
                                  "bytes)";
        QTest::newRow("boolean") << 2 << ""
                                 << "Received unexpected data type on transcript topic: bool "
                                    "(true)";
    }
    void items_that_are_not_text() {
        QFETCH(int, kind);
        QFETCH(QString, text);
        QFETCH(QString, warning);
        LogCapture log;
        auto service = make_service();
        // Starts as a text item and is replaced for the other two kinds, as one column cannot hold
        // values of different types.
        events::Value item = events::Value(text.toStdString());
        if (kind == 1) item = events::Value(text.toUtf8());
        if (kind == 2) item = events::Value(true);
        async::run_until_complete(deliver_and_send(service.get(), item));
        // An empty buffer ends the send before its first step: no copy chord is sent and no
        // request made.
        QCOMPARE(_backend->count("/generate"), 0);
        QVERIFY(_input->chords.empty());
        if (!warning.isEmpty())
            QVERIFY2(log.has_message(warning.toStdString()), qPrintable(warning));
        // Exactly one warning for a wrong type and none for blanks, so a loosened or doubled
        // message is noticed as well.
        QCOMPARE(log.count("Received unexpected data type"), warning.isEmpty() ? 0u : 1u);

        // A normal transcript afterwards gives just "next", which shows that the refused item left
        // neither text nor a stray separator in the buffer.
        async::run_until_complete(collect_and_send(service.get(), " next "));
        QCOMPARE(sent_bodies().at(0)["text_to_process"], Json("next"));
    }

    // --- what a send holds -------------------------------------------------------------------

    void request_body_bytes_data() {
        QTest::addColumn<QStringList>("history");
        QTest::addColumn<QString>("selection");  // what the focused application has highlighted
        QTest::addColumn<QString>("body");
        // A null QString stands for no selection and must be sent as JSON null. The expected
        // bodies fix the member order and the blanks after ":" and ",", because the comparison is
        // on bytes and not on parsed JSON.
        QTest::newRow("empty history, nothing highlighted")
            << QStringList() << QString()
            << R"j({"text_to_process": "dictated words", "highlighted_text": null, "ambiguity_level": 5, "chat_history": "[]", "session_id": "session-1"})j";
        QTest::newRow("history with escapes, text highlighted")
            << QStringList{R"j({"role": "user", "text": "Bokmål"})j", "line\nbreak"}
            << "chosen\ttext"
            << backslashed(
                   R"j({"text_to_process": "dictated words", "highlighted_text": "chosen`ttext", "ambiguity_level": 5, "chat_history": "[`"{```"role```": ```"user```", ```"text```": ```"Bokm``u00e5l```"}`", `"line``nbreak`"]", "session_id": "session-1"})j");
        QTest::newRow("non-ASCII highlighted")
            << QStringList() << "Grüße ✓"
            << backslashed(
                   R"j({"text_to_process": "dictated words", "highlighted_text": "Gr`u00fc`u00dfe `u2713", "ambiguity_level": 5, "chat_history": "[]", "session_id": "session-1"})j");
    }
    void request_body_bytes() {
        QFETCH(QStringList, history);
        QFETCH(QString, selection);
        QFETCH(QString, body);
        seed_history(strings(history));
        // isNull rather than isEmpty keeps "nothing highlighted" distinct from an empty selection.
        // It is set after seeding so that the seeding sends do not pick it up.
        if (!selection.isNull()) _input->selection = selection.toStdString();
        auto service = make_service();
        // The blanks around the words are there to be trimmed: the expected body has "dictated
        // words".
        async::run_until_complete(collect_and_send(service.get(), "  dictated words "));
        const auto sent = _backend->requests("/generate");
        QCOMPARE(sent.size(), std::size_t(1));
        QCOMPARE(sent[0].method, std::string("POST"));
        // The client fetched this ID token itself through the refresh route registered in init();
        // the test did not ask for one.
        QCOMPARE(sent[0].header("Authorization"), std::string("Bearer idt-1"));
        QCOMPARE(sent[0].body, body.toStdString());
        // The copy check gave the user's clipboard back.
        QCOMPARE(_input->clipboard, std::string("the user's own clipboard"));
    }

    void ambiguity_level_data() {
        QTest::addColumn<QString>("stored");  // JSON of the setting; empty: not stored
        QTest::addColumn<qint64>("sent");
        QTest::addColumn<bool>("warned");
        // The column holds JSON text, so 7 here is a number, while the row "text of an integer"
        // with its inner quotes is a string. Both are accepted.
        QTest::newRow("integer") << "7" << qint64(7) << false;
        QTest::newRow("negative integer") << "-3" << qint64(-3) << false;
        QTest::newRow("text of an integer") << R"j("7")j" << qint64(7) << false;
        QTest::newRow("text with blanks") << R"j(" 7 ")j" << qint64(7) << false;
        QTest::newRow("text with sign") << R"j("-4")j" << qint64(-4) << false;
        // A stored number is cut toward zero, 7.9 to 7 and -2.5 to -2. A string is held to a
        // stricter rule: "7.5" is not the text of an integer and falls back to 5 with a warning.
        QTest::newRow("fraction cut down") << "7.9" << qint64(7) << false;
        QTest::newRow("negative fraction cut toward zero") << "-2.5" << qint64(-2) << false;
        // No setting is the normal state of a new user, so the default of 5 applies without a
        // warning.
        QTest::newRow("not stored") << "" << qint64(5) << false;
        QTest::newRow("word") << R"j("seven")j" << qint64(5) << true;
        QTest::newRow("text of a fraction") << R"j("7.5")j" << qint64(5) << true;
        QTest::newRow("empty text") << R"j("")j" << qint64(5) << true;
        // A JSON boolean is no number: it gets the default like any other non-number.
        QTest::newRow("boolean") << "true" << qint64(5) << true;
        QTest::newRow("null") << "null" << qint64(5) << true;
        QTest::newRow("list") << "[7]" << qint64(5) << true;
        // 1e300 is a valid JSON number but far beyond a 64-bit integer, so it has to be caught
        // before the conversion, whose result would be undefined in C++.
        QTest::newRow("too large for an integer") << "1e300" << qint64(5) << true;
    }
    void ambiguity_level() {
        QFETCH(QString, stored);
        QFETCH(qint64, sent);
        QFETCH(bool, warned);
        LogCapture log;
        // For an empty column nothing is stored, and the settings stay as init() reset them.
        if (!stored.isEmpty()) {
            backend::SettingsHandler::get_instance().update_setting(
                backend::TOLERANCE_KEY, Json::parse(stored.toStdString()));
        }
        auto service = make_service();
        async::run_until_complete(collect_and_send(service.get(), "words"));
        // Copied out by `auto`, as the vector returned by sent_bodies() is gone at the end of this
        // statement.
        const auto level = sent_bodies().at(0)["ambiguity_level"];
        // The type is checked apart from the value, because reading a float such as 7.0 as an
        // integer would also give 7 and hide that the body was wrong.
        QVERIFY2(level.is_number_integer(), level.dump().c_str());
        QCOMPARE(level.get<qint64>(), sent);
        // The opening " - " ties the text to the start of a log message. Counting also catches a
        // warning for values that were converted without trouble.
        QCOMPARE(log.count(" - Could not convert loaded tolerance '"), warned ? 1u : 0u);
        if (stored == R"j("seven")j") {
            QVERIFY(log.has_message(
                "Could not convert loaded tolerance 'seven' to an integer. Using default 5."));
        }
    }

    // --- the conversation history ------------------------------------------------------------

    void history_keeps_the_latest_fifteen_for_every_service() {
        // One entry more than the history holds: the sixteenth send pushes out the first.
        auto first = make_service();
        for (int i = 1; i <= 16; ++i) {
            _backend->on("POST", "/generate", 200,
                         answer_body("", "", b64("entry " + std::to_string(i))));
            async::run_until_complete(collect_and_send(first.get(), "words"));
            // The size grows with each send up to the limit and then stays: 15 after fifteen
            // sends, and still 15 after the sixteenth.
            QCOMPARE(chat_history().size(), std::min<std::size_t>(i, MAX_HISTORY_LENGTH));
            // At exactly fifteen entries nothing has been dropped yet. Together with "entry 2" at
            // the front after the loop, this catches a limit that is off by one in either
            // direction.
            if (i == 15) QCOMPARE(chat_history().front(), std::string("entry 1"));
        }
        QCOMPARE(chat_history().front(), std::string("entry 2"));
        QCOMPARE(chat_history().back(), std::string("entry 16"));

        // The history belongs to the process: another service sends the same.
        auto second = make_service();
        // Drops the sixteen requests of the loop, so that at(0) below is the one made by the
        // second service.
        _backend->clear_requests();
        async::run_until_complete(collect_and_send(second.get(), "words"));
        // Oldest first, entries 2 to 16. The member is a string holding JSON, so it is parsed a
        // second time before the comparison.
        Json expected = Json::array();
        for (int i = 2; i <= 16; ++i) expected.push_back("entry " + std::to_string(i));
        QCOMPARE(Json::parse(sent_bodies().at(0)["chat_history"].get<std::string>()), expected);
    }

    // "new_messages": what becomes a history entry; the answer is inserted and shown either way.
    void new_messages_data() {
        QTest::addColumn<QString>("member");  // JSON value of "new_messages"; empty: absent
        QTest::addColumn<QString>("entry");   // null: nothing stored
        QTest::addColumn<QString>("logged");
        const QString failed = "Failed to decode/deserialize 'new_messages' from API: ";
        const QString missing = "API response missing 'new_messages' field.";
        // Decoding is lenient about foreign characters but strict about length: characters outside
        // the alphabet are skipped first, and only the remaining ones are counted against the
        // padding.
        QTest::newRow("padded") << R"j("aGVsbG8=")j"
                                << "hello"
                                << "";
        QTest::newRow("no padding needed") << R"j("YWJj")j"
                                           << "abc"
                                           << "";
        QTest::newRow("stray characters skipped") << "\"a*GVs\\r\\nbG 8=\""
                                                  << "hello"
                                                  << "";
        QTest::newRow("non-ASCII character skipped") << "\"aGVs\\u00e9bG8=\""
                                                     << "hello"
                                                     << "";
        QTest::newRow("multi-byte UTF-8")
            << ("\"" + QString::fromStdString(b64("Bokmål ✓ {\"k\": 1}")) + "\"")
            << R"j(Bokmål ✓ {"k": 1})j"
            << "";
        // Seven data characters are three beyond a multiple of four, so one "=" is needed and
        // absent. The next row has six and would need two.
        QTest::newRow("missing padding")
            << R"j("aGVsbG8")j" << QString() << failed + "Incorrect padding";
        QTest::newRow("two characters short")
            << R"j("aGVsbA")j" << QString() << failed + "Incorrect padding";
        // Five data characters leave one over. It carries only 6 bits, less than a byte, so no
        // padding could complete it and the message is a different one.
        QTest::newRow("one character over")
            << R"j("aGVsb")j" << QString()
            << failed +
                   "Invalid base64-encoded string: number of data characters (5) cannot be 1 "
                   "more than a multiple of 4";
        // This row and the next two decode as base64 but are not valid UTF-8, so they must not
        // enter the history, which is sent back as JSON text. Only the common start of the message
        // is expected here.
        QTest::newRow("bytes not UTF-8") << R"j("//4=")j" << QString() << failed;
        QTest::newRow("encoded surrogate") << R"j("7aCA")j" << QString() << failed;
        QTest::newRow("overlong encoding") << R"j("wK8=")j" << QString() << failed;
        // A number counts as a failed decode, whereas an absent, empty or null member is reported
        // as missing.
        QTest::newRow("not a string") << "42" << QString() << failed;
        QTest::newRow("absent") << "" << QString() << missing;
        QTest::newRow("empty") << R"j("")j" << QString() << missing;
        QTest::newRow("null") << "null" << QString() << missing;
    }
    void new_messages() {
        QFETCH(QString, member);
        QFETCH(QString, entry);
        QFETCH(QString, logged);
        LogCapture log;
        // Starts from an answer that is usable in all other respects, so the outcome of each row
        // hangs on "new_messages" alone.
        Json body = Json::parse(answer_body("Inserted", "Shown"));
        if (!member.isEmpty()) body["new_messages"] = Json::parse(member.toStdString());
        _backend->on("POST", "/generate", 200, body.dump());
        auto service = make_service();
        async::run_until_complete(collect_and_send(service.get(), "words"));
        QCOMPARE(_input->pasted, std::vector<std::string>{"Inserted"});
        QCOMPARE(drain(*_queue), std::vector<std::string>{"Shown"});
        if (entry.isNull()) {
            QVERIFY(chat_history().empty());
        } else {
            QCOMPARE(history_copy(), std::vector<std::string>{entry.toStdString()});
        }
        if (logged.isEmpty()) {
            // Both possible messages name the member, so a count of zero means neither was logged.
            QCOMPARE(log.count("new_messages"), 0u);
        } else {
            QVERIFY2(log.text().find(" - " + logged.toStdString()) != std::string::npos,
                     qPrintable(logged));
        }
    }

    // --- answers that are used, and answers that are not --------------------------------------

    void content_and_display_data() {
        // The content goes into the user's document and is pasted unchanged, leading blanks and
        // line ends included. The display text is trimmed, Unicode blanks too. A text that is all
        // blank skips its own step without affecting the other.
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QStringList>("pasted");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("content as it is, display trimmed")
            << "  Dear Sir,\n"
            << " \u3000Letter opened \n"
            << QStringList{"  Dear Sir,\n"} << QStringList{"Letter opened"};
        QTest::newRow("blank content only shows")
            << " \t\n "
            << "Nothing to insert" << QStringList() << QStringList{"Nothing to insert"};
        QTest::newRow("blank display only pastes")
            << "Only inserted"
            << "\u00a0 " << QStringList{"Only inserted"} << QStringList();
        QTest::newRow("both empty") << ""
                                    << "" << QStringList() << QStringList();
    }
    void content_and_display() {
        QFETCH(QString, content);
        QFETCH(QString, display);
        QFETCH(QStringList, pasted);
        QFETCH(QStringList, shown);
        // Each row also carries a history entry, which must be kept even when both texts are
        // empty.
        _backend->on("POST", "/generate", 200,
                     answer_body(content.toStdString(), display.toStdString(), b64("kept")));
        auto service = make_service();
        async::run_until_complete(collect_and_send(service.get(), "words"));
        QCOMPARE(_input->pasted, strings(pasted));
        QCOMPARE(drain(*_queue), strings(shown));
        QCOMPARE(history_copy(), std::vector<std::string>{"kept"});
    }

    void unusable_answers_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("logged");
        // A perfectly good history entry. If the service stored it before it had validated "data",
        // the final check for an empty history would fail.
        const QString nm = QString::fromStdString(b64("never kept"));
        // "data" as the given JSON value, or as a text holding the given JSON text.
        auto with_data = [&nm](const QString& data_json) {
            // Parsing the argument allows a real null or object as the value of "data", which
            // with_data_text cannot express, as it wraps its argument in a string.
            Json body = Json::object();
            body["data"] = Json::parse(data_json.toStdString());
            body["new_messages"] = nm.toStdString();
            return QString::fromStdString(body.dump());
        };
        auto with_data_text = [&nm](const QString& data_text) {
            Json body = Json::object();
            body["data"] = data_text.toStdString();
            body["new_messages"] = nm.toStdString();
            return QString::fromStdString(body.dump());
        };
        const QString failed = "Error during API call or processing result: ";
        const QString missing = "API response missing 'data' field.";
        const QString good = QString::fromStdString(answer_body("Inserted", "Shown", b64("x")));
        QTest::newRow("status 500") << 500 << "internal failure"
                                    << "API Error 500: internal failure";
        // The body would be usable, but the status decides first: nothing in it may be pasted,
        // shown or remembered.
        QTest::newRow("status 400 with a usable body") << 400 << good << "API Error 400: " + good;
        QTest::newRow("no data") << 200 << R"j({"new_messages": "eA=="})j" << missing;
        // An empty or null "data" is reported like an absent one, not as a parse error.
        QTest::newRow("empty data") << 200 << with_data_text("") << missing;
        QTest::newRow("null data") << 200 << with_data("null") << missing;
        QTest::newRow("data not JSON")
            << 200 << with_data_text("content: x") << failed + "'data' is not JSON text";
        QTest::newRow("data not an object")
            << 200 << with_data_text(R"j(["x", "y"])j") << failed + "'data' is not a JSON object";
        QTest::newRow("data an object, not its text")
            << 200 << with_data(R"j({"content": "x", "display_content": "y"})j")
            << failed + "'data' is not a string but object";
        // The text of "data" must hold the two expected members and no other; the extra one is
        // named in the message, and so is a missing one further down.
        QTest::newRow("extra member")
            << 200 << with_data_text(R"j({"content": "x", "display_content": "y", "tone": "z"})j")
            << failed + "'data' has the unexpected member 'tone'";
        QTest::newRow("missing member") << 200 << with_data_text(R"j({"content": "x"})j")
                                        << failed + "'data' lacks the member 'display_content'";
        QTest::newRow("null member")
            << 200 << with_data_text(R"j({"content": null, "display_content": "y"})j")
            << failed + "'data' member 'content' is not a string but null";
        QTest::newRow("number member")
            << 200 << with_data_text(R"j({"content": "x", "display_content": 3})j")
            << failed + "'data' member 'display_content' is not a string but number";
        QTest::newRow("body a list")
            << 200 << R"j(["x"])j" << failed + "the answer is not a JSON object";
        QTest::newRow("body not JSON")
            << 200 << "<html>busy</html>" << failed + "the answer is not JSON";
        // JSON nested too deep is malformed input, in the answer and in the text of "data"; the
        // text is built by hand, as a JSON library would itself overflow writing it.
        const std::string new_messages = ", \"new_messages\": \"" + nm.toStdString() + "\"}";
        QTest::newRow("data nested too deep")
            << 200 << QString::fromStdString(R"({"data": )" + nested(CRASHING_DEPTH) + new_messages)
            << failed + "the answer is not JSON";
        // "data" itself is harmless here. The depth is in a member the service has no use for, yet
        // the whole answer has to be refused, as it is parsed as one document.
        QTest::newRow("member beside data nested too deep")
            << 200
            << QString::fromStdString(R"({"data": "{}", "extra": )" + nested(CRASHING_DEPTH) +
                                      new_messages)
            << failed + "the answer is not JSON";
        QTest::newRow("text of data nested too deep")
            << 200 << with_data_text(QString::fromStdString(nested(CRASHING_DEPTH)))
            << failed + "'data' is not JSON text";
        QTest::newRow("content nested too deep")
            << 200
            << with_data_text(QString::fromStdString(R"({"content": )" + nested(CRASHING_DEPTH) +
                                                     R"(, "display_content": "y"})"))
            << failed + "'data' is not JSON text";
        // 63 arrays within the object of "data" make 64 levels, which the parser still takes. The
        // error then comes from the type check, which shows that the depth limit did not act too
        // early.
        QTest::newRow("content nested to the limit")
            << 200
            << with_data_text(QString::fromStdString(R"({"content": )" + nested(63) +
                                                     R"(, "display_content": "y"})"))
            << failed + "'data' member 'content' is not a string but array";
        QTest::newRow("status 500 nested too deep")
            << 500 << QString::fromStdString(nested(CRASHING_DEPTH))
            << "API Error 500: " + QString(100, '[');  // the log may cut the long body
    }
    void unusable_answers() {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, logged);
        LogCapture log;
        _backend->on("POST", "/generate", status, body.toStdString());
        auto service = make_service();
        async::run_until_complete(collect_and_send(service.get(), "words"));
        // One request only: a failed answer, a 500 included, is not tried again.
        QCOMPARE(_backend->count("/generate"), 1);
        QVERIFY2(log.text().find(" - LLMService - ERROR - ") != std::string::npos,
                 "logged as an error");
        QVERIFY2(log.text().find(" - " + logged.toStdString()) != std::string::npos,
                 qPrintable(logged));
        // An unusable answer must leave no trace outside the log: nothing typed, nothing queued
        // for display, nothing remembered.
        QVERIFY(_input->pasted.empty());
        QVERIFY(_queue->empty());
        QVERIFY(chat_history().empty());
    }

    void failed_calls_data() {
        QTest::addColumn<bool>("slow");  // else: no ID token can be had
        QTest::addColumn<QString>("logged");
        // Only the start of the message is fixed; the details depend on the wording of the
        // client's time-out.
        QTest::newRow("time limit") << true << "Error during API call or processing result: ";
        QTest::newRow("no ID token")
            << false
            << "Error during API call or processing result: BetaProgramRestricted: not admitted";
    }
    void failed_calls() {
        QFETCH(bool, slow);
        QFETCH(QString, logged);
        LogCapture log;
        auto service = make_service();
        if (slow) {
            // The client's limit is on silence, which it checks about once a second.
            service->set_request_timeout_for_testing(1);
            // The handler captures nothing but a copy of the body, because it sleeps for 10 s and
            // goes on after the client has given up and this test function has returned.
            const auto body = answer_body("Too late", "Too late");
            _backend->on("POST", "/generate",
                         [body](const FakeBackend::Request&, httplib::Response& res) {
                             std::this_thread::sleep_for(10s);
                             res.set_content(body, "application/json");
                         });
        } else {
            // The client is replaced so that it holds no ID token. The first send then has to ask
            // for one, meets the 403, and fails before "/generate" is called.
            _backend->on("POST", "/refresh_id_token", 403, R"j({"message": "not admitted"})j");
            backend::ApiRequestHandler::get_instance().reset();
            backend::ApiRequestHandler::get_instance(_backend->url(), "rt-1");
        }
        async::run_until_complete(collect_and_send(service.get(), "words"));
        QVERIFY2(log.text().find(" - " + logged.toStdString()) != std::string::npos,
                 qPrintable(QString::fromStdString(log.text())));
        QVERIFY(_input->pasted.empty());
        QVERIFY(_queue->empty());
        // Neither token reaches the log through the error texts.
        QVERIFY(log.text().find("rt-1") == std::string::npos);
        QVERIFY(log.text().find("idt-1") == std::string::npos);
    }

    void failed_paste_still_shows_and_keeps_history() {
        LogCapture log;
        const auto body = answer_body("Inserted", "Shown", b64("kept"));
        // The raw pointer lets the handler reach the atomic flag from the server's thread without
        // touching the fixture's unique_ptr.
        auto* input = _input.get();
        _backend->on("POST", "/generate",
                     [body, input](const FakeBackend::Request&, httplib::Response& res) {
                         // By now the send has copied the selection and made its request, so the
                         // next clipboard read to fail is the one for the paste.
                         input->fail_reads_from_now = true;
                         res.set_content(body, "application/json");
                     });
        auto service = make_service();
        async::run_until_complete(collect_and_send(service.get(), "words"));
        QVERIFY(log.text().find(" - Error during paste operation: clipboard unavailable") !=
                std::string::npos);
        QVERIFY(_input->pasted.empty());
        // The paste error is caught on its own: the display text is still queued and the history
        // entry still stored.
        QCOMPARE(drain(*_queue), std::vector<std::string>{"Shown"});
        QCOMPARE(history_copy(), std::vector<std::string>{"kept"});
    }

    // Stopping does not cancel a send under way: its answer is still inserted and shown.
    void answer_after_stop_is_still_used() {
        // Holds the handler until the test has stopped the service, so that the answer is certain
        // to arrive after the stop.
        std::atomic<bool> release{false};
        const auto body = answer_body("Late but inserted", "Late but shown");
        _backend->on("POST", "/generate",
                     [body, &release](const FakeBackend::Request&, httplib::Response& res) {
                         // A bound on the wait: if the test fails before it sets `release`, the
                         // server's thread still comes free after 20 s.
                         const auto until = Clock::now() + 20s;
                         while (!release && Clock::now() < until) std::this_thread::sleep_for(5ms);
                         res.set_content(body, "application/json");
                     });
        auto service = make_service();
        async::run_until_complete(service->start());
        // The task is kept but not awaited here, so that stop() can run while this send waits for
        // its answer.
        auto send = collect_and_send(service.get(), "words");
        // Makes sure the request has reached the backend; a stop before that would test a
        // different stage.
        QTRY_COMPARE_WITH_TIMEOUT(_backend->count("/generate"), 1, 10000);
        async::run_until_complete(service->stop());
        QVERIFY(service->is_stopped());
        release = true;
        // Finishes the send that was left hanging; the paste and the queued text can be checked
        // only after it.
        async::run_until_complete(send);
        QCOMPARE(_input->pasted, std::vector<std::string>{"Late but inserted"});
        QCOMPARE(drain(*_queue), std::vector<std::string>{"Late but shown"});
    }

    // --- closing and destroying ----------------------------------------------------------------

    // A send under way when its service is closed (or, as a safety net, destroyed) never acts
    // afterwards: once close() or the destructor has returned, nothing more is typed, written to
    // the clipboard, sent, remembered, queued or shown, not even when the backend's answer
    // comes back later or, for a closed service, a start and more speech follow.
    void a_send_under_way_ends_with_its_service_data() {
        QTest::addColumn<QString>("stage");  // where the send is when the service ends
        QTest::addColumn<bool>("destroy");   // else closed
        // The stages follow the course of a send: silence, copy chord, request, paste chord.
        QTest::newRow("closed while waiting for silence") << "silence" << false;
        QTest::newRow("closed while copying the highlighted text") << "copy" << false;
        QTest::newRow("closed while waiting for the answer") << "answer" << false;
        QTest::newRow("closed while pasting the answer") << "paste" << false;
        QTest::newRow("destroyed while copying the highlighted text") << "copy" << true;
        QTest::newRow("destroyed while waiting for the answer") << "answer" << true;
        QTest::newRow("destroyed while pasting the answer") << "paste" << true;
    }
    void a_send_under_way_ends_with_its_service() {
        QFETCH(QString, stage);
        QFETCH(bool, destroy);
        LogCapture log;
        // The backend holds its answer until released (at once unless the send is to be caught
        // waiting for it).
        std::atomic<bool> release{stage != "answer"};
        // Tells the test that the handler has run to its end, so the late answer is truly on its
        // way when the effects are compared again.
        std::atomic<bool> answered{false};
        const auto body = answer_body("Answer inserted", "Answer shown", b64("answer remembered"));
        _backend->on(
            "POST", "/generate",
            [body, &release, &answered](const FakeBackend::Request&, httplib::Response& res) {
                const auto until = Clock::now() + 20s;
                while (!release && Clock::now() < until) std::this_thread::sleep_for(5ms);
                res.set_content(body, "application/json");
                answered = true;
            });
        // A running display service is part of the setup: a text queued too late would be shown at
        // once, and `shown` would give it away even though the queue was empty again.
        std::vector<std::string> shown;
        DisplayService display(*_queue,
                               [&shown](const std::string& text) { shown.push_back(text); });
        async::run_until_complete(display.start());
        // Short enough for the send to start by itself, and long enough for the "silence" row to
        // act before it does.
        auto service = make_service(0.2);
        async::run_until_complete(service->start());

        // Ends the service from the loop (as its owner would), not from inside the send: a
        // destructor runs on the spot, a close is a task to await.
        std::optional<async::Task<void>> closing;
        bool ended = false;
        // Works by reference on locals of this test, so it must have run before the function
        // returns. A close is only started here; the task goes into `closing` to be awaited once
        // the wait for `ended` is over, since a timer callback cannot await it.
        auto end_service = [&] {
            ended = true;
            if (destroy) {
                service.reset();
            } else {
                closing = service->close();
            }
        };
        // The copy and paste chords are each followed by a wait of the send.
        bool armed = true;
        _input->on_chord = [&](char letter) {
            if (armed &&
                ((stage == "copy" && letter == 'c') || (stage == "paste" && letter == 'v'))) {
                // Disarmed at once, so a further chord cannot end the service a second time.
                armed = false;
                // A delay of 0 queues the call for the event loop's next turn. By then
                // send_shortcut has returned and the send is in its wait after the chord.
                QTimer::singleShot(0, end_service);
            }
        };
        _bus->publish(events::TRANSCRIPT_TOPIC, events::Value(std::string("words")));
        if (stage == "silence") {
            // 50 ms of the 200 ms threshold: the words are in the buffer, but the send has not
            // begun.
            QTest::qWait(50);  // the transcript is collected, the silence timer runs
            end_service();
        } else if (stage == "answer") {
            // `release` is still false in this row, so the request has arrived while its answer is
            // being held back.
            QTRY_COMPARE_WITH_TIMEOUT(_backend->count("/generate"), 1, 10000);
            end_service();
        }
        // In the copy and paste rows the service is ended by the timer, so the test has to keep
        // the event loop turning until that has happened.
        QTRY_VERIFY_WITH_TIMEOUT(ended, 10000);
        if (closing) async::run_until_complete(*closing);

        auto effects = [&] {
            // Filled by position, in the order of the fields of Effects.
            return Effects{_input->chords,
                           _input->writes,
                           _input->pasted,
                           _input->clipboard,
                           _backend->count("/generate"),
                           history_copy(),
                           _queue->size(),
                           shown};
        };
        // Taken only after the close has been awaited or the destructor has returned. Whatever
        // happened up to here is allowed; from here on nothing may change.
        const auto when_ended = effects();
        QVERIFY(when_ended.shown.empty());
        QCOMPARE(when_ended.queued, std::size_t(0));
        // The request goes out between the copy and the paste, so there is one in the "answer" and
        // "paste" rows and none in the two earlier stages.
        QCOMPARE(when_ended.requests, stage == "answer" || stage == "paste" ? 1 : 0);
        // When caught in the paste, the text may already be inserted and the entry stored, so that
        // row is judged only by the comparison further down.
        if (stage != "paste") {
            QVERIFY(when_ended.pasted.empty());
            QVERIFY(when_ended.history.empty());
        }

        release = true;
        // Waits for the handler itself to finish; the other rows never held it back.
        if (stage == "answer") QTRY_VERIFY_WITH_TIMEOUT(answered.load(), 10000);
        if (!destroy) {
            // Closing is final, unlike stopping: the start that follows must leave the service
            // stopped, and the words published after it must not lead to a send.
            QVERIFY(service->is_closed());
            async::run_until_complete(service->start());
            QVERIFY(service->is_stopped());
            _bus->publish(events::TRANSCRIPT_TOPIC, events::Value(std::string("more words")));
        }
        // Past the silence threshold, the copy and paste waits and the backend's answer.
        QTest::qWait(800);
        // Work already handed to the thread pool could still reach the clipboard or the network,
        // so it has to be finished before the second snapshot. A false result means it was still
        // running after 10 s.
        QVERIFY(async::blocking_pool().waitForDone(10000));
        const auto after = effects();
        QCOMPARE(after.chords, when_ended.chords);
        QCOMPARE(after.clipboard_writes, when_ended.clipboard_writes);
        QCOMPARE(after.pasted, when_ended.pasted);
        QCOMPARE(after.clipboard, when_ended.clipboard);
        QCOMPARE(after.requests, when_ended.requests);
        QCOMPARE(after.history, when_ended.history);
        QCOMPARE(after.queued, when_ended.queued);
        QCOMPARE(after.shown, when_ended.shown);
        async::run_until_complete(display.stop());
        // The hook refers to locals of this function, while _input belongs to the class and lives
        // on.
        _input->on_chord = nullptr;
    }

    // --- the display service -------------------------------------------------------------------

    void display_loop_handles_each_item() {
        LogCapture log;
        std::vector<std::string> calls;
        // A throwing callback is included because one bad text must not end the loop: "last" has
        // to be shown after "boom".
        DisplayService display(*_queue, [&calls](const std::string& text) {
            calls.push_back(text);
            if (text == "boom") throw std::runtime_error("display broke");
        });
        // All items are queued before the start, so the loop meets them in this order: one text to
        // trim, one blank to skip, one that throws, two of the wrong type, one more text, the stop
        // signal, and a text behind it.
        _queue->put(events::Value(std::string(" first \n")));
        _queue->put(events::Value(std::string(" \t ")));
        _queue->put(events::Value(std::string("boom")));
        _queue->put(events::Value(QByteArray("xyz")));
        _queue->put(events::Value(false));
        _queue->put(events::Value(std::string("last")));
        _queue->put(events::Value(events::STOP_SIGNAL));
        _queue->put(events::Value(std::string("after the stop signal")));
        async::run_until_complete(display.start());
        // The loop ends by itself on the stop signal in the queue; nobody has called stop().
        QTRY_VERIFY_WITH_TIMEOUT(!display.is_running(), 10000);

        // The extra parentheses keep the commas within the braces from being taken as separators
        // of the macro's arguments.
        QCOMPARE(calls, (std::vector<std::string>{"first", "boom", "last"}));
        QVERIFY(log.text().find(" - Error calling update_display_callback: display broke") !=
                std::string::npos);
        // Two warnings, for the bytes and the boolean. The blank text is skipped silently.
        QCOMPARE(log.count("Received unexpected data type on display queue: "), 2u);
        // The loop must leave whatever stands behind the stop signal for a later consumer.
        QCOMPARE(drain(*_queue), std::vector<std::string>{"after the stop signal"});

        // The loop is already gone, so this stop only reports that. Putting in a signal now would
        // end the next consumer before it had shown anything.
        async::run_until_complete(display.stop());
        QVERIFY(log.has_message("DisplayService task not running or already stopped."));
    }

    void stop_of_a_display_service_never_started() {
        LogCapture log;
        DisplayService display(*_queue, [](const std::string&) {});
        async::run_until_complete(display.stop());
        QVERIFY(log.has_message("DisplayService task not running or already stopped."));
        QVERIFY(_queue->empty());  // no stop signal left behind for a later consumer
    }

    void display_stop_twice_and_restart() {
        LogCapture log;
        std::vector<std::string> calls;
        DisplayService display(*_queue,
                               [&calls](const std::string& text) { calls.push_back(text); });
        async::run_until_complete(display.start());
        // Must leave the loop already running as the only one; a second consumer would compete for
        // the same queue.
        async::run_until_complete(display.start());
        QVERIFY(log.has_message("DisplayService task already running."));

        // A second stop while the first one waits for the loop.
        auto first = display.stop();
        // Called before the first stop has been awaited, so it finds a stop in progress. Both
        // tasks have to complete, the second without adding a signal of its own.
        auto second = display.stop();
        async::run_until_complete(first);
        async::run_until_complete(second);
        QVERIFY(log.has_message("DisplayService stop already initiated."));
        QVERIFY(!display.is_running());
        // A signal left over from the second stop would still be in the queue here and would end
        // the loop started below at once.
        QVERIFY(_queue->empty());

        async::run_until_complete(display.stop());
        QVERIFY(log.has_message("DisplayService task not running or already stopped."));

        // Started again, it shows texts again, through one consumer only.
        async::run_until_complete(display.start());
        _queue->put(events::Value(std::string("again")));
        QTRY_COMPARE_WITH_TIMEOUT(calls.size(), std::size_t(1), 10000);
        // A little extra time in which a second display of the same text would turn up; the wait
        // above ends with the first one.
        QTest::qWait(50);
        QCOMPARE(calls, std::vector<std::string>{"again"});
        async::run_until_complete(display.stop());
        QVERIFY(!display.is_running());
    }
};

// Runs the tests under a QCoreApplication, which supplies the event loop for timers and coroutines
// without needing a display. The moc output is included below because the Q_OBJECT class is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(LlmServiceTest)
#include "test_llm_service.moc"
