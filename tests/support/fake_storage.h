#pragma once

// A stand-in of the storage API the log is uploaded to, over a real socket on 127.0.0.1: it
// records every media upload, so tests count the uploads an error caused where they arrive, and
// it can hold requests at a gate to show how many run at the same time.

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ReceivedUpload {
    std::string target;  // path and query exactly as sent
    std::string bucket;
    std::string upload_type;
    std::string name;  // decoded
    std::string body;
    std::string content_type;
    bool has_authorization = false;
};

class FakeStorage {
  public:
    static constexpr std::chrono::seconds kWaitLimit{20};

    FakeStorage() {
        _server.Post(
            R"(/upload/storage/v1/b/([^/]+)/o)",
            [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        _port = _server.bind_to_any_port("127.0.0.1");
        _thread = std::thread([this] { _server.listen_after_bind(); });
        while (!_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FakeStorage(const FakeStorage&) = delete;
    FakeStorage& operator=(const FakeStorage&) = delete;
    ~FakeStorage() {
        open_gate();
        _server.stop();
        _thread.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }

    void set_status(int status) {
        std::lock_guard lock(_mutex);
        _status = status;
    }
    void close_gate() {
        std::lock_guard lock(_mutex);
        _gate_open = false;
    }
    void open_gate() {
        {
            std::lock_guard lock(_mutex);
            _gate_open = true;
        }
        _changed.notify_all();
    }
    // Waits until `n` requests have arrived and `in_flight` of them are being held.
    bool wait_for(std::size_t n, int in_flight) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, kWaitLimit,
                                 [&] { return _received.size() >= n && _in_flight == in_flight; });
    }
    std::vector<ReceivedUpload> received() {
        std::lock_guard lock(_mutex);
        return _received;
    }
    int max_in_flight() {
        std::lock_guard lock(_mutex);
        return _max_in_flight;
    }

  private:
    void handle(const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(_mutex);
        ReceivedUpload r;
        r.target = req.target;
        r.bucket = req.matches[1];
        r.upload_type = req.get_param_value("uploadType");
        r.name = req.get_param_value("name");
        r.body = req.body;
        r.content_type = req.get_header_value("Content-Type");
        r.has_authorization = req.has_header("Authorization");
        _received.push_back(std::move(r));
        ++_in_flight;
        _max_in_flight = std::max(_max_in_flight, _in_flight);
        _changed.notify_all();
        _changed.wait(lock, [this] { return _gate_open; });
        --_in_flight;
        _changed.notify_all();
        res.status = _status;
        res.set_content(R"({"kind": "storage#object"})", "application/json");
    }

    httplib::Server _server;
    int _port = 0;
    std::thread _thread;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<ReceivedUpload> _received;
    int _in_flight = 0;
    int _max_in_flight = 0;
    bool _gate_open = true;
    int _status = 200;
};
