/*
 * Drives AsyncEventBus from the outside and checks delivery, failure isolation, shutdown and
 * destruction. Publishing starts a task for each subscribed handler, and those tasks advance when
 * run_until_complete runs, so the tests subscribe, publish, run settle() and then compare what was
 * collected. Handlers write into a Recorder or a local vector through a pointer or reference,
 * which means their tasks must end before these locals go away. LogCapture is created ahead of the
 * bus where the log text is checked too.
 */
#include <QtTest>

#include "events/event_bus.h"
#include "support/log_capture.h"

using namespace velmora::async;
using namespace velmora::events;
using namespace std::chrono_literals;

namespace {

// A subscriber that records what reached it.
struct Recorder {
    std::vector<std::string> seen;
    // Turns each value into a short text so a test can compare a whole delivery sequence at once.
    // The last branch assumes a bool: any other alternative would make std::get throw inside the
    // task, and since the bus does not log handler errors, a missing entry in seen would be the
    // main clue.
    Task<void> on_value(Value v) {
        if (is_stop_signal(v)) {
            seen.push_back("STOP");
        } else if (auto* s = std::get_if<std::string>(&v)) {
            seen.push_back(*s);
        } else if (auto* b = std::get_if<QByteArray>(&v)) {
            seen.push_back("bytes:" + std::to_string(b->size()));
        } else {
            seen.push_back(std::get<bool>(v) ? "true" : "false");
        }
        co_return;
    }
};

// Gives started tasks 20 ms to run. Handlers that never suspend finish within it, while those in
// an hour-long sleep are still pending afterwards.
Task<void> settle() {
    co_await sleep(20ms);
}

}  // namespace

class EventBusTest : public QObject {
    Q_OBJECT

  private slots:
    void values_reach_a_handler_in_publish_order() {
        LogCapture log;
        AsyncEventBus bus;
        Recorder r;
        bus.subscribe(TRANSCRIPT_TOPIC, bind_handler(&r, &Recorder::on_value, "on_value"));
        bus.publish(TRANSCRIPT_TOPIC, std::string("one"));
        bus.publish(TRANSCRIPT_TOPIC, std::string("two"));
        bus.publish(TRANSCRIPT_TOPIC, STOP_SIGNAL);
        bus.publish(AUDIO_TOPIC, QByteArray(3200, '\0'));  // nobody listens there
        QVERIFY(r.seen.empty());                           // publishing only starts tasks
        run_until_complete(settle());
        QCOMPARE(r.seen, (std::vector<std::string>{"one", "two", "STOP"}));
        QCOMPARE(bus.running_tasks(), std::size_t(0));  // finished deliveries untrack themselves
        QVERIFY(log.has_message("Subscribing on_value to topic 'transcripts'"));
        QVERIFY(log.text().find("audio_chunks") == std::string::npos);  // silent no-op
    }

    void same_handler_subscribed_twice_runs_once() {
        AsyncEventBus bus;
        Recorder a, b;
        bus.subscribe(ACTIVATION_TOPIC, bind_handler(&a, &Recorder::on_value, "on_value"));
        // Repeats the object and method of the line above, so it must add nothing. All three
        // subscriptions share the name "on_value", yet b still gets its own delivery, so the name
        // alone does not identify a handler.
        bus.subscribe(ACTIVATION_TOPIC, bind_handler(&a, &Recorder::on_value, "on_value"));
        bus.subscribe(ACTIVATION_TOPIC, bind_handler(&b, &Recorder::on_value, "on_value"));
        bus.publish(ACTIVATION_TOPIC, true);
        run_until_complete(settle());
        QCOMPARE(a.seen, std::vector<std::string>{"true"});
        QCOMPARE(b.seen, std::vector<std::string>{"true"});  // another object is another handler
    }

    void throwing_handler_affects_nobody_else() {
        LogCapture log;
        AsyncEventBus bus;
        Recorder r;
        // The unreachable co_return makes this lambda a coroutine, so the exception ends up in its
        // task instead of leaving the call directly.
        auto thrower = [](Value) -> Task<void> {
            throw std::runtime_error("handler bug");
            co_return;
        };
        bus.subscribe(TRANSCRIPT_TOPIC, Handler{"thrower", nullptr, thrower});
        bus.subscribe(TRANSCRIPT_TOPIC, bind_handler(&r, &Recorder::on_value, "on_value"));
        bus.publish(TRANSCRIPT_TOPIC, std::string("x"));
        bus.publish(TRANSCRIPT_TOPIC, std::string("y"));
        run_until_complete(settle());
        // Receiving "y" as well as "x" shows that the first failure did not stop later deliveries
        // on the topic.
        QCOMPARE(r.seen, (std::vector<std::string>{"x", "y"}));
        QVERIFY(log.text().find("handler bug") == std::string::npos);  // the bus does not report it
    }

