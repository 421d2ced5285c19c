// No secret the program holds may leave it in anything it writes or sends: the refresh token
// (stored encrypted), the ID tokens the cloud issues it, and the key of the token vault. The real
// program runs a whole session against the real local cloud (a browser sign-in, one dictation
// typed into another application, errors that upload the log, a log that rotates), and then
// every file it wrote, its output, and every object the cloud's log bucket received are searched
// for those secrets in every form a line of text could carry them.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QDirIterator>
#include <QtTest>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backend/refresh_token_service.h"
#include "e2e/e2e_support.h"
#include "localcloud/id_tokens.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------------------------
// The search

// A text that escapes like a JSON string value: quotes, backslashes and control characters;
// `slash` also escapes "/" as "\/", which some writers do.
QByteArray json_escaped(const QByteArray& value, bool slash) {
    QByteArray out;
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || (slash && c == '/')) {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20) {
            out += QByteArray("\\u00") + QByteArray::number(u, 16).rightJustified(2, '0');
        } else {
            out += c;
        }
    }
    return out;
}

// Finds secrets in any bytes. Each secret is searched whole in every form a line of text could
// carry it in (as it is, JSON-escaped, percent-encoded, Base64 in both alphabets, hexadecimal),
// and, where every character of it is secret, also by any FRAGMENT_BYTES-long piece of it, so
// that a token cut short in a log line is still found. The findings name the file, the place,
// the secret and the form, never the secret itself.
class SecretScanner {
  public:
    static constexpr qsizetype FRAGMENT_BYTES = 16;

    // `secret_part`: the part of `value` whose pieces are searched too (all of it, a token's
    // signature, or nothing when only the whole value is secret).
    void add(const QString& name, const QByteArray& value, const QByteArray& secret_part = {}) {
        const QByteArray b64 = value.toBase64();
        const QByteArray b64url =
            value.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        const QList<std::pair<QString, QByteArray>> forms{
            {"as it is", value},
            {"JSON-escaped", json_escaped(value, false)},
            {"JSON-escaped with \\/", json_escaped(value, true)},
            {"percent-encoded", value.toPercentEncoding()},
            {"in Base64", value.toBase64(QByteArray::OmitTrailingEquals)},
            {"in Base64 JSON-escaped", json_escaped(b64, true)},
            {"in Base64 percent-encoded", b64.toPercentEncoding()},
            {"in URL-safe Base64", b64url},
            {"in hexadecimal", value.toHex()},
            {"in upper-case hexadecimal", value.toHex().toUpper()},
        };
        QSet<QByteArray> seen;
        for (const auto& [form, bytes] : forms) {
            if (bytes.size() < FRAGMENT_BYTES || seen.contains(bytes)) continue;
            seen.insert(bytes);
            _needles.push_back({bytes.toStdString(), name, form});
        }
        for (qsizetype at = 0; at + FRAGMENT_BYTES <= secret_part.size(); ++at) {
            const QByteArray piece = secret_part.mid(at, FRAGMENT_BYTES);
            if (seen.contains(piece)) continue;
            seen.insert(piece);
            _needles.push_back(
                {piece.toStdString(), name, QStringLiteral("a %1-byte piece").arg(FRAGMENT_BYTES)});
        }
        _index.clear();
    }

    // The secrets found in `bytes` (called `where`), one finding per secret with the lines it
    // is on and the forms it has there, except the secrets named in `allowed` (a secret's own
    // file).
    QStringList scan(const QString& where, const QByteArray& bytes,
                     const QStringList& allowed = {}) {
        if (_index.empty()) {
            for (std::size_t i = 0; i < _needles.size(); ++i) {
                _index[std::string_view(_needles[i].bytes).substr(0, FRAGMENT_BYTES)].push_back(i);
            }
        }
        struct Places {
            QList<qsizetype> lines;
            QStringList forms;
        };
        QMap<QString, Places> found;
        const std::string_view text(bytes.constData(), std::size_t(bytes.size()));
        qsizetype line = 1;
        std::size_t counted = 0;
        for (std::size_t at = 0; at + FRAGMENT_BYTES <= text.size(); ++at) {
            const auto hit = _index.find(text.substr(at, FRAGMENT_BYTES));
            if (hit == _index.end()) continue;
            for (const std::size_t i : hit->second) {
                const Needle& needle = _needles[i];
                if (allowed.contains(needle.secret) ||
                    text.substr(at, needle.bytes.size()) != needle.bytes) {
                    continue;
                }
                line += std::count(text.begin() + qsizetype(counted), text.begin() + qsizetype(at),
                                   '\n');
                counted = at;
                Places& places = found[needle.secret];
                if (!places.lines.contains(line)) places.lines << line;
                if (!places.forms.contains(needle.form)) places.forms << needle.form;
            }
        }
        QStringList findings;
        for (auto it = found.cbegin(); it != found.cend(); ++it) {
            QStringList lines;
            for (const qsizetype l : it->lines.mid(0, 5)) lines << QString::number(l);
            if (it->lines.size() > 5) lines << "...";
            findings << QStringLiteral("%1: %2 on line %3 (%4)")
                            .arg(where, it.key(), lines.join(", "), it->forms.join("; "));
        }
        return findings;
    }

