#pragma once

// Captures what the process writes to a file descriptor (stdout, stderr) while alive.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

class CaptureFd {
  public:
    explicit CaptureFd(int fd) : _fd(fd) {
        std::fflush(nullptr);
        _file = std::tmpfile();
        _saved = ::dup(fd);
        ::dup2(::fileno(_file), fd);
    }
    CaptureFd(const CaptureFd&) = delete;
    CaptureFd& operator=(const CaptureFd&) = delete;
    ~CaptureFd() { restore(); }

    // Stops capturing and returns what was written.
    std::string finish() {
        restore();
        std::string out;
        std::rewind(_file);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, _file)) > 0) out.append(buf, n);
        return out;
    }

  private:
    void restore() {
        if (_saved < 0) return;
        std::fflush(nullptr);
        ::dup2(_saved, _fd);
        ::close(_saved);
        _saved = -1;
    }

    int _fd;
    int _saved = -1;
    std::FILE* _file = nullptr;
};
