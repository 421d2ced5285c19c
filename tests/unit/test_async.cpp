/*
 * Checks a coroutine library whose tasks run on the Qt event loop: start order, how errors and
 * cancellation travel through awaits, timeouts, blocking work on another thread, signals, events,
 * queues and scopes that own tasks. A typical test builds lambda coroutines that write into locals
 * captured by reference, drives them with run_until_complete, then compares what they recorded.
 * Creating a task does not run it, so a test can set up or cancel a task before the loop gets
 * control. Lambda coroutines reach their captures through the closure object, so a closure has to
 * outlive the tasks made from it. Tests that count Tracked instances set the shared counter to
 * zero first.
 */
#include <QtTest>
#include <atomic>
#include <thread>

#include "async/async.h"
#include "async/scope.h"

using namespace velmora::async;
using namespace std::chrono_literals;

namespace {

// Counts live instances, so a test can see that a cancelled frame's locals were destroyed.
struct Tracked {
    // Shared by the whole process, so a test that failed with frames still alive would spoil the
    // next count unless that test resets it.
    static inline int live = 0;
    Tracked() { ++live; }
    Tracked(const Tracked&) = delete;
    ~Tracked() { --live; }
};

// Has a signal with two arguments of different types, so a wait has to hand over a pair of values.
// Q_OBJECT in a .cpp file is why the generated test_async.moc is included at the end.
class Emitter : public QObject {
    Q_OBJECT
  signals:
    void fired(int value, QString text);
};

// 3,600,000 ms: far longer than a test runs, so a wait of this length has to be ended by something
// else, and a lost cancel shows up as a hang rather than a pass.
constexpr Millis kForever = std::chrono::hours(1);

// Records how a task ended.
struct Outcome {
    bool started = false;
    // Set after the wait and also in the handler for ordinary errors, so one flag reveals both
    // ways in which a cancel could be missed.
    bool reached_end = false;
    bool saw_cancel = false;
};

// The parameters are taken by value and so live in the coroutine frame, which matters because the
// body runs after the caller's expression has ended. A delay of 0ms still goes through sleep.
Task<int> value_after(Millis delay, int value) {
    co_await sleep(delay);
    co_return value;
}

// `message` is by value on purpose: callers pass literals, and a reference to the temporary string
// would dangle by the time the sleep ends.
Task<void> throw_after(Millis delay, std::string message) {
    co_await sleep(delay);
    throw std::runtime_error(message);
}

}  // namespace

// Each private slot is one test. A slot ending in _data supplies the rows for the test of the same
// name, which then runs once per row.
class AsyncTest : public QObject {
    Q_OBJECT

  private slots:
    void tasks_start_in_creation_order() {
        std::vector<int> order;
        // Declared before `tasks`, so the closure holding the reference to `order` is still there
        // when the bodies run.
        auto make = [&order](int i) -> Task<void> {
            order.push_back(i);
            co_return;
        };
        std::vector<Task<void>> tasks;
        for (int i = 0; i < 20; ++i) tasks.push_back(make(i));
        QVERIFY(order.empty());  // nothing runs before the loop does
        run_until_complete(gather(std::move(tasks)));
        std::vector<int> expected(20);
        // Fills 0, 1, ... 19, the order in which the tasks were made.
        std::iota(expected.begin(), expected.end(), 0);
        QCOMPARE(order, expected);
    }