  private:
    struct Needle {
        std::string bytes;
        QString secret;
        QString form;
    };
    std::vector<Needle> _needles;
    std::unordered_map<std::string_view, std::vector<std::size_t>> _index;
};

// A secret for the search's own cases: characters that JSON escapes, and bytes whose Base64
// differs between the two alphabets.
const QByteArray SAMPLE_SECRET = "Zq3/x+Yb\"w0T9_kL-mN2pQ7rS8uV4~~~";

// ---------------------------------------------------------------------------------------------
// The log bucket's objects as they arrive: the cloud replaces an object at each upload of the
// same run, so each version is read the moment it is renamed into place.

class UploadRecorder {
  public:
    struct Version {
        QString name;
        QByteArray content;
    };

    explicit UploadRecorder(QString folder) : _folder(std::move(folder)) {
        QDir().mkpath(_folder);
        _inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        _wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (_inotify >= 0 && _wake >= 0 &&
            ::inotify_add_watch(_inotify, QFile::encodeName(_folder).constData(), IN_MOVED_TO) >=
                0) {
            _thread = std::thread([this] { watch(); });
        }
    }
    ~UploadRecorder() {
        if (_thread.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(_wake, &one, sizeof one);
            _thread.join();
        }
        if (_inotify >= 0) ::close(_inotify);
        if (_wake >= 0) ::close(_wake);
    }
    UploadRecorder(const UploadRecorder&) = delete;
    UploadRecorder& operator=(const UploadRecorder&) = delete;

    bool watching() const { return _thread.joinable(); }
    std::vector<Version> versions() const {
        std::lock_guard lock(_mutex);
        return _versions;
    }
    int count_containing(const QByteArray& text) const {
        std::lock_guard lock(_mutex);
        return int(std::count_if(_versions.begin(), _versions.end(),
                                 [&](const Version& v) { return v.content.contains(text); }));
    }

  private:
    void watch() {
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            pollfd fds[2] = {{_inotify, POLLIN, 0}, {_wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if ((fds[1].revents & POLLIN) != 0) return;
            const ssize_t n = ::read(_inotify, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                const QString name = QString::fromUtf8(event->name);
                // Objects are written to a hidden temporary file and renamed into place.
                if ((event->mask & IN_MOVED_TO) == 0 || name.startsWith('.')) continue;
                QFile file(_folder + "/" + name);
                if (!file.open(QIODevice::ReadOnly)) continue;
                const QByteArray content = file.readAll();
                std::lock_guard lock(_mutex);
                _versions.push_back({name, content});
            }
        }
    }

    QString _folder;
    int _inotify = -1;
    int _wake = -1;
    mutable std::mutex _mutex;
    std::vector<Version> _versions;
    std::thread _thread;
};

// ---------------------------------------------------------------------------------------------
// A chat-completions server behind the cloud's /generate: it answers with a fixed dictation
// until it is told to fail, after which every request gets a 503, which the program reports as
// an error and so uploads its log.

class ChatServer {
  public:
    static constexpr const char* REPLY = "Secrets stay where they belong.";

