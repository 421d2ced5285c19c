#include <cstdio>
#include <cstdlib>

#include "app/startup.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define VELMORA_LEAK_CHECK 1
#include <sanitizer/lsan_interface.h>
#endif
#endif

int main(int argc, char** argv) {
    const int status = velmora::app::run_application(argc, argv);
    // Everything the application owns is gone by now, but a blocking call left running on a
    // worker at quit (a log upload, a request) is not: a normal exit would run the exit handlers
    // (OpenSSL's cleanup, static destructors) underneath it, and that worker would then read
    // freed memory or crash the ending process. The process ends here without them; every file
    // the program writes is complete on disk already.
    std::fflush(nullptr);
#ifdef VELMORA_LEAK_CHECK
    // The leak check normally runs from an exit handler.
    __lsan_do_leak_check();
#endif
    std::_Exit(status);
}