    void shutdown_cancels_waiting_handlers_and_waits_for_them() {
        LogCapture log;
        AsyncEventBus bus;
        std::vector<std::string> events;
        // Reacts to its cancellation with one more wait, so shutdown must really wait for it.
        auto slow = [&events](Value) -> Task<void> {
            try {
                co_await sleep(std::chrono::hours(1));
            } catch (const CancelledError&) {
                events.push_back("cancelled");
            }
            // The cancellation was swallowed above, so this is an ordinary wait. "cleaned up"
            // appears only if shutdown lets the task run on to its end.
            co_await sleep(30ms);
            events.push_back("cleaned up");
        };
        bus.subscribe(AUDIO_TOPIC, Handler{"slow", nullptr, slow});
        bus.publish(AUDIO_TOPIC, QByteArray("a"));
        // The closure is a named local because a coroutine lambda reaches its captures through the
        // closure object; a temporary would be gone before the task resumed.
        auto managed = [&events]() -> Task<void> {
            try {
                co_await sleep(std::chrono::hours(1));
            } catch (const CancelledError&) {
                events.push_back("managed cancelled");
                throw;
            }
        };
        bus.run_managed_task(managed(), "Watcher");
        run_until_complete(settle());
        QCOMPARE(bus.running_tasks(), std::size_t(2));

        // Both calls are made before the loop runs again. Driving the second to its end leaves the
        // first still waiting for the 30 ms cleanup in slow.
        auto first = bus.shutdown();
        auto second = bus.shutdown();
        run_until_complete(second);
        QVERIFY(!first.done());  // the second call returned without waiting
        run_until_complete(first);
        // The entries are "cancelled", "managed cancelled" and "cleaned up". Only the last
        // position is fixed here.
        QCOMPARE(events.back(), std::string("cleaned up"));
        QCOMPARE(events.size(), std::size_t(3));
        QCOMPARE(bus.running_tasks(), std::size_t(0));

        for (const char* m : {"Starting managed task: Watcher", "Initiating shutdown...",
                              "Cancelling task: Watcher", "Cancelling task: slow('audio_chunks')",
                              "Waiting for 2 cancelled tasks to finish...",
                              "Shutdown already in progress.", "Event bus shutdown complete."}) {
            QVERIFY2(log.has_message(m), m);
        }
        // Named in the order they were started.
        const auto text = log.text();
        // The loop above must come first: find returns npos for a missing text, and a missing
        // Watcher line would then pass this comparison.
        QVERIFY(text.find("Cancelling task: slow('audio_chunks')") <
                text.find("Cancelling task: Watcher"));
    }

    // A bus dropped without a shutdown still ends its tasks before its destructor returns, so
    // none of them can resume later into a subscriber that went away with it.
    void dropped_bus_finishes_its_tasks_on_the_spot() {
        auto bus = std::make_unique<AsyncEventBus>();
        std::vector<std::string> events;
        auto waiting = [&events](Value) -> Task<void> {
            try {
                co_await sleep(std::chrono::hours(1));
            } catch (const CancelledError&) {
                events.push_back("delivery cancelled");
                throw;
            }
        };
        bus->subscribe(AUDIO_TOPIC, Handler{"waiting", nullptr, waiting});
        bus->publish(AUDIO_TOPIC, QByteArray("a"));
        auto managed = [&events]() -> Task<void> {
            try {
                co_await sleep(std::chrono::hours(1));
            } catch (const CancelledError&) {
                events.push_back("managed cancelled");
                // Rethrowing ends the task as cancelled, which watcher.cancelled() below depends
                // on; swallowing the exception would end it normally.
                throw;
            }
        };
        const auto watcher = bus->run_managed_task(managed(), "Watcher");
        run_until_complete(settle());
        QCOMPARE(bus->running_tasks(), std::size_t(2));

        // The loop is not run between this line and the checks, so both cancellations must happen
        // inside the destructor. The watcher handle stays usable after the bus is gone.
        bus.reset();
        QCOMPARE(events, (std::vector<std::string>{"delivery cancelled", "managed cancelled"}));
        QVERIFY(watcher.done() && watcher.cancelled());
    }

    void nothing_is_delivered_after_shutdown() {
        LogCapture log;
        AsyncEventBus bus;
        Recorder early, late;
        bus.subscribe(TRANSCRIPT_TOPIC, bind_handler(&early, &Recorder::on_value, "on_value"));
        run_until_complete(bus.shutdown());
        QVERIFY(log.has_message("No running tasks to cancel."));
        // Subscribing after shutdown must be harmless: early covers a handler from before it, late
        // one from after it.
        bus.subscribe(TRANSCRIPT_TOPIC, bind_handler(&late, &Recorder::on_value, "on_value"));
        bus.publish(TRANSCRIPT_TOPIC, std::string("ignored"));
        // Gives a wrongly started delivery time to show up; without this wait the empty checks
        // would prove nothing.
        run_until_complete(settle());
        QVERIFY(early.seen.empty());
        QVERIFY(late.seen.empty());
        QVERIFY(log.has_message("Shutdown signaled, ignoring publish to topic 'transcripts'"));
        QVERIFY(bus.is_shut_down());
    }
};

// Creates a QCoreApplication without a GUI. The include after it is needed because moc output for
// a Q_OBJECT class defined in a .cpp file has to be compiled in that same file.
QTEST_GUILESS_MAIN(EventBusTest)
#include "test_event_bus.moc"