    ChatServer() {
        _server.Post("/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
            ++_requests;
            if (_failing) {
                res.status = 503;
                res.set_content(R"({"error":{"message":"the model is overloaded"}})",
                                "application/json");
                return;
            }
            const QJsonObject answer{{"content", REPLY}, {"display_content", REPLY}};
            const QJsonObject message{
                {"role", "assistant"},
                {"content",
                 QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact))}};
            const QJsonObject body{{"choices", QJsonArray{QJsonObject{{"message", message}}}}};
            res.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(),
                            "application/json");
        });
        _port = _server.bind_to_any_port("127.0.0.1");
        if (_port > 0) _thread = std::thread([this] { _server.listen_after_bind(); });
    }
    ~ChatServer() {
        _server.stop();
        if (_thread.joinable()) _thread.join();
    }
    ChatServer(const ChatServer&) = delete;
    ChatServer& operator=(const ChatServer&) = delete;

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(_port); }
    void fail() { _failing = true; }
    int requests() const { return _requests; }

  private:
    httplib::Server _server;
    int _port = -1;
    std::atomic<bool> _failing = false;
    std::atomic<int> _requests = 0;
    std::thread _thread;
};

// An ID token lifetime short enough that the program refreshes its token several times in one
// session (it refreshes a minute before expiry), so that several ID tokens are looked for.
constexpr int ID_TOKEN_LIFETIME_S = 70;

struct Account {
    QString user_id;
    std::string id_token;  // one the cloud issued to the test itself
};

// The cloud's answer to exchanging `refresh` for an ID token: the account's user id and that
// token, or nothing when the cloud refuses it.
std::optional<Account> exchange(Cloud& cloud, const QString& refresh) {
    const auto answer =
        cloud.process().client()->Post("/refresh_id_token",
                                       QJsonDocument(QJsonObject{{"refresh_token", refresh}})
                                           .toJson(QJsonDocument::Compact)
                                           .toStdString(),
                                       "application/json");
    if (!answer || answer->status != 200) return std::nullopt;
    const auto body = QJsonDocument::fromJson(QByteArray::fromStdString(answer->body)).object();
    return Account{body["user_id"].toString(), body["id_token"].toString().toStdString()};
}

// Signs in as `name` on the cloud's page the way a browser does and exchanges the refresh token
// for an ID token.
std::optional<Account> account_of(Cloud& cloud, const std::string& name) {
    const std::string refresh = localcloud_test::sign_in(cloud.process(), name);
    if (refresh.empty()) return std::nullopt;
    return exchange(cloud, QString::fromStdString(refresh));
}

std::int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