    void exception_crosses_await() {
        auto outer = []() -> Task<std::string> {
            try {
                co_await throw_after(1ms, "inner failure");
            } catch (const std::runtime_error& e) {
                // A coroutine may co_return from a handler but may not co_await in one, which is
                // why tests that wait again after a catch do so below the handler.
                co_return std::string("caught: ") + e.what();
            }
            co_return "not thrown";
        };
        QCOMPARE(run_until_complete(outer()), std::string("caught: inner failure"));

        // Uncaught, the error ends the awaiting task too and reaches whoever awaits that.
        auto passthrough = []() -> Task<int> {
            co_await throw_after(0ms, "passes through");
            co_return 1;
        };
        // Kept in a variable so that its final state can be asked for after the exception has been
        // rethrown.
        auto t = passthrough();
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, run_until_complete(t));
        QVERIFY(t.done());
        // A task ended by an ordinary error counts as done but not as cancelled.
        QVERIFY(!t.cancelled());
    }

    // Every kind of wait ends with CancelledError when its task is cancelled, and whatever it
    // waited on cannot resume the task afterwards.
    void cancel_ends_each_kind_of_wait_data() {
        // One row for each branch of `waiter` in the test below; a name without a branch there
        // would skip every wait and fail on the missing CancelledError.
        QTest::addColumn<QString>("kind");
        for (const char* k : {"sleep", "event", "queue", "child_task", "run_blocking", "signal",
                              "wait_for", "gather", "wait_all", "std_exception_handler"}) {
            QTest::newRow(k) << QString(k);
        }
    }
    void cancel_ends_each_kind_of_wait() {
        QFETCH(QString, kind);
        Event event;
        Queue<int> queue;
        Emitter emitter;
        // Shared with the worker thread's lambda, which holds its own copy, so the flag stays
        // valid for the thread even if the test returns early.
        auto release = std::make_shared<std::atomic<bool>>(false);
        Outcome out;
        Tracked::live = 0;

        const std::string k = kind.toStdString();
        auto waiter = [&]() -> Task<void> {
            out.started = true;
            // Lives in the coroutine frame, so the counter shows when the frame's locals are
            // destroyed.
            Tracked local;
            try {
                if (k == "sleep") {
                    co_await sleep(kForever);
                } else if (k == "event") {
                    co_await event.wait();
                } else if (k == "queue") {
                    co_await queue.get();
                } else if (k == "child_task") {
                    co_await value_after(kForever, 1);
                } else if (k == "run_blocking") {
                    // The worker cannot be interrupted and spins until `release` is set, which
                    // happens after the task has been checked. The task must therefore end while
                    // its thread is still busy.
                    co_await run_blocking([release] {
                        while (!release->load()) std::this_thread::sleep_for(1ms);
                        return 5;
                    });
                } else if (k == "signal") {
                    co_await wait_signal(&emitter, &Emitter::fired, kForever);
                } else if (k == "wait_for") {
                    co_await wait_for(value_after(kForever, 2), kForever);
                } else if (k == "gather") {
                    std::vector<Task<int>> ts;
                    ts.push_back(value_after(kForever, 1));
                    // Finishes long before the cancel at 20ms, so gather is cancelled with one
                    // child done and the other still waiting.
                    ts.push_back(value_after(0ms, 2));
                    co_await gather(std::move(ts));
                } else if (k == "wait_all") {
                    std::vector<TaskRef> refs{value_after(kForever, 1).ref()};
                    co_await wait_all(std::move(refs));
                } else if (k == "std_exception_handler") {
                    // A handler for ordinary errors must let the cancel through.
                    try {
                        co_await sleep(kForever);
                    } catch (const std::exception&) {
                        // Reached if CancelledError could be caught as std::exception; the check
                        // of reached_end would then fail for this row.
                        out.reached_end = true;
                    }
                }
            } catch (const CancelledError&) {
                out.saw_cancel = true;
                // Rethrowing is what makes the task end as cancelled. Swallowing the error here
                // would let the body run on and set reached_end.
                throw;
            }
            out.reached_end = true;
        };

        auto task = waiter();
        // Starts at -1, so a canceller that never ran cannot be mistaken for a count of zero.
        int live_while_waiting = -1;
        auto canceller = [&]() -> Task<void> {
            // Gives the waiter time to start and suspend, so that the cancel hits a real wait and
            // not a task that has yet to begin.
            co_await sleep(20ms);
            live_while_waiting = Tracked::live;
            task.cancel();
        };
        auto c = canceller();
        QVERIFY_THROWS_EXCEPTION(CancelledError, run_until_complete(task));
        // The waiter may finish before the canceller has returned from cancel(), so the canceller
        // is run to its end before its locals are checked.
        run_until_complete(c);

        QCOMPARE(live_while_waiting, 1);
        QVERIFY(out.started);
        QVERIFY(out.saw_cancel);
        QVERIFY(!out.reached_end);
        QVERIFY(task.cancelled());
        QCOMPARE(Tracked::live, 0);  // the frame's locals are gone

        // What the task waited on now completes; nothing may resume the finished task.
        event.set();
        queue.put(7);
        emit emitter.fired(1, "late");
        release->store(true);
        // The loop needs to turn for queued deliveries, such as the worker's result, to arrive;
        // without this pause a wrong late resume would go unseen.
        auto settle = []() -> Task<void> { co_await sleep(50ms); };
        run_until_complete(settle());
        QCOMPARE(queue.size(), std::size_t(1));  // the item was not taken by the dead getter
        QCOMPARE(Tracked::live, 0);
    }

    void cancel_before_first_step_skips_body() {
        bool ran = false;
        Tracked::live = 0;
        auto body = [&ran]() -> Task<int> {
            Tracked local;
            ran = true;
            co_return 1;
        };
        auto t = body();
        // The loop has not run yet, so the task has not taken its first step; cancel() still
        // accepts the request and returns true.
        QVERIFY(t.cancel());
        QVERIFY_THROWS_EXCEPTION(CancelledError, run_until_complete(t));
        QVERIFY(!ran);
        QVERIFY(t.cancelled());
        QCOMPARE(Tracked::live, 0);
        QVERIFY(!t.cancel());  // a finished task cannot be cancelled again
    }

    void cancel_while_running_hits_next_wait_once() {
        std::vector<std::string> log;
        // Declared empty so that the body can capture it, then assigned below. This works because
        // the body does not start until the loop runs, by which time `self` holds the task.
        Task<void> self;
        auto body = [&]() -> Task<void> {
            self.cancel();  // not waiting yet: the next wait ends at once
            try {
                co_await sleep(kForever);
            } catch (const CancelledError&) {
                // Not rethrown, so the cancel is absorbed and the task goes on to a normal end,
                // which the final cancelled() check confirms.
                log.push_back("cancelled");
            }
            co_await sleep(1ms);  // a cancel is delivered once; this wait is ordinary
            log.push_back("after");
        };
        self = body();
        run_until_complete(self);
        QCOMPARE(log, (std::vector<std::string>{"cancelled", "after"}));
        QVERIFY(!self.cancelled());
    }

    void cancelling_a_waiter_cancels_its_child_first() {
        std::vector<std::string> log;
        auto child = [&]() -> Task<void> {
            try {
                co_await sleep(kForever);
            } catch (const CancelledError&) {
                log.push_back("child cancelled");
                // Passes the cancel on through the parent's co_await, which is how the parent
                // comes to log second.
                throw;
            }
        };
        auto parent = [&]() -> Task<void> {
            try {
                co_await child();
            } catch (const CancelledError&) {
                log.push_back("parent cancelled");
                throw;
            }
        };
        auto p = parent();
        auto cancel_later = [&]() -> Task<void> {
            co_await sleep(10ms);
            p.cancel();
        };
        auto c = cancel_later();
        QVERIFY_THROWS_EXCEPTION(CancelledError, run_until_complete(p));
        run_until_complete(c);
        // The order matters: a parent that unwound first could destroy locals its child still
        // uses.
        QCOMPARE(log, (std::vector<std::string>{"child cancelled", "parent cancelled"}));
    }

    void wait_for_returns_value_in_time() {
        auto t = []() -> Task<int> { co_return co_await wait_for(value_after(1ms, 42), 10s); };
        QCOMPARE(run_until_complete(t()), 42);
    }

    void wait_for_timeout_cancels_inner_task() {
        bool inner_cancelled = false;
        bool inner_finished_before_timeout_error = false;
        auto inner = [&]() -> Task<int> {
            try {
                co_await sleep(kForever);
            } catch (const CancelledError&) {
                inner_cancelled = true;
                throw;
            }
            co_return 0;
        };
        auto outer = [&]() -> Task<std::string> {
            // Held by name so that the handler below can look at the inner task's state after
            // wait_for has given up on it.
            auto in = inner();
            try {
                co_await wait_for(in, 30ms);
            } catch (const TimeoutError&) {
                // Read at the moment the timeout arrives, not after the run, so it proves that
                // wait_for lets the inner task finish unwinding before it reports.
                inner_finished_before_timeout_error = in.done() && in.cancelled();
                co_return "timeout";
            }
            co_return "value";
        };
        QCOMPARE(run_until_complete(outer()), std::string("timeout"));
        QVERIFY(inner_cancelled);
        QVERIFY(inner_finished_before_timeout_error);
    }

    void run_blocking_result_and_error() {
        auto main_thread = std::this_thread::get_id();
        auto t = [main_thread]() -> Task<std::string> {
            // The worker returns its own thread id, which shows where the function ran; the id
            // taken after the await shows where the coroutine resumed.
            auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
            if (worker == main_thread) co_return "ran on the loop thread";
            if (std::this_thread::get_id() != main_thread) co_return "resumed off the loop";
            try {
                // The explicit `-> int` is needed to test a function with a result, since a lambda
                // that just throws would be deduced as returning void.
                co_await run_blocking([]() -> int { throw std::invalid_argument("bad input"); });
            } catch (const std::invalid_argument& e) {
                co_return std::string("ok: ") + e.what();
            }
            co_return "no error";
        };
        QCOMPARE(run_until_complete(t()), std::string("ok: bad input"));
        // Covers a function that returns nothing, where there is no value to carry back to the
        // loop.
        auto v = []() -> Task<void> { co_await run_blocking([] {}); };
        run_until_complete(v());
    }

    void gather_results_in_order_and_first_error() {
        auto ok = []() -> Task<std::vector<int>> {
            std::vector<Task<int>> ts;
            // The delays make the tasks finish as 2, 3, 1, so getting {1, 2, 3} shows that results
            // follow the position in the vector and not the time of completion.
            ts.push_back(value_after(30ms, 1));
            ts.push_back(value_after(0ms, 2));
            ts.push_back(value_after(10ms, 3));
            co_return co_await gather(std::move(ts));
        };
        QCOMPARE(run_until_complete(ok()), (std::vector<int>{1, 2, 3}));

        bool slow_finished = false;
        auto slow = [&]() -> Task<void> {
            co_await sleep(30ms);
            slow_finished = true;
        };
        auto failing = [&]() -> Task<void> {
            std::vector<Task<void>> ts;
            ts.push_back(slow());
            // Fails at 0ms, before "second" at 10ms and before `slow` ends at 30ms, so gather has
            // to keep this error while it waits for the rest.
            ts.push_back(throw_after(0ms, "first"));
            ts.push_back(throw_after(10ms, "second"));
            co_await gather(std::move(ts));
        };
        try {
            run_until_complete(failing());
            QFAIL("gather did not rethrow");
        } catch (const std::runtime_error& e) {
            QCOMPARE(std::string(e.what()), std::string("first"));
        }
        QVERIFY(slow_finished);  // gather waits for everything before it rethrows
    }

    void wait_all_collects_without_raising() {
        auto t = []() -> Task<int> {
            auto a = throw_after(0ms, "x");
            auto b = value_after(5ms, 1);
            // TaskRef puts tasks with different result types, here void and int, into one vector.
            std::vector<TaskRef> refs{a.ref(), b.ref()};
            co_await wait_all(std::move(refs));
            // Gives 1 for the kept error plus 10 for the finished task, so 11 means both held,
            // while a result of 1 or 10 tells which one did not.
            co_return (a.error() ? 1 : 0) + (b.done() ? 10 : 0);
        };
        QCOMPARE(run_until_complete(t()), 11);
    }

    void signal_delivers_arguments_and_times_out() {
        Emitter e;
        auto receive = [&e]() -> Task<QString> {
            // The signal's arguments come back as a tuple-like value, in the order the signal
            // declares them.
            auto [n, s] = co_await wait_signal(&e, &Emitter::fired, 10s);
            co_return QString("%1 %2").arg(n).arg(s);
        };
        auto t = receive();
        // Emitted from another thread: delivered to the task on the loop thread.
        std::thread th([&e] {
            // The wait connects to the signal once the loop runs `receive`, and an emission before
            // that would be lost, so the thread holds back for 20ms.
            std::this_thread::sleep_for(20ms);
            emit e.fired(3, "three");
        });
        QCOMPARE(run_until_complete(t), QString("3 three"));
        th.join();

        auto receive_late = [&e]() -> Task<void> {
            // The emitting thread has been joined by now, so nothing fires the signal and the
            // timeout is the one way out.
            co_await wait_signal(&e, &Emitter::fired, 20ms);
        };
        auto late = receive_late();
        QVERIFY_THROWS_EXCEPTION(TimeoutError, run_until_complete(late));

        auto gone = []() -> Task<bool> {
            auto* dying = new Emitter();
            // Destroys the sender about 5ms into the wait. The waiting task must then get an error
            // instead of sitting out its 10 seconds for a signal that can no longer come.
            QTimer::singleShot(5, dying, [dying] { delete dying; });
            try {
                co_await wait_signal(dying, &Emitter::fired, 10s);
            } catch (const std::runtime_error&) {
                co_return true;
            }
            co_return false;
        };
        QVERIFY(run_until_complete(gone()));
    }

    // Both consumers wait on the event and, once it is set, queue up for items as a, then b. The
    // three puts give 1 to a and 2 to b, and leave 3 in the queue.
    void event_and_queue_order() {
        Event ready;
        Queue<int> q;
        std::vector<std::string> log;
        auto consumer = [&](std::string name) -> Task<void> {
            co_await ready.wait();
            int v = co_await q.get();
            log.push_back(name + "=" + std::to_string(v));
        };
        auto a = consumer("a");
        auto b = consumer("b");
        auto produce = [&]() -> Task<void> {
            co_await sleep(5ms);
            ready.set();
            // Lets both consumers get past the event and wait in get(), so that the puts meet
            // getters that are already waiting.
            co_await sleep(5ms);
            q.put(1);
            q.put(2);
            q.put(3);
        };
        auto producer = produce();
        // The tasks are copied into the vector; the copies refer to the same running tasks, so
        // awaiting them completes the originals.
        run_until_complete(gather(std::vector<Task<void>>{a, b, producer}));
        QCOMPARE(log, (std::vector<std::string>{"a=1", "b=2"}));
        QCOMPARE(q.get_nowait(), std::optional<int>(3));
        QVERIFY(ready.is_set());
        auto wait_ready = [&]() -> Task<void> { co_await ready.wait(); };
        run_until_complete(wait_ready());  // a set event does not suspend
    }
    // A scope owns what it starts: close() cancels and awaits every task, a task started on a
    // closed scope never runs, and finished tasks leave the scope on their own.
    void scope_close_cancels_and_awaits_its_tasks() {
        TaskScope scope;
        Tracked::live = 0;
        std::vector<std::string> log;
        auto waiter = [&log](std::string name) -> Task<void> {
            Tracked local;
            try {
                co_await sleep(kForever);
            } catch (const CancelledError&) {
                log.push_back(name + " cancelled");
                throw;
            }
        };
        // start() returns the task as well as keeping it in the scope, so a test can still await
        // it and read its result.
        auto quick = scope.start("quick", value_after(0ms, 3));
        auto a = scope.start("a", waiter("a"));
        auto b = scope.start("b", waiter("b"));
        QCOMPARE(run_until_complete(quick), 3);
        QCOMPARE(scope.size(), std::size_t(2));  // the finished task left the scope

        run_until_complete(scope.close());
        QVERIFY(a.cancelled() && b.cancelled());
        QCOMPARE(Tracked::live, 0);
        // Sorted because the order in which close() ends its tasks is not what this test checks.
        std::sort(log.begin(), log.end());
        QCOMPARE(log, (std::vector<std::string>{"a cancelled", "b cancelled"}));
        QVERIFY(scope.empty());

        bool ran = false;
        auto late = [&ran]() -> Task<void> {
            ran = true;
            co_return;
        };
        // A closed scope still hands back a task, so a caller can await it as usual and learn of
        // the refusal through CancelledError.
        auto t = scope.start(late());
        QVERIFY_THROWS_EXCEPTION(CancelledError, run_until_complete(t));
        QVERIFY(!ran);
    }

    // running() lists the unfinished tasks in the order they were started (an owner names them
    // in its log when it closes), whatever their addresses and however the others ended.
    void scope_lists_running_tasks_in_start_order() {
        TaskScope scope;
        std::vector<Task<int>> tasks;
        std::vector<std::string> expected;
        auto fails_at_once = []() -> Task<int> {
            // Suspends once before failing, so the error comes out of a task that was already
            // running in the scope.
            co_await sleep(0ms);
            throw std::runtime_error("failed");
        };
        // Of the 12 tasks, 1, 4, 7 and 10 return a value, 2, 5, 8 and 11 throw, and 0, 3, 6 and 9
        // keep waiting. The finished ones lie between the others, so their removal would show any
        // disturbance of the order.
        for (int i = 0; i < 12; ++i) {
            const auto name = "task " + std::to_string(i);
            if (i % 3 == 1) {
                tasks.push_back(scope.start(name, value_after(0ms, i)));
            } else if (i % 3 == 2) {
                tasks.push_back(scope.start(name, fails_at_once()));
            } else {
                tasks.push_back(scope.start(name, value_after(kForever, i)));
                expected.push_back(name);
            }
        }
        auto let_them_run = []() -> Task<void> { co_await sleep(20ms); };
        // This task is not part of the scope, so it does not appear in running(); it turns the
        // loop until the eight short tasks have ended.
        run_until_complete(let_them_run());
        std::vector<std::string> names;
        for (const auto& t : scope.running()) names.push_back(t.name());
        QCOMPARE(names, expected);

        // Must complete normally although four of the scope's tasks ended with an error earlier.
        run_until_complete(scope.close());
        QVERIFY(scope.running().empty());
    }

    // Destroying the owner of a scope finishes its tasks before the destructor returns, even a
    // task that waits again after its first cancellation, so no frame resumes into a dead owner.
    void scope_destructor_finishes_tasks_on_the_spot_data() {
        QTest::addColumn<QString>("kind");
        for (const char* k : {"sleep", "event", "child_task", "run_blocking", "waits_again"}) {
            QTest::newRow(k) << QString(k);
        }
    }
    void scope_destructor_finishes_tasks_on_the_spot() {
        QFETCH(QString, kind);
        const std::string k = kind.toStdString();
        // Stays unset while the task waits on it, and is set after the owner is gone to show that
        // no one is left to wake.
        Event never;
        auto release = std::make_shared<std::atomic<bool>>(false);
        Tracked::live = 0;

        struct Owner {
            std::vector<std::string> log;
            // Members are destroyed in reverse order, so the tasks finish while `log`, which they
            // write to as they unwind, still exists. Moving `scope` above `log` would break that.
            TaskScope scope;  // last member: destroyed first
        };
        auto owner = std::make_unique<Owner>();
        // The owner arrives as a raw pointer, which stays valid because the scope drains its tasks
        // before the owner's other members go.
        auto body = [&k, &never, release](Owner* self) -> Task<void> {
            Tracked local;
            try {
                if (k == "sleep") {
                    co_await sleep(kForever);
                } else if (k == "event") {
                    co_await never.wait();
                } else if (k == "child_task") {
                    co_await value_after(kForever, 1);
                } else if (k == "run_blocking") {
                    co_await run_blocking([release] {
                        while (!release->load()) std::this_thread::sleep_for(1ms);
                    });
                } else if (k == "waits_again") {
                    try {
                        co_await sleep(kForever);
                    } catch (const CancelledError&) {
                        // Absorbs the first cancel without rethrowing, so a scope that cancelled
                        // each task just once would be left with a task that waits for an hour.
                        self->log.push_back("first cancel");
                    }
                    co_await sleep(kForever);  // ended by the drain's second cancel
                }
            } catch (const CancelledError&) {
                self->log.push_back("cancelled");
                throw;
            }
        };
        auto task = owner->scope.start(body(owner.get()));
        auto let_it_wait = []() -> Task<void> { co_await sleep(20ms); };
        run_until_complete(let_it_wait());
        // Exactly one frame is alive and suspended, so the drain below acts on a task in mid-wait.
        QCOMPARE(Tracked::live, 1);

        std::vector<std::string> log_at_end;
        // Called by hand so that the log can be copied before the owner takes it down. The
        // destructor then runs on a scope that is already drained.
        owner->scope.cancel_and_drain();
        log_at_end = owner->log;
        owner.reset();
        QVERIFY(task.done());
        QVERIFY(task.cancelled());
        QCOMPARE(Tracked::live, 0);
        // Looks at the last entry because "waits_again" logs two lines, "first cancel" and then
        // "cancelled", while the other rows log one.
        QCOMPARE(log_at_end.back(), std::string("cancelled"));

        // Lets the worker thread of the "run_blocking" row leave its loop; its late completion
        // must find no frame to resume.
        release->store(true);
        never.set();
        auto settle = []() -> Task<void> { co_await sleep(30ms); };
        run_until_complete(settle());
        QCOMPARE(Tracked::live, 0);
    }

    void scope_destructor_alone_is_enough() {
        Tracked::live = 0;
        bool caught = false;
        auto task = [&]() {
            TaskScope scope;
            auto body = [&caught]() -> Task<void> {
                Tracked local;
                try {
                    co_await sleep(kForever);
                } catch (const CancelledError&) {
                    caught = true;
                    throw;
                }
            };
            auto t = scope.start(body());
            auto let_it_wait = []() -> Task<void> { co_await sleep(10ms); };
            run_until_complete(let_it_wait());
            // The returned handle is set up before the locals are destroyed, so the task's state
            // can still be read after its scope is gone.
            return t;
        }();
        QVERIFY(caught);
        QVERIFY(task.cancelled());
        QCOMPARE(Tracked::live, 0);
    }
};

// Creates a QCoreApplication, which provides the event loop the tasks need without requiring a
// display.
QTEST_GUILESS_MAIN(AsyncTest)
#include "test_async.moc"
