// The real velmora-localcloud program over its real TLS, driven by the application's own clients
// where the application has one (the API client, the settings store's calls) and by a plain
// HTTPS client for the sign-in page, the bucket, downloads and every kind of bad input. Also its
// command line, its stop on SIGTERM and a restart on the same data folder.

#include <httplib.h>
#include <signal.h>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "async/async.h"
#include "backend/api_request_handler.h"
#include "base/json_limits.h"
#include "diagnostics/ping.h"
#include "local_cloud_process.h"
#include "support/log_capture.h"

using namespace velmora;
using namespace std::chrono_literals;

using namespace localcloud_test;

namespace {

backend::ApiRequestHandler& api_client(const LocalCloud& cloud, const std::string& refresh_token) {
    using backend::ApiRequestHandler;
    if (ApiRequestHandler::instance_exists()) ApiRequestHandler::get_instance().reset();
    return ApiRequestHandler::get_instance(cloud.env.at("CLOUD_FUNCTION_URL"), refresh_token);
}

// Points the application's configuration at `cloud`, as ./run does with the printed lines.
void use_environment(const LocalCloud& cloud) {
    for (const auto& [name, value] : cloud.env) {
        qputenv(name.c_str(), QByteArray::fromStdString(value));
    }
}

// The application pointed at a second local cloud (its own authority) for one test.
class UsingCloud {
  public:
    UsingCloud(const LocalCloud& cloud, const LocalCloud& afterwards) : _afterwards(afterwards) {
        use_environment(cloud);
    }
    ~UsingCloud() { use_environment(_afterwards); }
    UsingCloud(const UsingCloud&) = delete;
    UsingCloud& operator=(const UsingCloud&) = delete;

  private:
    const LocalCloud& _afterwards;
};

}  // namespace

class LocalCloudProcessTest : public QObject {
    Q_OBJECT

    QTemporaryDir _data;
    std::unique_ptr<LocalCloud> _cloud;

  private slots:
    void initTestCase() {
        QVERIFY(_data.isValid());
        _cloud = std::make_unique<LocalCloud>(_data.path(), QStringList{"--refuse", "Mallory"});
        QVERIFY2(_cloud->wait_ready(), qPrintable(_cloud->log()));
        use_environment(*_cloud);
    }

    void cleanupTestCase() {
        if (backend::ApiRequestHandler::instance_exists()) {
            backend::ApiRequestHandler::get_instance().reset();
        }
        _cloud.reset();
    }

