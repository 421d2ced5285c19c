#pragma once

// Driving a task to its end from ordinary code (the entry point, tests).

#include <QEventLoop>

#include "async/task.h"

namespace velmora::async {

// Runs Qt's event loop until `task` has finished and returns its result (or rethrows its error).
template <class T>
T run_until_complete(const Task<T>& task) {
    if (!task.done()) {
        QEventLoop loop;
        task.add_done_callback([&loop] { loop.quit(); });
        loop.exec();
    }
    return task.result();
}

}  // namespace velmora::async
