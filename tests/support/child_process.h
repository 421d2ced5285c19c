#pragma once

// Runs a part of a test in a child process: for code that may block for ever or read without
// end (the child is killed after a time limit and, outside the sanitizers, its address space is
// capped), and for checks that file permissions hold even when the tests run as the superuser
// (the child can give up the capabilities that override them).

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

// What a child process did: its exit code (-1 when it had not finished within the limit and
// was killed) and how far its peak resident memory grew beyond the parent's at the fork.
struct ChildOutcome {
    int code = -1;
    long grown_kib = 0;
};

struct ChildOptions {
    std::chrono::milliseconds limit{10'000};
    // Makes permission bits bind the child as they bind any user, also for the superuser.
    bool without_permission_override = false;
};

inline long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Drops the capabilities that let a process ignore file permissions (a no-op for a process that
// does not have them). True on success.
inline bool drop_permission_override() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        data[0].effective &= ~(1u << cap);
        data[0].permitted &= ~(1u << cap);
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs `body` in a forked child and returns what it did; the child exits with body's result
// (98 when body throws, 97 when the capabilities could not be dropped).
inline ChildOutcome run_in_child(const std::function<int()>& body, ChildOptions options = {}) {
    std::fflush(nullptr);
    const long start_kib = resident_kib();
    const pid_t pid = ::fork();
    if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // What the process maps already, plus 256 MiB.
        std::ifstream statm("/proc/self/statm");
        rlim_t pages = 0;
        statm >> pages;
        rlimit memory{};
        memory.rlim_cur = memory.rlim_max =
            pages * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
        ::setrlimit(RLIMIT_AS, &memory);
#endif
        int code = 99;
        if (options.without_permission_override && !drop_permission_override()) {
            code = 97;
        } else {
            try {
                code = body();
            } catch (...) {
                code = 98;
            }
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    for (;;) {
        int status = 0;
        rusage usage{};
        if (::wait4(pid, &status, WNOHANG, &usage) == pid) {
            return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                    usage.ru_maxrss - start_kib};
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
