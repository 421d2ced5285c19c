#include "async/blocking.h"

namespace velmora::async {

QThreadPool& blocking_pool() {
    // Never destroyed: a worker still blocked at exit must not hold up the process's end.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();
        p->setMaxThreadCount(32);
        return p;
    }();
    return *pool;
}

}  // namespace velmora::async
