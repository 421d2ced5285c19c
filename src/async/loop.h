#pragma once

#include <functional>

namespace velmora::async {

// The program's tasks run on Qt's event loop of the thread that owns the QCoreApplication (the
// GUI thread). Work is queued in one FIFO that is drained from a posted Qt event, so tasks start
// and resume in the order they were scheduled, with Qt's own events processed in between.

// Queues `fn` to run on the loop thread. Must be called on the loop thread.
void post(std::function<void()> fn);

// Queues `fn` to run on the loop thread; callable from any thread.
void post_from_any_thread(std::function<void()> fn);

// True when the caller runs on the loop thread.
bool on_loop_thread();

}  // namespace velmora::async
