// The authenticated API client against a fake backend over HTTPS with a test CA: token refresh
// and its answers, the 401 retry, rotated refresh tokens, one refresh for concurrent callers,
// time limits and certificates; and that no token ever reaches the log or an error text.

#include <QtTest>
#include <atomic>
#include <filesystem>
#include <thread>

#include "backend/api_request_handler.h"
#include "backend/refresh_token_service.h"
#include "config/identifiers.h"
#include "fakes/fake_backend.h"
#include "support/log_capture.h"
#include "support/test_pki.h"

using namespace velmora::backend;
using namespace std::chrono_literals;

namespace {

// A refresh answer handing out numbered ID tokens, so a test can tell which one a call used.
FakeBackend::Handler issuing_tokens(std::atomic<int>& issued, std::string expires_in = "3600",
                                    std::string extra = {}) {
    // The counter is captured by reference so that two handlers made from the same counter keep
    // counting on, while the strings are copied into the handler because it outlives this call.
    return [&issued, expires_in, extra](const FakeBackend::Request&, httplib::Response& res) {
        // Incremented before use, so the first token is idt-1. A test can read the token number as
        // the number of refreshes the endpoint has answered.
        const int n = ++issued;
        // expires_in is pasted in as raw JSON text: 3600 becomes a number, and the same digits
        // with quotes become a string. `extra` has to bring its own leading comma, as in `,
        // "refresh_token": "rt-1"`, because it follows the user_id member directly.
        res.set_content(R"({"id_token": "idt-)" + std::to_string(n) + R"(", "expires_in": )" +
                            expires_in + R"(, "user_id": "user-7")" + extra + "}",
                        "application/json");
    };
}

// Answers 200 when the call carries the expected bearer token, else 401.
FakeBackend::Handler require_bearer(const std::string& token) {
    return [token](const FakeBackend::Request& r, httplib::Response& res) {
        // The comparison is exact, so a call with a token from another refresh gets 401. The
        // client answers that with one more refresh, which then shows up in the request counts.
        if (r.header("Authorization") == "Bearer " + token) {
            res.set_content(R"({"ok": true})", "application/json");
        } else {
            res.status = 401;
        }
    };
}

// `depth` arrays nested around `inner`: JSON text that nests exactly that deep (plus the depth of
// `inner`).
std::string nested(int depth, const std::string& inner = "1") {
    // nested(2) gives [[1]]. The text is put together from two runs of brackets, so even a huge
    // depth needs no recursion on the test's side.
    return std::string(static_cast<std::size_t>(depth), '[') + inner +
           std::string(static_cast<std::size_t>(depth), ']');
}

// Deep enough to overflow the stack of a debug build on the first recursive copy or dump; the
// client must refuse it as malformed long before that.
constexpr int CRASHING_DEPTH = 50'000;

// Gives a test a client without tokens left over from the test before. The singleton ignores the
// arguments of get_instance while it is initialized, so without the reset the new URL and refresh
// token would have no effect. The object itself stays the same; references from earlier calls now
// see the new values.
ApiRequestHandler& fresh_client(const std::string& url, const std::string& refresh_token = "rt-1") {
    if (ApiRequestHandler::instance_exists()) ApiRequestHandler::get_instance().reset();
    return ApiRequestHandler::get_instance(url, refresh_token);
}

}  // namespace

// QtTest runs the slots in the order they are declared, and two of them depend on it: the
// singleton test needs a process without an instance, and the token search at the end has to come
// after everything that could log or throw. The client and the captured log are shared by all
// tests; each test makes its own backend.
class ApiClientTest : public QObject {
    Q_OBJECT

    std::unique_ptr<LogCapture> _log;
    std::vector<std::string> _error_texts;  // every error text a test saw, checked for tokens