    void command_line_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("expected");  // in standard output, or error for a refusal
        for (const char* option :
             {"--data-dir", "--ports", "--llm-url", "--llm-model", "--updates", "--packages",
              "--env-file", "--token-lifetime", "--admit", "--refuse", "--version", "--help"}) {
            QTest::newRow(option) << QStringList{"--help"} << 0 << QString(option);
        }
        QTest::newRow("version") << QStringList{"--version"} << 0 << "velmora-localcloud 0.";
        QTest::newRow("unknown option")
            << QStringList{"--verbose"} << 2 << "unknown option \"--verbose\"";
        QTest::newRow("one port") << QStringList{"--ports", "8443"} << 2 << "two ports";
        QTest::newRow("port too large")
            << QStringList{"--ports", "8443,70000"} << 2 << "not a port number";
        QTest::newRow("missing value") << QStringList{"--data-dir"} << 2 << "needs a value";
    }
    void command_line() {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QString, expected);
        QProcess p;
        p.start(PROGRAM, arguments);
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitCode(), status);
        const QString text =
            QString::fromUtf8(status == 0 ? p.readAllStandardOutput() : p.readAllStandardError());
        QVERIFY2(text.contains(expected), qPrintable(text));
    }

    void printed_environment() {
        const std::string origin = "https://127.0.0.1:" + std::to_string(_cloud->https_port);
        QCOMPARE(_cloud->env.at("CLOUD_FUNCTION_URL"), origin);
        QCOMPARE(_cloud->env.at("VELMORA_UPDATE_URL"), origin + "/get_update_info");
        QCOMPARE(_cloud->env.at("VELMORA_TRANSCRIPTION_URL"),
                 "wss://127.0.0.1:" + std::to_string(_cloud->wss_port) + "/ws");
        QCOMPARE(_cloud->env.at("VELMORA_WEBSITE_ORIGIN"), origin);
        QCOMPARE(_cloud->env.at("VELMORA_EXTRA_CA_FILE"), _cloud->ca_file);
        // The CA's key never leaves the data folder's owner.
        const QString key = _data.filePath("tls/ca.key");
        QCOMPARE(QFile(key).permissions() & (QFile::ReadGroup | QFile::ReadOther),
                 QFileDevice::Permissions());
        QCOMPARE(
            QFile(_data.filePath("app.env")).permissions() & (QFile::ReadGroup | QFile::ReadOther),
            QFileDevice::Permissions());
    }

    // Sign-in, the refresh, the probe, settings saved and read back by the application's client.
    void sign_in_and_settings() {
        const std::string refresh_token = sign_in(*_cloud, "Alice");
        QVERIFY(!refresh_token.empty());
        auto& api = api_client(*_cloud, refresh_token);
        QVERIFY(api.get_id_token().has_value());
        QCOMPARE(api.make_request("GET", api.cloud_function_url()).status, 200L);
        QCOMPARE(api.get_settings().status, 404L);
        const backend::Json settings = {{"transcription/language", "English (United States)"},
                                        {"transcription/activation_mode", "direct_mic"},
                                        {"ai_assistant/tolerance", 3}};
        QCOMPARE(api.set_settings(settings).status, 200L);
        const auto loaded = api.get_settings();
        QCOMPARE(loaded.status, 200L);
        QVERIFY(loaded.json.has_value());
        QCOMPARE(loaded.json->dump(), settings.dump());

        // The database holds the refresh token's hash, never the token.
        const std::string database = read_file(_data.filePath("localcloud.db").toStdString()) +
                                     read_file(_data.filePath("localcloud.db-wal").toStdString());
        QVERIFY(database.find(refresh_token) == std::string::npos);
        // Nor does the request log.
        QVERIFY(!_cloud->log().contains(QString::fromStdString(refresh_token)));
    }

    // An ID token the server has let expire is answered 401; the client refreshes and repeats.
    void expired_id_token_is_refreshed() {
        QTemporaryDir data;
        LocalCloud cloud(data.path(), {"--token-lifetime", "1"});
        QVERIFY2(cloud.wait_ready(), qPrintable(cloud.log()));
        const UsingCloud using_it(cloud, *_cloud);
        const std::string refresh_token = sign_in(cloud, "Alice");
        auto& api = api_client(cloud, refresh_token);
        // The client believes its token good for another hour: only the server knows better.
        const double start = static_cast<double>(std::time(nullptr));
        api.set_clock_for_testing([start] { return start - 7200; });
        const auto token = api.get_id_token();
        QVERIFY(token.has_value());
        QTest::qWait(2100);
        auto raw = cloud.client()->Get("/settings", {{"Authorization", "Bearer " + *token}});
        QVERIFY(raw);
        QCOMPARE(raw->status, 401);
        QCOMPARE(api.get_settings().status, 404L);  // after a refresh: no settings yet
        QVERIFY(api.get_id_token() != token);
    }

    void not_admitted_account_gets_the_beta_text() {
        const std::string refresh_token = sign_in(*_cloud, "Mallory");
        QVERIFY2(!refresh_token.empty(), qPrintable(_cloud->log()));
        auto& api = api_client(*_cloud, refresh_token);
        QString error;
        try {
            api.get_id_token();
        } catch (const backend::ConnectionError& e) {
            error = e.what();
        }
        QCOMPARE(error, QStringLiteral("BetaProgramRestricted: Your account is not admitted to the "
                                       "Velmora beta yet. The operator of this local cloud can "
                                       "admit it."));
    }

    void generate_with_the_offline_formatter_data() {
        QTest::addColumn<QString>("spoken");
        QTest::addColumn<QString>("written");
        QTest::newRow("sentence") << "hello world"
                                  << "Hello world.";
        QTest::newRow("punctuation words")
            << "um so the the meeting is at noon comma right question mark"
            << "So the meeting is at noon, right?";
    }
    void generate_with_the_offline_formatter() {
        QFETCH(QString, spoken);
        QFETCH(QString, written);
        auto& api = api_client(*_cloud, sign_in(*_cloud, "Alice"));
        backend::RequestOptions options;
        options.json = backend::Json{{"text_to_process", spoken.toStdString()},
                                     {"highlighted_text", ""},
                                     {"ambiguity_level", 2},
                                     {"chat_history", "[]"},
                                     {"session_id", "s-1"}};
        const auto answer =
            api.make_request("POST", api.cloud_function_url() + "/generate", options);
        QCOMPARE(answer.status, 200L);
        QVERIFY(answer.json && (*answer.json)["data"].is_string() &&
                (*answer.json)["new_messages"].is_string());
        const auto data = base::parse_json_limited((*answer.json)["data"].get<std::string>());
        QVERIFY(data.has_value());
        QCOMPARE(QString::fromStdString((*data)["content"].get<std::string>()), written);
    }

    // Every kind of bad input gets its status and a JSON "message" (a page for the sign-in).
    void bad_input_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("authorization");  // "valid" for a real token
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        const QByteArray big(300 * 1024, 'x');
        QTest::newRow("no token") << "GET"
                                  << "/settings"
                                  << "" << QByteArray() << 401;
        QTest::newRow("forged token") << "GET"
                                      << "/settings"
                                      << "Bearer v1.eyJzdWIiOiJ4In0.AAAA" << QByteArray() << 401;
        QTest::newRow("not a bearer") << "GET"
                                      << "/"
                                      << "Basic YTpi" << QByteArray() << 401;
        QTest::newRow("malformed JSON") << "POST"
                                        << "/settings"
                                        << "valid" << QByteArray("{\"a\":") << 400;
        QTest::newRow("unknown setting") << "POST"
                                         << "/settings"
                                         << "valid" << QByteArray("{\"admin\": true}") << 400;
        QTest::newRow("setting of the wrong type")
            << "POST"
            << "/settings"
            << "valid" << QByteArray("{\"ai_assistant/tolerance\": \"x\"}") << 400;
        QTest::newRow("oversized settings") << "POST"
                                            << "/settings"
                                            << "valid" << big << 413;
        QTest::newRow("oversized generate") << "POST"
                                            << "/generate"
                                            << "valid" << big << 413;
        QTest::newRow("generate without text")
            << "POST"
            << "/generate"
            << "valid" << QByteArray("{\"text_to_process\": 5}") << 400;
        QTest::newRow("refresh with unknown token")
            << "POST"
            << "/refresh_id_token"
            << "" << QByteArray("{\"refresh_token\": \"nope\"}") << 401;
        QTest::newRow("refresh without JSON") << "POST"
                                              << "/refresh_id_token"
                                              << "" << QByteArray("refresh_token=x") << 400;
        QTest::newRow("unknown route") << "GET"
                                       << "/admin"
                                       << "" << QByteArray() << 404;
        QTest::newRow("download outside the folder") << "GET"
                                                     << "/downloads/..%2Flocalcloud.db"
                                                     << "" << QByteArray() << 404;
        QTest::newRow("upload with a path in its name")
            << "POST"
            << "/upload/storage/v1/b/velmora-log/o?uploadType=media&name=..%2Fx"
            << "" << QByteArray("log") << 400;
    }
    void bad_input() {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QString, authorization);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        httplib::Headers headers;
        if (authorization == "valid") {
            auto& api = api_client(*_cloud, sign_in(*_cloud, "Alice"));
            headers.emplace("Authorization", "Bearer " + api.get_id_token().value());
        } else if (!authorization.isEmpty()) {
            headers.emplace("Authorization", authorization.toStdString());
        }
        auto client = _cloud->client();
        const auto result = method == "GET" ? client->Get(path.toStdString(), headers)
                                            : client->Post(path.toStdString(), headers,
                                                           body.toStdString(), "application/json");
        QVERIFY(result);
        QCOMPARE(result->status, status);
        const auto message = base::parse_json_limited(result->body);
        QVERIFY2(message && message->contains("message"), result->body.c_str());
    }

    void sign_in_page_refuses_other_callbacks_data() {
        QTest::addColumn<QString>("callback");
        QTest::newRow("another host") << "http://evil.example:8550/callback";
        QTest::newRow("https") << "https://localhost:8550/callback";
        QTest::newRow("port outside the range") << "http://localhost:8080/callback";
        QTest::newRow("another path") << "http://localhost:8550/steal";
        QTest::newRow("user info") << "http://localhost:8550@evil.example/callback";
        QTest::newRow("with a query") << "http://localhost:8550/callback?next=http://evil";
        QTest::newRow("none") << "";
    }
    void sign_in_page_refuses_other_callbacks() {
        QFETCH(QString, callback);
        auto client = _cloud->client();
        const auto page =
            client->Get("/app_login?callback_url=" + url_encode(callback.toStdString()));
        QVERIFY(page);
        QCOMPARE(page->status, 400);
        QVERIFY(page->get_header_value("Location").empty());
        QVERIFY(page->body.find("not valid") != std::string::npos);
        // A forged post with this address is refused as well.
        const auto post = client->Post(
            "/app_login", "callback_url=" + url_encode(callback.toStdString()) + "&name=Eve",
            "application/x-www-form-urlencoded");
        QVERIFY(post);
        QCOMPARE(post->status, 400);
    }

    // A post from another site: no cookie, or a cookie with another form token.
    void sign_in_form_needs_its_own_page() {
        auto client = _cloud->client();
        const std::string callback = url_encode("http://localhost:8551/callback");
        const auto bare = client->Post("/app_login", "callback_url=" + callback + "&name=Eve",
                                       "application/x-www-form-urlencoded");
        QVERIFY(bare);
        QCOMPARE(bare->status, 403);
        const auto crossed = client->Post(
            "/app_login", {{"Cookie", "velmora_signin=aaaa"}, {"Sec-Fetch-Site", "cross-site"}},
            "callback_url=" + callback + "&form_token=aaaa&name=Eve",
            "application/x-www-form-urlencoded");
        QVERIFY(crossed);
        QCOMPARE(crossed->status, 403);
    }

    // The uploader's request form lands as a file in the bucket's folder.
    void log_upload_lands_as_a_file() {
        const std::string object = "user-1$session-9.log";
        const std::string log_text = "2026-12-17 INFO line one\nline two\n";
        auto client = _cloud->client();
        const auto result = client->Post(
            "/upload/storage/v1/b/velmora-log/o?uploadType=media&name=" + url_encode(object),
            log_text, "text/plain");
        QVERIFY(result);
        QCOMPARE(result->status, 200);
        QCOMPARE(read_file(_data.filePath("uploads/velmora-log/").toStdString() + object),
                 log_text);
        const auto geolocation = client->Get("/json");
        QVERIFY(geolocation);
        QCOMPARE(geolocation->status, 200);
        QVERIFY(base::parse_json_limited(geolocation->body)->is_object());
    }

    // Offered updates from --updates, with a relative link served from --packages.
    void updates_and_downloads() {
        QTemporaryDir data;
        QTemporaryDir packages;
        const std::string package(300 * 1024, 'p');
        std::ofstream(packages.filePath("velmora-9.9.bin").toStdString(), std::ios::binary)
            << package;
        const QString updates = data.filePath("updates.json");
        std::ofstream(updates.toStdString())
            << "{\"Linux\": {\"latest_version\": \"9.9\", \"download_link\": "
               "\"/downloads/velmora-9.9.bin\", \"mandatory_update\": true}}";
        LocalCloud cloud(data.path(), {"--updates", updates, "--packages", packages.path()});
        QVERIFY2(cloud.wait_ready(), qPrintable(cloud.log()));
        const UsingCloud using_it(cloud, *_cloud);
        auto& api = api_client(cloud, sign_in(cloud, "Alice"));
        for (const auto& [system, version] : std::vector<std::pair<std::string, std::string>>{
                 {"Linux", "9.9"}, {"macOS-arm64", "0.0.0"}}) {
            backend::RequestOptions options;
            options.params = {{"system_identifier", system}};
            const auto info = api.make_request("GET", cloud.env.at("VELMORA_UPDATE_URL"), options);
            QCOMPARE(info.status, 200L);
            QCOMPARE((*info.json)["latest_version"].get<std::string>(), version);
            if (system != "Linux") continue;
            const std::string link = (*info.json)["download_link"].get<std::string>();
            QCOMPARE(link, cloud.env.at("CLOUD_FUNCTION_URL") + "/downloads/velmora-9.9.bin");
            const auto download = cloud.client()->Get("/downloads/velmora-9.9.bin");
            QVERIFY(download);
            QCOMPARE(download->status, 200);
            QVERIFY(download->body == package);
        }
    }

    // Speech through the real program's transcription service: the configuration, the audio,
    // END_STREAM, and what comes back before the normal close.
    void transcription_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("direct");
        QTest::newRow("direct") << "report" << true;
        QTest::newRow("wake word") << "wake" << false;
    }
    void transcription() {
        QFETCH(QString, file);
        QFETCH(bool, direct);
        const QString speech_dir = QStringLiteral(VELMORA_SPEECH_DIR);
        const QByteArray audio =
            QByteArray::fromStdString(read_file((speech_dir + "/" + file + ".raw").toStdString()));
        QVERIFY(!audio.isEmpty());
        const QString said =
            QString::fromStdString(read_file((speech_dir + "/" + file + ".txt").toStdString()));
        auto& api = api_client(*_cloud, sign_in(*_cloud, "Alice"));

        QWebSocket socket;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(_cloud->ca_file)));
        socket.setSslConfiguration(tls);
        QStringList messages;
        QObject::connect(&socket, &QWebSocket::textMessageReceived,
                         [&messages](const QString& m) { messages << m; });
        QNetworkRequest request(
            QUrl(QString::fromStdString(_cloud->env.at("VELMORA_TRANSCRIPTION_URL"))));
        request.setRawHeader("Authorization",
                             QByteArray::fromStdString("Bearer " + api.get_id_token().value()));
        socket.open(request);
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::ConnectedState, 10000);
        socket.sendTextMessage(QString("{\"language_name\": \"English (United States)\", "
                                       "\"session_id\": \"s-1\", \"force_transcribe\": %1}")
                                   .arg(direct ? "true" : "false"));
        constexpr int piece = 3200;  // 100 ms
        for (int at = 0; at < audio.size(); at += piece)
            socket.sendBinaryMessage(audio.mid(at, piece));
        const auto ended = std::chrono::steady_clock::now();
        socket.sendTextMessage("END_STREAM");
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 30000);
        qInfo("%s: %.0f ms from END_STREAM to the close; %s", qPrintable(file),
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ended)
                  .count(),
              qPrintable(messages.join(" ")));
        QCOMPARE(socket.closeCode(), QWebSocketProtocol::CloseCodeNormal);
        QStringList heard;
        for (const QString& m : messages) {
            const auto parsed = base::parse_json_limited(m.toStdString());
            QVERIFY(parsed && parsed->is_object());
            if (parsed->contains("transcription")) {
                heard += QString::fromStdString((*parsed)["transcription"].get<std::string>())
                             .split(' ', Qt::SkipEmptyParts);
            }
        }
        QVERIFY2(!heard.isEmpty(), qPrintable(messages.join(" ")));
        if (direct) {
            const auto right = std::count_if(heard.begin(), heard.end(),
                                             [&](const QString& w) { return said.contains(w); });
            QVERIFY2(right >= 2, qPrintable(heard.join(' ')));
        } else {
            QCOMPARE(messages.first(), QStringLiteral("{\"activated\": true}"));
        }
    }

    // Idle connections that never send hold no one up.
    // The application's connectivity check of the transcription service, as the main window
    // runs it after every sign-in: it reaches the service, and neither side takes it for an
    // error (it carries no token, and the service opens no recognition for it).
    void ping_reaches_the_transcription_service() {
        _cloud->log();  // what came before
        LogCapture log;
        const bool reached = async::run_until_complete(diagnostics::ping_websocket_server());
        QVERIFY2(reached, log.text().c_str());
        QVERIFY(log.has_message("Ping to WebSocket server at " +
                                _cloud->env.at("VELMORA_TRANSCRIPTION_URL") + " succeeded."));
        QVERIFY2(log.count(" - ERROR - ") == 0, log.text().c_str());
        // The service writes its line when the connection has ended, which may be after the
        // ping returned; a line of an earlier test's connection may come first.
        QString cloud_log;
        QVERIFY2(
            QTest::qWaitFor(
                [&] {
                    return (cloud_log += _cloud->log()).contains("WSS /ws probe, close 1000, ");
                },
                10000),
            qPrintable(cloud_log));
        QVERIFY2(!cloud_log.contains("WSS /ws 401"), qPrintable(cloud_log));
    }

    void idle_connections_do_not_block_a_client() {
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        for (int i = 0; i < 50; ++i) {
            for (const int port : {_cloud->https_port, _cloud->wss_port}) {
                auto socket = std::make_unique<QTcpSocket>();
                socket->connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
                idle.push_back(std::move(socket));
            }
        }
        for (auto& socket : idle) QVERIFY(socket->waitForConnected(5000));
        const auto start = std::chrono::steady_clock::now();
        auto& api = api_client(*_cloud, sign_in(*_cloud, "Alice"));
        QCOMPARE(api.get_settings().status, 200L);
        qInfo("sign-in and settings call of a client beside 100 idle connections: %.0f ms",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count());
    }

    // A client that loads its trusted roots between connecting and its first handshake message
    // (seconds for a sanitizer build of the application) still gets its answer.
    void slow_handshake_is_answered() {
        QSslSocket socket;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(_cloud->ca_file)));
        socket.setSslConfiguration(tls);
        socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(_cloud->https_port));
        QVERIFY(socket.waitForConnected(5000));
        QTest::qWait(2500);
        socket.startClientEncryption();
        QVERIFY2(socket.waitForEncrypted(10000), qPrintable(socket.errorString()));
        socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        QByteArray answer;
        while (socket.waitForReadyRead(5000)) answer += socket.readAll();
        QVERIFY2(answer.startsWith("HTTP/1.1 "), answer.constData());
    }

    // With --llm-url the program forwards /generate to an OpenAI-compatible chat server and
    // hands its answer to the application in the usual form.
    void generate_through_a_chat_server() {
        httplib::Server chat;
        std::string seen_body;
        std::mutex seen_mutex;
        chat.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
            {
                const std::lock_guard lock(seen_mutex);
                seen_body = req.body;
            }
            res.set_content(
                "{\"choices\": [{\"message\": {\"role\": \"assistant\", "
                "\"content\": \"{\\\"content\\\": \\\"Dear Sam,\\\", "
                "\\\"display_content\\\": \\\"Letter started\\\"}\"}}]}",
                "application/json");
        });
        const int chat_port = chat.bind_to_any_port("127.0.0.1");
        std::thread serving([&chat] { chat.listen_after_bind(); });
        QTemporaryDir data;
        LocalCloud cloud(
            data.path(),
            {"--llm-url", QString("http://127.0.0.1:%1/v1").arg(chat_port), "--llm-model", "tiny"});
        const bool ready = cloud.wait_ready();
        const UsingCloud using_it(cloud, *_cloud);
        backend::ApiResponse answer;
        if (ready) {
            auto& api = api_client(cloud, sign_in(cloud, "Alice"));
            backend::RequestOptions options;
            options.json = backend::Json{{"text_to_process", "start a letter to sam"},
                                         {"highlighted_text", ""},
                                         {"ambiguity_level", 2},
                                         {"chat_history", "[]"},
                                         {"session_id", "s-2"}};
            answer = api.make_request("POST", api.cloud_function_url() + "/generate", options);
        }
        chat.stop();
        serving.join();
        QVERIFY2(ready, qPrintable(cloud.log()));
        QCOMPARE(answer.status, 200L);
        const auto content = base::parse_json_limited((*answer.json)["data"].get<std::string>());
        QVERIFY(content.has_value());
        QCOMPARE((*content)["content"].get<std::string>(), std::string("Dear Sam,"));
        QCOMPARE((*content)["display_content"].get<std::string>(), std::string("Letter started"));
        const std::lock_guard lock(seen_mutex);
        const auto sent = base::parse_json_limited(seen_body);
        QVERIFY(sent.has_value());
        QCOMPARE((*sent)["model"].get<std::string>(), std::string("tiny"));
        QCOMPARE((*sent)["messages"].back()["content"].get<std::string>().find(
                     "start a letter to sam") != std::string::npos,
                 true);
    }

    // A /generate forwarded to a chat server that never answers does not hold up the stop.
    void stop_with_a_request_waiting_on_the_chat_server() {
        QTcpServer silent;  // listens, never answers
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        QTemporaryDir data;
        LocalCloud cloud(data.path(),
                         {"--llm-url", QString("http://127.0.0.1:%1/v1").arg(silent.serverPort())});
        QVERIFY2(cloud.wait_ready(), qPrintable(cloud.log()));
        const UsingCloud using_it(cloud, *_cloud);
        const std::string token = api_client(cloud, sign_in(cloud, "Alice")).get_id_token().value();
        std::thread request([&cloud, token] {
            auto client = cloud.client();
            client->Post("/generate", {{"Authorization", "Bearer " + token}},
                         "{\"text_to_process\": \"hello\"}", "application/json");
        });
        const bool forwarded = silent.waitForNewConnection(30000);
        const double stopped_ms = cloud.stop();
        request.join();
        QVERIFY(forwarded);
        qInfo("stop with a /generate waiting on the chat server: %.0f ms", stopped_ms);
        QVERIFY(stopped_ms >= 0);  // ended by itself, not killed
        QCOMPARE(cloud.process().exitCode(), 0);
        QVERIFY(cloud.log().contains("abandoned"));
    }

    // SIGTERM stops in order; a restart on the same folder keeps accounts, tokens and settings.
    void restart_keeps_what_was_stored() {
        const std::string refresh_token = sign_in(*_cloud, "Alice");
        const double stopped_ms = _cloud->stop();
        qInfo("stop after SIGTERM: %.0f ms", stopped_ms);
        QCOMPARE(_cloud->process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(_cloud->process().exitCode(), 0);
        QVERIFY(_cloud->log().contains("stopped"));

        _cloud = std::make_unique<LocalCloud>(_data.path());
        QVERIFY2(_cloud->wait_ready(), qPrintable(_cloud->log()));
        use_environment(*_cloud);
        auto& api = api_client(*_cloud, refresh_token);
        const auto loaded = api.get_settings();
        QCOMPARE(loaded.status, 200L);
        QCOMPARE((*loaded.json)["transcription/activation_mode"].get<std::string>(),
                 std::string("direct_mic"));
        // The same account is offered on the page, once.
        const auto page = _cloud->client()->Get("/app_login?callback_url=" +
                                                url_encode("http://localhost:8551/callback"));
        QVERIFY(page);
        QCOMPARE(QString::fromStdString(page->body).count(">Alice</button>"), 1);
    }
};

QTEST_GUILESS_MAIN(LocalCloudProcessTest)
#include "test_localcloud_process.moc"
