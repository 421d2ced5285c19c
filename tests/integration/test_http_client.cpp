// The HTTP client's time limit against a real HTTPS server that stalls: the limit applies to
// each wait for data of the answer, so a server that has read the request (body included) and
// then goes silent fails the call within the limit, however the call began; an answer that keeps
// arriving is never cut off. Times are measured with the test's own clock.

#include <QtTest>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "backend/api_request_handler.h"
#include "fakes/fake_backend.h"
#include "net/http.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/test_pki.h"

using namespace velmora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using test::Gate;

// A backend whose stalled handlers are released before the server stops (it joins them).
struct StallingBackend {
    Gate gate;
    FakeBackend server{pki("trusted")};
    ~StallingBackend() { gate.open(); }
};

// How the server misbehaves after it has read the whole request.
enum class Stall {
    Silent,        // never answers
    AfterHeaders,  // sends the status line and headers, then no body
    MidBody,       // sends the headers and part of the body
    Trickle,       // sends the body a byte at a time, each gap shorter than the limit
};

constexpr const char* TRICKLED = "{\"a\":1}";

FakeBackend::Handler stalling(Stall stall, Gate& gate) {
    return [stall, &gate](const FakeBackend::Request&, httplib::Response& res) {
        switch (stall) {
            case Stall::Silent:
                gate.wait();
                res.set_content("{}", "application/json");
                return;
            case Stall::AfterHeaders:
            case Stall::MidBody:
                res.set_content_provider(
                    100, "application/json",
                    [stall, &gate](size_t offset, size_t, httplib::DataSink& sink) {
                        if (offset == 0 && stall == Stall::MidBody) {
                            sink.write("{\"partial\": ", 12);
                            return true;
                        }
                        gate.wait();
                        return false;
                    });
                return;
            case Stall::Trickle:
                res.set_content_provider(std::strlen(TRICKLED), "application/json",
                                         [](size_t offset, size_t, httplib::DataSink& sink) {
                                             std::this_thread::sleep_for(700ms);
                                             sink.write(TRICKLED + offset, 1);
                                             return true;
                                         });
                return;
        }
    };
}

struct Outcome {
    bool failed = false;
    std::string error;
    int curl_code = 0;
    Clock::duration waited{};
    std::string body;
    long status = 0;
};

Outcome timed_call(const net::HttpRequest& request) {
    Outcome out;
    const auto started = Clock::now();
    try {
        auto response = net::http_request(request);
        out.status = response.status;
        out.body = std::move(response.body);
    } catch (const net::HttpError& e) {
        out.failed = true;
        out.error = e.what();
        out.curl_code = e.curl_code();
    }
    out.waited = Clock::now() - started;
    return out;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// What the limit may be overrun by: the client looks at its clock about once a second.
constexpr auto MARGIN = 1500ms;

backend::ApiRequestHandler& fresh_client(const std::string& url) {
    if (backend::ApiRequestHandler::instance_exists())
        backend::ApiRequestHandler::get_instance().reset();
    return backend::ApiRequestHandler::get_instance(url, "rt-1");
}

}  // namespace

class HttpClientTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        qputenv("VELMORA_EXTRA_CA_FILE", QByteArray::fromStdString(pki("trusted-ca.pem")));
    }

    void stalled_answers_fail_within_the_limit_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<int>("body_size");
        QTest::addColumn<int>("stall");
        const std::pair<const char*, Stall> stalls[] = {{"silent", Stall::Silent},
                                                        {"after headers", Stall::AfterHeaders},
                                                        {"mid body", Stall::MidBody}};
        for (const auto& [name, stall] : stalls) {
            QTest::addRow("GET, %s", name) << "GET" << 0 << int(stall);
            QTest::addRow("POST small body, %s", name) << "POST" << 200 << int(stall);
            QTest::addRow("POST 64 KB body, %s", name) << "POST" << 65'536 << int(stall);
        }
    }
    void stalled_answers_fail_within_the_limit() {
        QFETCH(QString, method);
        QFETCH(int, body_size);
        QFETCH(int, stall);
        StallingBackend backend;
        backend.server.on(method.toStdString(), "/stall", stalling(Stall(stall), backend.gate));

        net::HttpRequest request;
        request.method = method.toStdString();
        request.url = backend.server.url() + "/stall";
        request.body = std::string(std::size_t(body_size), 'x');
        request.headers = {{"Content-Type", "application/octet-stream"}};
        request.timeout_seconds = 2;
        const auto out = timed_call(request);

        const auto what = QString("after %1 s: %2 (%3)")
                              .arg(seconds(out.waited))
                              .arg(out.failed ? QString::fromStdString(out.error)
                                              : QString("no failure, status %1").arg(out.status))
                              .arg(out.curl_code);
        qInfo("%s", qPrintable(what));
        QVERIFY2(out.failed, qPrintable(what));
        QVERIFY2(out.waited >= 2s - 50ms, qPrintable(what));
        QVERIFY2(out.waited <= 2s + MARGIN, qPrintable(what));
        QCOMPARE(out.curl_code, 28);  // CURLE_OPERATION_TIMEDOUT, like libcurl's own limits
        QCOMPARE(out.error, std::string("Operation timed out: no data received for 2 seconds"));
        // The server did get the whole request: the wait that timed out was for the answer.
        const auto seen = backend.server.requests("/stall");
        QCOMPARE(seen.size(), std::size_t(1));
        QCOMPARE(seen[0].body.size(), std::size_t(body_size));
    }

    // Requests after the first skip the handshakes the peer allows them to: within its keep-alive
    // they go over the same connection, after it closed one they resume the TLS session. A
    // connection the server dropped while it sat idle is never used for a request.
    void later_requests_reuse_the_connection_or_the_session_data() {
        QTest::addColumn<bool>("close_after_answer");
        QTest::addColumn<int>("keep_alive_s");
        QTest::addColumn<int>("pause_ms");
        QTest::addColumn<bool>("same_connection");
        QTest::newRow("kept alive") << false << 2 << 0 << true;
        QTest::newRow("closed after each answer") << true << 5 << 0 << false;
        QTest::newRow("dropped while idle") << false << 1 << 1500 << false;
    }
    void later_requests_reuse_the_connection_or_the_session() {
        QFETCH(bool, close_after_answer);
        QFETCH(int, keep_alive_s);
        QFETCH(int, pause_ms);
        QFETCH(bool, same_connection);
        FakeBackend server(pki("trusted"), keep_alive_s);
        server.on("POST", "/generate",
                  [close_after_answer](const FakeBackend::Request& r, httplib::Response& res) {
                      if (close_after_answer) res.set_header("Connection", "close");
                      res.set_content(r.body, "application/json");
                  });
        net::HttpRequest request;
        request.method = "POST";
        request.url = server.url() + "/generate";
        for (const char* body : {R"({"n":1})", R"({"n":2})"}) {
            request.body = body;
            const auto out = timed_call(request);
            QVERIFY2(!out.failed, out.error.c_str());
            QCOMPARE(out.body, request.body);
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
        const auto seen = server.requests("/generate");
        QCOMPARE(seen.size(), std::size_t(2));
        QCOMPARE(seen[0].client_port == seen[1].client_port, same_connection);
        // A new connection to a peer seen before resumes the session instead of a full handshake.
        if (!same_connection) QVERIFY(seen[1].tls_resumed);
    }

    // The limit is per wait, not for the whole answer: one that keeps arriving is read in full.
    void answer_that_keeps_arriving_is_not_cut_off_data() {
        QTest::addColumn<QString>("method");
        QTest::newRow("GET") << "GET";
        QTest::newRow("POST") << "POST";
    }
    void answer_that_keeps_arriving_is_not_cut_off() {
        QFETCH(QString, method);
        StallingBackend backend;
        backend.server.on(method.toStdString(), "/trickle", stalling(Stall::Trickle, backend.gate));
        net::HttpRequest request;
        request.method = method.toStdString();
        request.url = backend.server.url() + "/trickle";
        request.body = method == "POST" ? std::string(200, 'x') : std::string();
        request.timeout_seconds = 2;
        const auto out = timed_call(request);
        QVERIFY2(!out.failed, out.error.c_str());
        QCOMPARE(out.body, std::string(TRICKLED));
        QVERIFY(out.waited > 2s);  // longer in all than the limit
    }

    // Through the API client: a stalled POST is still the client's RequestError carrying the
    // time-out text, and the token refresh keeps its own 10 s limit.
    void api_client_post_time_out_is_a_request_error() {
        LogCapture log;
        StallingBackend backend;
        backend.server.on("POST", "/refresh_id_token", 200,
                          R"({"id_token": "idt-1", "expires_in": 3600})");
        backend.server.on("POST", "/settings", stalling(Stall::Silent, backend.gate));
        auto& api = fresh_client(backend.server.url());
        QVERIFY(api.get_id_token());

        backend::RequestOptions options;
        options.json = backend::Json{{"transcription/language", "German (Germany)"}};
        options.timeout_seconds = 2;
        const auto started = Clock::now();
        std::string error;
        try {
            api.make_request("POST", backend.server.url() + "/settings", options);
        } catch (const backend::RequestError& e) {
            error = e.what();
        }
        const auto waited = Clock::now() - started;
        QCOMPARE(error, std::string("Operation timed out: no data received for 2 seconds"));
        QVERIFY2(waited <= 2s + MARGIN, qPrintable(QString::number(seconds(waited))));
        QVERIFY(log.has_message("API request error: " + error));
    }

    void stalled_token_refresh_fails_within_ten_seconds() {
        StallingBackend backend;
        backend.server.on("POST", "/refresh_id_token", stalling(Stall::Silent, backend.gate));
        auto& api = fresh_client(backend.server.url());
        const auto started = Clock::now();
        std::optional<std::string> token;
        std::string error;
        try {
            token = api.get_id_token();
        } catch (const backend::BackendUnreachableError& e) {
            // No answer in time is a server out of reach, and the caller is told so.
            error = e.what();
        }
        const auto waited = Clock::now() - started;
        QVERIFY(!token);
        QVERIFY2(error.find("Operation timed out") != std::string::npos, error.c_str());
        QVERIFY2(waited >= 10s - 50ms, qPrintable(QString::number(seconds(waited))));
        QVERIFY2(waited <= 10s + MARGIN, qPrintable(QString::number(seconds(waited))));
    }
};

QTEST_GUILESS_MAIN(HttpClientTest)
#include "test_http_client.moc"