QByteArray read_bytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class SecretsScanTest : public QObject {
    Q_OBJECT

  private slots:
    // The search finds a secret in each form a log line or an upload could carry it, and does
    // not find a text that only resembles it.
    void scanner_finds_every_form_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("form");  // empty: nothing may be found

        const QByteArray token = SAMPLE_SECRET;
        const auto line = [](const QByteArray& what) {
            return "2026-12-17 10:00:00,000 - AppCore - INFO - core/app_core:42 - " + what + "\n";
        };
        QTest::newRow("as it is") << line("token " + token) << "as it is";
        QTest::newRow("inside JSON text")
            << line("body {\"refresh_token\": \"" + json_escaped(token, false) + "\"}")
            << "JSON-escaped";
        QTest::newRow("inside JSON text with escaped slashes")
            << line("{\"t\":\"" + json_escaped(token, true) + "\"}") << "JSON-escaped with \\/";
        QTest::newRow("in a query string")
            << line("GET /callback?token=" + token.toPercentEncoding() + " 200")
            << "percent-encoded";
        QTest::newRow("in Base64") << line("Basic " + token.toBase64()) << "in Base64";
        QTest::newRow("in URL-safe Base64")
            << line(token.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))
            << "in URL-safe Base64";
        QTest::newRow("in hexadecimal") << line(token.toHex()) << "in hexadecimal";
        QTest::newRow("cut short") << line("token " + token.left(20) + "...") << "a 16-byte piece";
        QTest::newRow("at the very end") << token.right(16) << "a 16-byte piece";
        QTest::newRow("one character changed")
            << line("token " + QByteArray(token).replace(8, 1, "!")) << "a 16-byte piece";
        QTest::newRow("a piece too short") << line("token " + token.mid(3, 15)) << QString();
        QTest::newRow("an unrelated line") << line("Refresh token loaded.") << QString();
    }
    void scanner_finds_every_form() {
        QFETCH(QByteArray, text);
        QFETCH(QString, form);
        SecretScanner scanner;
        scanner.add("the token", SAMPLE_SECRET, SAMPLE_SECRET);
        const QStringList found = scanner.scan("app.log", text);
        if (form.isEmpty()) {
            QVERIFY2(found.isEmpty(), qPrintable(found.join('\n')));
        } else {
            QVERIFY2(!found.isEmpty(), "the secret was not found");
            QVERIFY2(std::any_of(found.begin(), found.end(),
                                 [&](const QString& f) { return f.contains(form); }),
                     qPrintable(found.join('\n')));
            // The finding says where, never what.
            QVERIFY(!found.join('\n').contains(SAMPLE_SECRET.left(8)));
        }
        // The secret's own file may hold it.
        QVERIFY(scanner.scan("key file", text, {"the token"}).isEmpty());
    }

    // A whole session of the real program, then the search of everything it left behind.
    void session_leaves_no_secret() {
        Hands hands;
        QVERIFY2(hands.valid(), "no X display");
        QVERIFY2(QFileInfo(QStringLiteral("/usr/bin/chromium")).isExecutable(),
                 "Debian's chromium is not installed");
        ChatServer chat;
        Cloud cloud(
            {"--llm-url", chat.url(), "--token-lifetime", QString::number(ID_TOKEN_LIFETIME_S)});
        QVERIFY2(cloud.start(), qPrintable(cloud.log()));
        UploadRecorder uploads(cloud.data_dir() + "/uploads/velmora-log");
        QVERIFY(uploads.watching());

        const std::string name = "Mallory";
        QVERIFY(set_account_settings(cloud, name, direct_mic_settings()));
        const auto account = account_of(cloud, name);
        QVERIFY(account && !account->user_id.isEmpty());
        const std::int64_t first_second = unix_seconds() - 1;

        Home home;
        home.use_speech(std::string(VELMORA_SECRETS_SPEECH));
        PasteTargetProcess target(VELMORA_PASTE_TARGET);
        QVERIFY(target.wait_for_focus(hands.display()));
        std::optional<int> exit_code;
        {
            Velmora app(VELMORA_PROGRAM, home,
                        home.environment(cloud.env(), VELMORA_HEADLESS_BROWSER));
            Browser browser(home.browser_profile());
            QVERIFY(app.started());
            const auto signed_in = sign_in_through_browser(app, hands, browser, "Mallory");
            QVERIFY2(signed_in.isEmpty(), qPrintable(signed_in + "\n" + tail(home.log())));

            // One dictation typed into the other application.
            auto step = switch_mic(app, hands, true);
            QVERIFY2(step.isEmpty(), qPrintable(step));
            step = focus_paste_target(hands, target, app.state());
            QVERIFY2(step.isEmpty(), qPrintable(step));
            QVERIFY2(wait_until([&] { return target.text() == ChatServer::REPLY; }, 60s),
                     qPrintable(target.text() + "\n" + tail(home.log())));
            step = switch_mic(app, hands, false);
            QVERIFY2(step.isEmpty(), qPrintable(step));

            // The model fails on the next sentence: the error uploads the whole log so far.
            chat.fail();
            const auto report_uploaded = [&] {
                const int before = uploads.count_containing("API Error");
                auto why = switch_mic(app, hands, true);
                if (why.isEmpty() &&
                    !wait_until([&] { return uploads.count_containing("API Error") > before; },
                                60s)) {
                    why = "no log with the error reached the bucket";
                }
                const auto off = switch_mic(app, hands, false);
                return why.isEmpty() ? off : why;
            };
            step = report_uploaded();
            QVERIFY2(step.isEmpty(), qPrintable(step + "\n" + tail(home.log())));

            // Each "raise" of another start logs a line: enough of them fill the log past its
            // limit, and it rotates.
            const QString rotated = home.log_path() + ".1";
            QElapsedTimer clock;
            clock.start();
            int raises = 0;
            while (!QFileInfo::exists(rotated) && raises < 50000) {
                if (!ask(home.socket_path(), "raise")) break;
                ++raises;
            }
            qInfo("the log rotated after %d raise requests in %lld ms", raises, clock.elapsed());
            QVERIFY2(QFileInfo::exists(rotated), "the log did not rotate");

            // An error after the rotation uploads the new log file.
            step = report_uploaded();
            QVERIFY2(step.isEmpty(), qPrintable(step + "\n" + tail(home.log())));

            QVERIFY(app.click(hands, "MenuCloseButton"));
            exit_code = app.wait_exit(30s);
        }
        QCOMPARE(exit_code, std::optional<int>(0));
        const std::int64_t last_second = unix_seconds() + 1;

        // The secrets, as the program holds them.
        const QByteArray own_data = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", home.path("data").toUtf8());
        const auto refresh_token = velmora::backend::RefreshTokenService().load_token();
        qputenv("XDG_DATA_HOME", own_data);
        QVERIFY2(refresh_token && !refresh_token->empty(), "the vault holds no refresh token");
        const QString vault = home.path("data") + "/Velmora";
        const QByteArray key_text = read_bytes(vault + "/velmora_token.key");
        const QByteArray key = QByteArray::fromBase64(key_text, QByteArray::Base64UrlEncoding);
        QCOMPARE(key_text.size(), 44);
        QCOMPARE(key.size(), 32);

        SecretScanner scanner;
        const QByteArray refresh = QByteArray::fromStdString(*refresh_token);
        scanner.add("the refresh token", refresh, refresh);
        scanner.add("the vault key", key_text, key_text);
        scanner.add("the vault key", key, key);
        // The cloud's ID tokens are signed, not stored: every token it can have issued this
        // account during the session is made again with its key, one per second.
        const velmora::localcloud::IdTokens signer(
            std::filesystem::path(cloud.data_dir().toStdString()) / "id_token.key");
        int id_tokens = 0;
        bool reproduced = false;
        for (std::int64_t t = first_second - 1; t <= last_second; ++t) {
            const std::string token = signer.issue(
                account->user_id.toStdString(), std::chrono::seconds(ID_TOKEN_LIFETIME_S),
                std::chrono::system_clock::time_point(std::chrono::seconds(t)));
            reproduced = reproduced || token == account->id_token;
            const QByteArray bytes = QByteArray::fromStdString(token);
            scanner.add("an ID token", bytes, bytes.mid(bytes.lastIndexOf('.') + 1));
            ++id_tokens;
        }
        QVERIFY2(reproduced, "the ID tokens made again differ from the one the cloud issued");

        // The refresh token is the one the browser brought: the cloud knows it for this account.
        const auto exchanged = exchange(cloud, QString::fromUtf8(refresh));
        QVERIFY(exchanged);
        QCOMPARE(exchanged->user_id, account->user_id);

        // Everything the program wrote: its log and the rotated ones, its stored settings and
        // the vault (the key file may hold the key), and its output.
        QStringList findings;
        int files = 0;
        int rotated_logs = 0;
        for (const char* folder : {"state", "config", "data", "cache"}) {
            QDirIterator it(home.path(folder), QDir::Files | QDir::Hidden | QDir::System,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                const QString shown = QDir(home.path()).relativeFilePath(path);
                if (QFileInfo(path).fileName().startsWith("app.log.")) ++rotated_logs;
                const QStringList allowed = path.endsWith("/velmora_token.key")
                                                ? QStringList{"the vault key"}
                                                : QStringList{};
                findings += scanner.scan(shown, read_bytes(path), allowed);
                ++files;
            }
        }
        for (const QString& output : QDir(home.path()).entryList({"velmora-*.out"}, QDir::Files)) {
            findings += scanner.scan(output, read_bytes(home.path(output)));
            ++files;
        }
        // Every object the log bucket received, each version of it.
        const auto received = uploads.versions();
        for (std::size_t i = 0; i < received.size(); ++i) {
            findings +=
                scanner.scan(QStringLiteral("upload %1 (%2)").arg(i + 1).arg(received[i].name),
                             received[i].content);
        }
        const auto served = cloud.log().count(QRegularExpression("POST /upload/\\S+ 200"));
        qInfo(
            "searched %d files (%d rotated logs) and %zu uploads for the refresh token, the "
            "vault key and %d possible ID tokens; %d chat requests",
            files, rotated_logs, received.size(), id_tokens, chat.requests());
        for (const QString& finding : findings) qWarning("secret found: %s", qPrintable(finding));
        QVERIFY2(findings.isEmpty(), qPrintable(QStringLiteral("%1 secrets found, the first: %2")
                                                    .arg(findings.size())
                                                    .arg(findings.value(0))));

        // What was searched is what there was: the rotation left a backup, both error reports
        // reached the bucket after the start's upload, and no upload went unseen.
        QVERIFY(rotated_logs >= 1);
        QVERIFY(uploads.count_containing("API Error") >= 2);
        QVERIFY(received.size() >= 3);
        QCOMPARE(qsizetype(received.size()), served);
    }
};

QTEST_MAIN(SecretsScanTest)
#include "test_secrets_scan.moc"