    // Runs `fn` and returns the text of the exception it threw, or an empty string when it threw
    // none. The type of the exception is lost here, so a test that needs it catches it inside `fn`
    // and throws it on. Calls wrapped in this helper also feed the search for tokens at the end.
    template <class Fn>
    std::string error_of(Fn&& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            _error_texts.push_back(e.what());
            return e.what();
        }
        return {};
    }

  private slots:
    // QtTest calls this once before the other slots, so the CA file is named before a client
    // exists and the log is captured from the first request on.
    void initTestCase() {
        qputenv("VELMORA_EXTRA_CA_FILE", QByteArray::fromStdString(pki("trusted-ca.pem")));
        _log = std::make_unique<LogCapture>();
    }

    // Runs first: the instance does not exist yet.
    void singleton_creation_and_reset() {
        QVERIFY(!ApiRequestHandler::instance_exists());
        // One argument is not enough: the refresh token has no usable default on the first call.
        QCOMPARE(error_of([] { ApiRequestHandler::get_instance("https://x"); }),
                 std::string("cloud_function_url and initial_refresh_token must be provided on the "
                             "first call to get_instance."));
        // The refused call must not leave a half-built instance behind, or the next get_instance
        // would take the path for an existing one.
        QVERIFY(!ApiRequestHandler::instance_exists());

        FakeBackend backend(pki("trusted"));
        std::atomic<int> issued{0};
        backend.on("POST", "/refresh_id_token", issuing_tokens(issued));
        auto& first = ApiRequestHandler::get_instance(backend.url(), "rt-1");
        QCOMPARE(&ApiRequestHandler::get_instance(), &first);
        // While the client is initialized, arguments are ignored without an error; the URL check
        // below shows that the first one is still in use.
        QCOMPARE(&ApiRequestHandler::get_instance("https://ignored", "ignored"), &first);
        QCOMPARE(first.cloud_function_url(), backend.url());

        // A reset empties the object but does not destroy it. From here on get_instance needs both
        // arguments again, and its error text differs from the one for an instance that was never
        // created.
        first.reset();
        QCOMPARE(error_of([] { ApiRequestHandler::get_instance(); }),
                 std::string("cloud_function_url and initial_refresh_token must be provided to "
                             "initialize the singleton."));
        // Meanwhile a call finds no refresh token.
        QCOMPARE(error_of([&] { first.make_request("GET", backend.url() + "/x"); }),
                 std::string("Failed to refresh authentication token before request."));
        // make_request reports the general failure to its caller; the exact reason goes to the
        // log.
        QVERIFY(_log->has_message("No refresh token available."));

        auto& again = ApiRequestHandler::get_instance(backend.url(), "rt-2");
        // Same address after the new start, so references held across a reset remain usable.
        QCOMPARE(&again, &first);
        // The number matters too: idt-1 means this is the first refresh the backend has answered,
        // so the failed call above sent none that it answered.
        QCOMPARE(again.get_id_token(), std::optional<std::string>("idt-1"));
        // The new start has to replace the refresh token as well; a leftover rt-1 would be seen in
        // this body.
        QVERIFY(backend.requests("/refresh_id_token").back().body.find("\"rt-2\"") !=
                std::string::npos);
    }

    // How the refresh answer decides between a token, the beta restriction and a failure, and
    // how many refreshes two calls need.
    void refresh_answers_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("error");  // of both calls; empty: both succeed
        // One refresh when the first token can be used again, two when it has expired at once or
        // the refresh failed. A failure is not remembered: the second call asks the endpoint
        // again.
        QTest::addColumn<int>("refreshes");  // for two calls
        // An empty entry skips the log check for that row.
        QTest::addColumn<QString>("logged");
        const QString failed = "Failed to refresh authentication token before request.";
        QTest::newRow("expires_in number")
            << 200 << R"({"id_token": "idt-a", "expires_in": 3600})"
            << "" << 1 << "ID token refreshed successfully via endpoint.";
        QTest::newRow("expires_in as text")
            << 200 << R"({"id_token": "idt-a", "expires_in": "3600"})"
            << "" << 1 << "";
        // A token without a stated lifetime still serves the call that fetched it, but is not kept
        // for the next.
        QTest::newRow("expires_in missing: expired at once") << 200 << R"({"id_token": "idt-a"})"
                                                             << "" << 2 << "";
        // Tokens are renewed 60 s before their end, so with a lifetime of 60 s that moment is 60 -
        // 60 = 0 s away and the second call refreshes.
        QTest::newRow("lifetime of 60 s: expired at once")
            << 200 << R"({"id_token": "idt-a", "expires_in": 60})"
            << "" << 2 << "";
        // A 403 is reported apart from other failures, with the backend's own message in the error
        // text instead of the general one.
        QTest::newRow("403 with message") << 403 << R"({"message": "The beta is full."})"
                                          << "BetaProgramRestricted: The beta is full." << 2 << "";
        // JSON without a "message" member falls back to a fixed text; other members such as
        // "detail" are not shown.
        QTest::newRow("403 without message")
            << 403 << R"({"detail": "x"})"
            << "BetaProgramRestricted: Not authorized for Beta Program." << 2 << "";
        QTest::newRow("403 not JSON") << 403 << "Go away"
                                      << "BetaProgramRestricted: Go away" << 2 << "";
        QTest::newRow("500") << 500 << R"({"error": "boom"})" << failed << 2
                             << "Error refreshing ID token: the refresh endpoint answered HTTP 500";
        QTest::newRow("200 not JSON")
            << 200 << "<html>" << failed << 2
            << "Error refreshing ID token: the refresh answer is not JSON";
        QTest::newRow("200 JSON array")
            << 200 << R"(["idt-a"])" << failed << 2
            << "Error refreshing ID token: the refresh answer is not a JSON object";
        QTest::newRow("200 without id_token")
            << 200 << R"({"expires_in": 3600})" << failed << 2
            << "Failed to get id_token from refresh endpoint response.";
        // An empty token counts as a missing one; otherwise the call would go out with a bearer
        // header that holds nothing.
        QTest::newRow("200 empty id_token")
            << 200 << R"({"id_token": "", "expires_in": 3600})" << failed << 2
            << "Failed to get id_token from refresh endpoint response.";
        QTest::newRow("expires_in not a number")
            << 200 << R"({"id_token": "idt-a", "expires_in": "soon"})" << failed << 2 << "";
        // A 403 whose JSON nests too deep is read like one that is not JSON: the raw body.
        const auto deep_message = R"({"message": )" + nested(CRASHING_DEPTH) + "}";
        QTest::newRow("403 message nested too deep")
            << 403 << QString::fromStdString(deep_message)
            << QString::fromStdString("BetaProgramRestricted: " + deep_message) << 2 << "";
        // Here the arrays lie around the object, so the message sits at the bottom of the nesting.
        // The answer is still the raw body.
        const auto deep_body = nested(CRASHING_DEPTH, R"({"message": "x"})");
        QTest::newRow("403 body nested too deep")
            << 403 << QString::fromStdString(deep_body)
            << QString::fromStdString("BetaProgramRestricted: " + deep_body) << 2 << "";
        // 63 arrays inside one object make 64 levels, the deepest that is still read as JSON. The
        // message is not a string, so its JSON text is what appears in the error.
        QTest::newRow("403 message nested to the limit")
            << 403 << QString::fromStdString(R"({"message": )" + nested(63) + "}")
            << QString::fromStdString("BetaProgramRestricted: " + nested(63)) << 2 << "";
        // The id_token and the lifetime are valid on their own, but one member that nests too deep
        // makes the whole answer count as malformed.
        QTest::newRow("200 nested too deep")
            << 200
            << QString::fromStdString(R"({"id_token": "idt-a", "expires_in": 3600, "x": )" +
                                      nested(CRASHING_DEPTH) + "}")
            << failed << 2 << "Error refreshing ID token: the refresh answer is not JSON";
    }
    void refresh_answers() {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, error);
        QFETCH(int, refreshes);
        QFETCH(QString, logged);
        FakeBackend backend(pki("trusted"));
        backend.on("POST", "/refresh_id_token", status, body.toStdString());
        // In the rows that succeed the refresh hands out idt-a, so a 200 here also shows that the
        // token was taken from the answer.
        backend.on("GET", "/data", require_bearer("idt-a"));
        auto& api = fresh_client(backend.url());
        for (int i = 0; i < 2; ++i) {
            // When the refresh fails, make_request throws before the status is compared. A
            // QCOMPARE that fails inside the lambda marks the test as failed but leaves just the
            // lambda, so the lines below still run.
            const auto e = error_of(
                [&] { QCOMPARE(api.make_request("GET", backend.url() + "/data").status, 200L); });
            QCOMPARE(QString::fromStdString(e), error);
        }
        QCOMPARE(backend.count("/refresh_id_token"), refreshes);
        // A failed refresh must keep the data request from going out at all.
        QCOMPARE(backend.count("/data"), error.isEmpty() ? 2 : 0);
        if (!logged.isEmpty())
            QVERIFY2(_log->has_message(logged.toStdString()), qPrintable(logged));
        // The refresh request itself: JSON body, no bearer header.
        const auto refresh = backend.requests("/refresh_id_token").front();
        // Compared as text, so the space after the colon is part of what the client has to send.
        QCOMPARE(refresh.body, std::string(R"({"refresh_token": "rt-1"})"));
        QCOMPARE(refresh.header("Content-Type"), std::string("application/json"));
        QVERIFY(refresh.header("Authorization").empty());
    }

    // "expires_in" decides when the token is renewed: a lifetime a backend may hand out is kept
    // to the second (renewal 60 s before its end); anything else fails the refresh like any other
    // malformed answer, instead of a conversion that is undefined for values that do not fit.
    void expires_in_range_data() {
        QTest::addColumn<QString>("expires_in");  // JSON text of the member
        // For accepted values this is the lifetime after the fraction is cut, which the test below
        // uses to place the clock around the moment of renewal.
        QTest::addColumn<double>("lifetime");     // seconds the token is used for; < 0: refused
        QTest::newRow("one hour") << "3600" << 3600.0;
        QTest::newRow("one hour as text") << R"("3600")" << 3600.0;
        QTest::newRow("fraction cut to whole seconds") << "3600.9" << 3600.0;
        QTest::newRow("exponent form") << "3.6e3" << 3600.0;
        QTest::newRow("zero: renewed before every call") << "0" << 0.0;
        // 3650 days of 86400 s are 315360000 s, the largest lifetime accepted. The row with one
        // second more shows that the limit itself still belongs to the range.
        QTest::newRow("ten years") << "315360000" << 315360000.0;
        QTest::newRow("ten years as text") << R"("315360000")" << 315360000.0;
        QTest::newRow("a second past ten years") << "315360001" << -1.0;
        // One more than the largest signed 64-bit integer. The rows around it sit at the edges of
        // the integer types, where a check made after the conversion would come too late.
        QTest::newRow("2^63") << "9223372036854775808" << -1.0;
        QTest::newRow("2^64 - 1") << "18446744073709551615" << -1.0;
        // This fits a signed 64-bit integer, but as a double it rounds up to 2^63, which no longer
        // does.
        QTest::newRow("int64 max") << "9223372036854775807" << -1.0;
        QTest::newRow("1e19") << "1e19" << -1.0;
        QTest::newRow("1e300") << "1e300" << -1.0;
        QTest::newRow("-1e19") << "-1e19" << -1.0;
        QTest::newRow("-1") << "-1" << -1.0;
        // Cut to whole seconds first, -0.5 would become 0 and be accepted, so the sign has to be
        // judged on the uncut value.
        QTest::newRow("-0.5") << "-0.5" << -1.0;
        // Text is held to the same range as a number.
        QTest::newRow("-1 as text") << R"("-1")" << -1.0;
        QTest::newRow("2^63 as text") << R"("9223372036854775808")" << -1.0;
    }
    void expires_in_range() {
        QFETCH(QString, expires_in);
        QFETCH(double, lifetime);
        FakeBackend backend(pki("trusted"));
        std::atomic<int> issued{0};
        backend.on("POST", "/refresh_id_token", issuing_tokens(issued, expires_in.toStdString()));
        backend.on("GET", "/data", 200, "{}");
        auto& api = fresh_client(backend.url());
        // A fixed start. The clock stands still between calls unless the test moves it, so a slow
        // machine cannot change how many refreshes happen.
        constexpr double START = 1.7e9;
        // The client keeps the clock function beyond this scope. Shared ownership keeps the value
        // alive for as long as that function exists.
        auto now = std::make_shared<std::atomic<double>>(START);
        api.set_clock_for_testing([now] { return now->load(); });
        // The next test gets the real clock back however this one ends.
        struct RealClockAgain {
            ApiRequestHandler& api;
            // Done in a destructor because a failing QCOMPARE returns from the test at once and
            // would skip code placed at its end.
            ~RealClockAgain() {
                api.set_clock_for_testing([] {
                    return std::chrono::duration<double>(
                               std::chrono::system_clock::now().time_since_epoch())
                        .count();
                });
            }
        } real_clock_again{api};
        const auto call = [&] {
            return error_of([&] { api.make_request("GET", backend.url() + "/data"); });
        };

        // Both calls fail and both ask the endpoint: a refused lifetime leaves no token behind
        // that the second call could use.
        if (lifetime < 0) {
            QCOMPARE(call(), std::string("Failed to refresh authentication token before request."));
            QCOMPARE(call(), std::string("Failed to refresh authentication token before request."));
            QCOMPARE(backend.count("/refresh_id_token"), 2);
            QCOMPARE(backend.count("/data"), 0);
            QVERIFY(_log->has_message(
                "Error refreshing ID token: \"expires_in\" is not a lifetime between 0 and "
                "315360000 seconds"));
            // Where make_request throws, get_id_token reports the same failed refresh by returning
            // no value.
            QCOMPARE(api.get_id_token(), std::optional<std::string>());
        } else {
            QCOMPARE(call(), std::string());
            QCOMPARE(call(), std::string());
            // With a lifetime of 0 the second call already needs a new token, although the clock
            // has not moved.
            QCOMPARE(backend.count("/refresh_id_token"), lifetime > 60 ? 1 : 2);
            if (lifetime > 60) {
                *now = START + lifetime - 61;
                // For 3600 s the clock now stands at START + 3539, 61 s before the end, and the
                // old token is still used.
                QCOMPARE(call(), std::string());
                QCOMPARE(backend.count("/refresh_id_token"), 1);
                *now = START + lifetime - 60;
                // One second later exactly 60 s are left, and that already counts as due: the
                // renewal moment belongs to the expired side.
                QCOMPARE(call(), std::string());
                QCOMPARE(backend.count("/refresh_id_token"), 2);
            }
            // Two calls at the start plus one on either side of the renewal moment make four; a
            // lifetime of 0 skips the last two.
            QCOMPARE(backend.count("/data"), lifetime > 60 ? 4 : 2);
        }
    }

    // Each refresh sets the global user ID anew, and an answer that names no user clears it.
    // Keeping the old value would tie the new token to the account of the one before.
    void user_id_follows_every_refresh() {
        FakeBackend backend(pki("trusted"));
        backend.on("POST", "/refresh_id_token", 200,
                   R"({"id_token": "idt-a", "expires_in": 3600, "user_id": "user-42"})");
        auto& api = fresh_client(backend.url());
        QVERIFY(api.get_id_token());
        QCOMPARE(velmora::config::get_global_user_id(), std::optional<std::string>("user-42"));
        // Registering the route again replaces its earlier answer; several tests use this to
        // change the backend halfway.
        backend.on("POST", "/refresh_id_token", 200,
                   R"({"id_token": "idt-b", "expires_in": 3600})");
        // Without the reset idt-a would still be valid for an hour, get_id_token would return it
        // without a refresh, and the second answer would not be asked for.
        api.reset();
        ApiRequestHandler::get_instance(backend.url(), "rt-1");
        QVERIFY(api.get_id_token());
        QCOMPARE(velmora::config::get_global_user_id(), std::optional<std::string>());
    }

    // A call bound to one account leaves the computer only with that account's tokens: settings
    // kept for one user must never land in another's. `users` are the accounts the refreshes
    // name in turn ("-": none); a 401 first makes the client refresh again before resending.
    void call_for_one_account_data() {
        QTest::addColumn<QStringList>("users");
        QTest::addColumn<bool>("unauthorized_first");
        // Requests that reach the settings route. This tells a call held back before sending from
        // one that was sent and failed.
        QTest::addColumn<int>("posts");
        QTest::addColumn<bool>("refused");
        QTest::newRow("its own account") << QStringList{"user-a"} << false << 1 << false;
        QTest::newRow("another account signed in") << QStringList{"user-b"} << false << 0 << true;
        // An answer that names no account is refused like one that names the wrong account: not
        // knowing is no permission to send.
        QTest::newRow("account not named") << QStringList{"-"} << false << 0 << true;
        QTest::newRow("own account again after a 401")
            << QStringList{"user-a", "user-a"} << true << 2 << false;
        // The first request goes out with user-a's token and gets 401. The refresh that follows
        // names user-b, so the resend is held back and the count stays at 1. The account therefore
        // has to be checked again after each refresh, not just once per call.
        QTest::newRow("another account after a 401")
            << QStringList{"user-a", "user-b"} << true << 1 << true;
    }
    void call_for_one_account() {
        QFETCH(QStringList, users);
        QFETCH(bool, unauthorized_first);
        QFETCH(int, posts);
        QFETCH(bool, refused);
        FakeBackend backend(pki("trusted"));
        std::atomic<int> refreshes{0};
        backend.on("POST", "/refresh_id_token",
                   [&](const FakeBackend::Request&, httplib::Response& res) {
                       const int n = ++refreshes;
                       // Refresh n takes entry n - 1, and refreshes past the end repeat the last
                       // one: with user-a and user-b, the third refresh names user-b again.
                       const QString user = users.value(n - 1, users.back());
                       std::string body =
                           R"({"id_token": "idt-)" + std::to_string(n) + R"(", "expires_in": 3600)";
                       // For "-" the member is left out altogether, which is different from
                       // sending an empty user ID.
                       if (user != "-") body += ", \"user_id\": \"" + user.toStdString() + '"';
                       res.set_content(body + "}", "application/json");
                   });
        std::atomic<int> call{0};
        backend.on("POST", "/settings", [&](const FakeBackend::Request&, httplib::Response& res) {
            // The counter comes first in the condition so that it moves on with each request; the
            // 401 is given to the first one at most.
            res.status = (call++ == 0 && unauthorized_first) ? 401 : 200;
        });
        auto& api = fresh_client(backend.url());
        const auto error = error_of([&] {
            // The last argument is the account the settings belong to. The client compares it with
            // the account of its tokens before it sends.
            QCOMPARE(api.set_settings(Json{{"k", 1}}, 15, "user-a").status, 200L);
        });
        // A refusal arrives as an exception, since there is no response whose status could be
        // returned.
        QCOMPARE(!error.empty(), refused);
        if (refused) {
            QCOMPARE(error, std::string("the call belongs to another account than the one "
                                        "signed in; it was not sent"));
        }
        QCOMPARE(backend.count("/settings"), posts);
        // The account of the tokens in use, as the latest refresh named it.
        const QString last = users.value(refreshes - 1, users.back());
        // A refused call does not undo the refresh: in the row with another account signed in, the
        // client reports user-b although nothing was sent.
        QCOMPARE(api.account_id(),
                 last == "-" ? std::nullopt : std::optional<std::string>(last.toStdString()));
        // A new refresh token (a reset first) forgets it with the tokens.
        QCOMPARE(fresh_client(backend.url(), "rt-2").account_id(), std::optional<std::string>());
    }

    // The rows list the statuses the data route gives in turn. Whatever the retry brings is final:
    // a second 401 is returned as an ordinary response, not thrown and not retried, so a backend
    // that keeps refusing cannot hold the client in a loop.
    void unauthorized_is_retried_once_data() {
        QTest::addColumn<QStringList>("data_answers");  // bearer the /data route accepts, per call
        QTest::addColumn<bool>("second_refresh_ok");
        QTest::addColumn<int>("data_calls");
        QTest::addColumn<int>("final_status");
        QTest::newRow("retry succeeds") << QStringList{"401", "200"} << true << 2 << 200;
        QTest::newRow("second 401 is returned") << QStringList{"401", "401"} << true << 2 << 401;
        // Here the failed refresh does not throw, unlike one before the first send: there already
        // is a response, and the caller gets that one.
        QTest::newRow("refresh fails: first 401 returned")
            << QStringList{"401"} << false << 1 << 401;
    }
    void unauthorized_is_retried_once() {
        QFETCH(QStringList, data_answers);
        QFETCH(bool, second_refresh_ok);
        QFETCH(int, data_calls);
        QFETCH(int, final_status);
        FakeBackend backend(pki("trusted"));
        std::atomic<int> refreshes{0};
        backend.on(
            "POST", "/refresh_id_token", [&](const FakeBackend::Request&, httplib::Response& res) {
                const int n = ++refreshes;
                // The first refresh supplies the token for the first send, so number 2 is the one
                // set off by the 401.
                if (n == 2 && !second_refresh_ok) {
                    res.status = 503;
                    return;
                }
                res.set_content(
                    R"({"id_token": "idt-)" + std::to_string(n) + R"(", "expires_in": 3600})",
                    "application/json");
            });
        std::atomic<int> call{0};
        backend.on("GET", "/data", [&](const FakeBackend::Request&, httplib::Response& res) {
            // Calls beyond the list get 200, so an unexpected extra request shows up in the count
            // rather than as another 401.
            res.status = data_answers.value(call++, "200").toInt();
        });
        auto& api = fresh_client(backend.url());
        QCOMPARE(api.make_request("GET", backend.url() + "/data").status, long(final_status));
        QCOMPARE(backend.count("/data"), data_calls);
        const auto sent = backend.requests("/data");
        QCOMPARE(sent.front().header("Authorization"), std::string("Bearer idt-1"));
        // The retry has to be built with the new token; sending the old header again would just
        // repeat the 401.
        if (data_calls == 2)
            QCOMPARE(sent.back().header("Authorization"), std::string("Bearer idt-2"));
        if (!second_refresh_ok) {
            QVERIFY(
                _log->has_message("Failed to refresh token via endpoint after 401. Returning "
                                  "original 401 response."));
            // The ID token is gone: the next call refreshes first.
            backend.on("GET", "/data", 200, "{}");
            QCOMPARE(api.make_request("GET", backend.url() + "/data").status, 200L);
            // One refresh before the first send, the failed one after the 401, and one for this
            // call. A rejected token that was still kept would leave the count at 2.
            QCOMPARE(refreshes.load(), 3);
        }
    }

    // The client writes the refresh token to storage only when the backend sends a different one,
    // and then uses that one for the next refresh.
    void rotated_refresh_token_is_stored_only_when_new() {
        FakeBackend backend(pki("trusted"));
        std::atomic<int> issued{0};
        RefreshTokenService vault;
        // Removes what an earlier run may have left, so that a file found below must have been
        // written during this test.
        vault.delete_token();
        // A lifetime of 0 makes each get_id_token below go to the endpoint; with 3600 the second
        // call would use the cached token and not see the rotated one.
        backend.on("POST", "/refresh_id_token",
                   issuing_tokens(issued, "0", R"(, "refresh_token": "rt-1")"));
        auto& api = fresh_client(backend.url(), "rt-1");
        QVERIFY(api.get_id_token());
        QVERIFY(!std::filesystem::exists(vault.token_path()));  // same token: nothing written

        backend.on("POST", "/refresh_id_token",
                   issuing_tokens(issued, "0", R"(, "refresh_token": "rt-rotated")"));
        QVERIFY(api.get_id_token());
        QVERIFY(_log->has_message(
            "Received a new refresh token from endpoint. Updating and storing securely."));
        // Read back through a separate service object, which shows that the token reached the
        // storage and not just the client's memory.
        QCOMPARE(vault.load_token(), std::optional<std::string>("rt-rotated"));
        QVERIFY(api.get_id_token());  // expires_in 0: refreshes again, now with the new token
        QVERIFY(backend.requests("/refresh_id_token").back().body.find("rt-rotated") !=
                std::string::npos);
        // Leaves no stored token behind for later tests or runs.
        vault.delete_token();
    }

    // Two threads find no token at the same time. One fetches it while the other waits, and the
    // one that waited has to look for a token again before it starts a refresh of its own.
    void concurrent_callers_share_one_refresh() {
        FakeBackend backend(pki("trusted"));
        std::atomic<int> issued{0};
        auto issue = issuing_tokens(issued);
        backend.on(
            "POST", "/refresh_id_token",
            [&](const FakeBackend::Request& r, httplib::Response& res) {
                std::this_thread::sleep_for(200ms);  // widen the window in which both calls wait
                issue(r, res);
            });
        backend.on("GET", "/data", require_bearer("idt-1"));
        auto& api = fresh_client(backend.url());
        // Sized beforehand so that each thread writes its own element without a lock; the joins
        // below put both writes before the comparison.
        std::vector<long> statuses(2);
        std::thread a(
            [&] { statuses[0] = api.make_request("GET", backend.url() + "/data").status; });
        std::thread b(
            [&] { statuses[1] = api.make_request("GET", backend.url() + "/data").status; });
        a.join();
        b.join();
        QCOMPARE(backend.count("/refresh_id_token"), 1);
        // Two times 200 means both calls carried idt-1; a token from a second refresh would have
        // been refused by the route. The extra parentheses keep the macro from splitting its
        // arguments at the comma inside the braces.
        QCOMPARE(statuses, (std::vector<long>{200, 200}));
    }

    // Statuses other than 401 are not errors to the client, neither 422 nor 500: it returns them
    // with the body and leaves the judgement to the caller.
    void other_statuses_are_returned_with_json_when_json() {
        FakeBackend backend(pki("trusted"));
        std::atomic<int> issued{0};
        backend.on("POST", "/refresh_id_token", issuing_tokens(issued));
        backend.on("POST", "/echo", [](const FakeBackend::Request& r, httplib::Response& res) {
            res.status = 422;
            res.set_content(r.body, "application/json");
        });
        backend.on("GET", "/text", 500, "plain failure", "text/plain");
        auto& api = fresh_client(backend.url());
        RequestOptions options;
        // The keys are deliberately out of alphabetical order and one value is not ASCII; the
        // echoed text below shows what happens to both on the wire.
        options.json = Json{{"b", 1}, {"a", "Bokmål"}};
        options.params = {{"system_identifier", "Linux x86_64"}};
        const auto echoed = api.make_request("POST", backend.url() + "/echo", options);
        QCOMPARE(echoed.status, 422L);
        QCOMPARE(echoed.text, std::string(R"({"b": 1, "a": "Bokm\u00e5l"})"));
        // Reading the answer turns the escape back into the same UTF-8 text that was put in.
        QVERIFY(echoed.json && (*echoed.json)["a"] == "Bokmål");
        // The space in a parameter is encoded as %20, not as a plus sign, while the underscore
        // stays as it is.
        QCOMPARE(backend.requests("/echo").front().query,
                 std::string("system_identifier=Linux%20x86_64"));
        const auto text = api.make_request("GET", backend.url() + "/text");
        QCOMPARE(text.status, 500L);
        QCOMPARE(text.text, std::string("plain failure"));
        QVERIFY(!text.json);
    }

    // Any answer is returned with its text; its JSON only when it nests within the limit, so no
    // caller ever copies or prints a value deep enough to overflow the stack.
    void deep_answers_come_back_as_text_only_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("has_json");
        // 64 levels are accepted and 65 are not, the same limit as for the refresh answers.
        QTest::newRow("at the limit") << QString::fromStdString(nested(64)) << true;
        QTest::newRow("one past the limit") << QString::fromStdString(nested(65)) << false;
        QTest::newRow("nested too deep in a member")
            << QString::fromStdString(R"({"data": )" + nested(CRASHING_DEPTH) + "}") << false;
        // The brackets belong to a string, so the value is just one level deep. A check that
        // counted bracket characters without regard to quotes would refuse it.
        QTest::newRow("brackets in a string are text")
            << QString::fromStdString(R"({"data": ")" + nested(CRASHING_DEPTH) + R"("})") << true;
    }
    void deep_answers_come_back_as_text_only() {
        QFETCH(QString, body);
        QFETCH(bool, has_json);
        FakeBackend backend(pki("trusted"));
        std::atomic<int> issued{0};
        backend.on("POST", "/refresh_id_token", issuing_tokens(issued));
        backend.on("GET", "/deep", 200, body.toStdString());
        auto& api = fresh_client(backend.url());
        const ApiResponse response = api.make_request("GET", backend.url() + "/deep");
        const ApiResponse copy = response;  // what every caller does with an answer
        QCOMPARE(copy.status, 200L);
        QCOMPARE(copy.text, body.toStdString());
        QCOMPARE(copy.json.has_value(), has_json);
        // Guarded by has_json, so the test itself does not build a value from text nested 50,000
        // deep.
        if (has_json) QCOMPARE(*copy.json, Json::parse(body.toStdString()));
    }

    // A server that accepts and then never answers: the call fails after its limit.
    void silent_server_fails_after_the_time_limit() {
        FakeBackend backend(pki("trusted"));
        std::atomic<int> issued{0};
        backend.on("POST", "/refresh_id_token", issuing_tokens(issued));
        backend.on("GET", "/silent", [](const FakeBackend::Request&, httplib::Response& res) {
            // Has to outlast the client's limit of 1 s by a clear margin. Were the limit ignored,
            // the 200 would arrive, nothing would be thrown, and the check for an error text would
            // fail.
            std::this_thread::sleep_for(4s);
            res.status = 200;
        });
        auto& api = fresh_client(backend.url());
        // Fetches the token beforehand so that the time measured below covers the data request
        // alone.
        QVERIFY(api.get_id_token());
        RequestOptions options;
        options.timeout_seconds = 1;
        // A steady clock, so that a change of the system time during the wait cannot distort the
        // measurement.
        const auto started = std::chrono::steady_clock::now();
        std::string error;
        try {
            api.make_request("GET", backend.url() + "/silent", options);
        } catch (const RequestError& e) {
            error = e.what();
        }
        const auto waited = std::chrono::steady_clock::now() - started;
        QVERIFY2(!error.empty(), "the call did not fail");
        // 100 ms of slack for timers that are a little coarse. A failure much earlier would mean
        // that the call broke off for another reason than the limit.
        QVERIFY(waited >= 900ms);  // not before the limit
        QVERIFY(_log->has_message("API request error: " + error));
    }

    // A refresh that finds no server is told apart from one the backend answered: the caller
    // learns that the server could not be reached (and where), so that it keeps the sign-in and
    // tries again, where a refusal or a broken answer still reads as a failed refresh.
    void unreachable_backend_is_told_apart_data() {
        QTest::addColumn<QString>("backend");  // closed port, refresh 500, other CA
        QTest::addColumn<bool>("unreachable");
        QTest::addColumn<QString>("request_error");  // of make_request; * for the port
        QTest::newRow("nothing listens") << "closed" << true
                                         << "Cannot reach the server at https://127.0.0.1:*: "
                                            "Failed to connect to 127.0.0.1 port *";
        QTest::newRow("refresh answered 500")
            << "500" << false << "Failed to refresh authentication token before request.";
        // A server was found but its certificate was not accepted. That counts as a failed
        // refresh, not as an unreachable server.
        QTest::newRow("certificate from another CA")
            << "other CA" << false << "Failed to refresh authentication token before request.";
    }
    void unreachable_backend_is_told_apart() {
        QFETCH(QString, backend);
        QFETCH(bool, unreachable);
        QFETCH(QString, request_error);
        FakeBackend answering(pki(backend == "other CA" ? "other" : "trusted"));
        answering.on("POST", "/refresh_id_token", 500, R"({"error": "internal"})");
        std::string url = answering.url();
        if (backend == "closed") {
            // Lives just for this block: its URL is copied out, then the backend is destroyed and
            // its port is left with nothing listening. The port is real but differs from run to
            // run, which is why the expected text has a placeholder for it.
            FakeBackend gone(pki("trusted"));
            url = gone.url();
        }
        auto& api = fresh_client(url);

        std::optional<std::string> token;
        std::string server;
        const auto id_token_error = error_of([&] {
            try {
                token = api.get_id_token();
            } catch (const BackendUnreachableError& e) {
                // The address is on the typed exception, which error_of would flatten to text. It
                // is read here, and the exception is thrown on so that its text is still recorded.
                server = e.server();
                throw;
            }
        });
        // The two kinds of failure also differ in form: an unreachable server throws from
        // get_id_token, while a refusal or a broken answer returns no token.
        QCOMPARE(!id_token_error.empty(), unreachable);
        QCOMPARE(server, unreachable ? url : std::string());
        QVERIFY(!token);

        bool unreachable_kind = false;
        const auto error = error_of([&] {
            try {
                api.make_request("GET", url + "/data");
            } catch (const BackendUnreachableError&) {
                unreachable_kind = true;
                throw;
            }
        });
        QCOMPARE(unreachable_kind, unreachable);
        // escape() turns the * of the table into \*, which is then replaced by a pattern for any
        // text within a line. The other characters, such as the dots of the address, stay literal,
        // and the anchors make the whole message count, not a part of it.
        const QRegularExpression expected(QRegularExpression::anchoredPattern(
            QRegularExpression::escape(request_error).replace("\\*", "[^\\n]*")));
        QVERIFY2(expected.match(QString::fromStdString(error)).hasMatch(), error.c_str());
    }

    // Both kinds of request check the certificate: the refresh, which carries the refresh token,
    // and the data call, which carries the ID token. Neither token may reach a server the client
    // cannot verify.
    void certificate_from_another_ca_is_refused() {
        FakeBackend trusted(pki("trusted"));
        FakeBackend stranger(pki("other"));
        std::atomic<int> issued{0};
        trusted.on("POST", "/refresh_id_token", issuing_tokens(issued));
        stranger.on("POST", "/refresh_id_token", issuing_tokens(issued));
        stranger.on("GET", "/data", 200, "{}");

        auto& api = fresh_client(stranger.url());
        QCOMPARE(api.get_id_token(), std::optional<std::string>());
        // The connection fails while it is being set up, so no HTTP request arrives and the
        // refresh token is not handed over.
        QCOMPARE(stranger.count("/refresh_id_token"), 0);  // refused before any request

        // The return value is not needed: `api` refers to the same singleton, which now points to
        // the backend with the accepted certificate.
        fresh_client(trusted.url());
        QVERIFY(api.get_id_token());
        // The client holds a valid token at this point, so what fails here is the connection to
        // the other server and not a refresh before it.
        QVERIFY_THROWS_EXCEPTION(RequestError, api.make_request("GET", stranger.url() + "/data"));
        QCOMPARE(stranger.count("/data"), 0);
    }

    // Last: nothing any test did put a token into the log or an error text.
    void tokens_never_reach_log_or_errors() {
        const auto log = _log->text();
        // An empty log would let every search below succeed without having looked at anything.
        QVERIFY(!log.empty());
        // The prefix idt- covers the numbered ID tokens as well as idt-a and idt-b; the refresh
        // tokens are listed one by one.
        for (const char* secret : {"rt-1", "rt-2", "rt-rotated", "idt-"}) {
            QVERIFY2(log.find(secret) == std::string::npos, secret);
            for (const auto& e : _error_texts)
                QVERIFY2(e.find(secret) == std::string::npos, e.c_str());
        }
    }
};

// Runs with a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(ApiClientTest)
#include "test_api_client.moc"
