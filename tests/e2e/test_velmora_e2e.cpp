// The real `velmora` program used as a person uses it: its own process on the X display, the
// real local cloud behind it, clicks and keys through XTest, and what the program shows read
// through its state query. Each case starts its own program; the local cloud is shared, with an
// account of its own per case.

#include <QApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "backend/refresh_token_service.h"
#include "e2e/e2e_support.h"
#include "localcloud/dictation_formatter.h"
#include "support/fake_storage.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

// A chat-completions server that takes connections and never answers: a /generate forwarded to
// it stays in flight for as long as the test wants.
class SilentChatServer {
  public:
    SilentChatServer() {
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                socket->setParent(&_server);
                ++_connections;
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort()); }
    int connections() const { return _connections; }

  private:
    QTcpServer _server;
    int _connections = 0;
};

QString test_home_file(const QString& name) {
    return QDir(qEnvironmentVariable("VELMORA_TEST_HOME", QDir::tempPath())).filePath(name);
}

}  // namespace

class VelmoraEndToEndTest : public QObject {
    Q_OBJECT

    Hands _hands;
    std::unique_ptr<Cloud> _cloud;
    const Programs _programs{VELMORA_PROGRAM, VELMORA_PASTE_TARGET, VELMORA_HEADLESS_BROWSER,
                             VELMORA_E2E_SPEECH};

    // A home whose data folder holds a refresh token of a new account `name`, as after a
    // sign-in through the page; the microphone hears the test's sentence. An account that
    // dictates listens without a wake word.
    enum class Mic { WakeWord, Direct };
    bool signed_in_home(Home& home, Cloud& cloud, const std::string& name, Mic mic) const {
        const std::string token = localcloud_test::sign_in(cloud.process(), name);
        if (token.empty()) return false;
        if (mic == Mic::Direct && !set_account_settings(cloud, name, direct_mic_settings())) {
            return false;
        }
        const QByteArray own = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", home.path("data").toUtf8());
        const bool saved = velmora::backend::RefreshTokenService().save_token(token);
        qputenv("XDG_DATA_HOME", own);
        home.use_speech(_programs.speech);
        return saved;
    }

    std::unique_ptr<Velmora> start(const Home& home, Cloud& cloud) {
        return std::make_unique<Velmora>(_programs.velmora, home,
                                         home.environment(cloud.env(), _programs.browser));
    }

    // Closes the program with its Close button; its exit status, or -1 when it did not end.
    int close(Velmora& app, const char* what) {
        QElapsedTimer clock;
        clock.start();
        if (!app.click(_hands, "MenuCloseButton")) return -1;
        qint64 ms = 0;
        const auto code = app.wait_exit(30s, &clock, &ms);
        qInfo("%s: closed in %lld ms", what, ms);
        return code.value_or(-1);
    }

    // Opens the settings window from the menu; the radio button of direct activation in it.
    std::optional<Widget> open_settings(Velmora& app) {
        if (!app.click(_hands, "MenuSettingsButton")) return std::nullopt;
        return app
            .wait_for([](const State& s) {
                return s.widget_with_text("Turn on mic directly").has_value();
            })
            .widget_with_text("Turn on mic directly");
    }

  private slots:
    void initTestCase() {
        QVERIFY2(_hands.valid(), "no X display");
        QVERIFY2(QFileInfo(QStringLiteral("/usr/bin/chromium")).isExecutable(),
                 "Debian's chromium is not installed");
        _cloud = std::make_unique<Cloud>();
        QVERIFY2(_cloud->start(), qPrintable(_cloud->log()));
    }
    void cleanupTestCase() { _cloud.reset(); }

    // Sign-in through the browser, the microphone on, the sentence typed into another
    // application and shown in the window: what the demo does.
    void dictation_into_another_application() {
        QElapsedTimer clock;
        clock.start();
        const auto run =
            dictate_once(_programs, *_cloud, _hands, "Ada", test_home_file("dictation.png"));
        qInfo(
            "dictation: sign-in %lld ms, microphone on to text %lld ms, close %lld ms, "
            "whole case %lld ms",
            run.sign_in_ms, run.text_ms, run.close_ms, clock.elapsed());
        if (!run.failure.isEmpty()) qWarning("%s", qPrintable(tail(run.app_log)));
        QVERIFY2(run.failure.isEmpty(), qPrintable(run.failure + "\n" + tail(_cloud->log())));
        qInfo("said \"%s\", recognised \"%s\", typed \"%s\"", VELMORA_E2E_SENTENCE,
              qPrintable(run.recognised), qPrintable(run.typed));
        QVERIFY(!run.recognised.isEmpty());
        // The cloud's offline formatter made the text from the transcript, and the program
        // typed and showed exactly that.
        QCOMPARE(run.typed, QString::fromStdString(velmora::localcloud::format_dictation(
                                run.recognised.toStdString())));
        QCOMPARE(run.display_text, run.typed);
        QVERIFY(_cloud->log().contains("sign-in: a refresh token was issued"));
        QCOMPARE(run.exit_code, 0);
    }

    // With the window collapsed to the circle, the text of the next dictation shows in the
    // bubble beside it.
    void dictation_while_collapsed() {
        Home home;
        QVERIFY(signed_in_home(home, *_cloud, "Grace", Mic::Direct));
        PasteTargetProcess target(_programs.paste_target);
        QVERIFY(target.wait_for_focus(_hands.display()));
        auto app = start(home, *_cloud);
        QCOMPARE(app->wait_for_view("recording", 60s).view(), QString("recording"));

        const auto on = switch_mic(*app, _hands, true);
        QVERIFY2(on.isEmpty(), qPrintable(on));
        QVERIFY(app->click(_hands, "CollapseButton"));
        // The circle flies to its place: it is there once two answers agree on where it is.
        QRect last_place;
        const State collapsed = app->wait_for([&last_place](const State& s) {
            const bool settled = s.circle_rect() == last_place;
            last_place = s.circle_rect();
            return s.circle_visible() && !s.main_window_visible() && settled;
        });
        QVERIFY2(collapsed.circle_visible(), "the circle did not show");
        QVERIFY(!collapsed.main_window_visible());
        const auto focused = focus_paste_target(_hands, target, collapsed);
        QVERIFY2(focused.isEmpty(), qPrintable(focused));

        QVERIFY2(wait_until([&] { return !target.text().isEmpty(); }, 60s),
                 qPrintable(tail(home.log())));
        const State bubble = app->wait_for(
            [](const State& s) { return s.bubble_visible() && !s.bubble_text().isEmpty(); }, 15s);
        QVERIFY2(bubble.bubble_visible(), "the bubble did not show");
        QCOMPARE(bubble.bubble_text(), target.text());
        QVERIFY(screenshot(_hands, test_home_file("collapsed.png")));
        QVERIFY(!bubble.main_window_visible());

        // A click on the circle's lower half brings the window back (the upper half is the
        // microphone's) and the bubble goes with the circle.
        const QRect circle = bubble.circle_rect();
        _hands.click(QPoint(circle.center().x(), circle.top() + circle.height() * 3 / 4));
        const State restored = app->wait_for(
            [](const State& s) { return s.main_window_visible() && !s.circle_visible(); }, 15s);
        QVERIFY2(restored.main_window_visible(),
                 "a click on the circle did not restore the window");
        QVERIFY(!restored.bubble_visible());

        // The desktop session's stop ends it in order, as the close button does.
        app->process().terminate();
        QCOMPARE(app->wait_exit(), std::optional<int>(0));
    }

    // The activation mode chosen in the settings window is still chosen after a restart.
    void activation_mode_kept_across_restarts() {
        Home home;
        QVERIFY(signed_in_home(home, *_cloud, "Hedy", Mic::WakeWord));
        {
            auto app = start(home, *_cloud);
            QCOMPARE(app->wait_for_view("recording", 60s).view(), QString("recording"));
            const auto direct = open_settings(*app);
            QVERIFY2(direct, "the settings window shows no direct activation choice");
            QVERIFY2(!direct->checked, "a new account starts with the wake word");
            QVERIFY(screenshot(_hands, test_home_file("settings.png")));
            _hands.click(direct->centre());
            QVERIFY(app->wait_for([](const State& s) {
                           const auto radio = s.widget_with_text("Turn on mic directly");
                           return radio && radio->checked;
                       })
                        .widget_with_text("Turn on mic directly")
                        .value_or(Widget())
                        .checked);
            const auto saves_before = _cloud->log().count("POST /settings 200");
            QVERIFY(app->click(_hands, "SaveButton"));
            // The save's confirmation box; Enter closes it.
            QVERIFY(
                app->wait_for([](const State& s) { return s.window("Save Settings").has_value(); })
                    .window("Save Settings"));
            _hands.press_key(XK_Return);
            QVERIFY(app->wait_for([](const State& s) {
                           return !s.window("Save Settings") &&
                                  !s.widget_with_text("Turn on mic directly");
                       })
                        .answered());
            // The save runs in the background; the program is closed once it reached the cloud.
            QVERIFY2(
                wait_until([&] { return _cloud->log().count("POST /settings 200") > saves_before; },
                           20s),
                qPrintable(tail(_cloud->log())));
            QCOMPARE(close(*app, "settings"), 0);
        }
        auto again = start(home, *_cloud);
        QCOMPARE(again->wait_for_view("recording", 60s).view(), QString("recording"));
        const auto direct = open_settings(*again);
        QVERIFY(direct);
        QVERIFY2(direct->checked, "the direct activation was not kept");
        QVERIFY(again->click(_hands, "ExitButton"));
        QCOMPARE(close(*again, "settings restart"), 0);
    }

    // After a logout the next start shows the login view: the token is gone.
    void logout_kept_across_restarts() {
        Home home;
        QVERIFY(signed_in_home(home, *_cloud, "Barbara", Mic::WakeWord));
        const QString token_file = home.path("data") + "/Velmora/velmora_refresh.token";
        QVERIFY(QFileInfo::exists(token_file));
        {
            auto app = start(home, *_cloud);
            QCOMPARE(app->wait_for_view("recording", 60s).view(), QString("recording"));
            QVERIFY(app->click(_hands, "MenuLogoutButton"));
            // A confirmation, when the program asks for one, is answered with Enter.
            const State after = app->wait_for([](const State& s) {
                return s.view() == "login" || !s.json()["windows"].toArray().isEmpty();
            });
            if (after.view() != "login") _hands.press_key(XK_Return);
            QCOMPARE(app->wait_for_view("login").view(), QString("login"));
            QVERIFY(!QFileInfo::exists(token_file));
            QCOMPARE(close(*app, "logout"), 0);
        }
        auto again = start(home, *_cloud);
        QCOMPARE(again->wait_for([](const State& s) { return s.view() != "loading"; }, 60s).view(),
                 QString("login"));
        QCOMPARE(close(*again, "logout restart"), 0);
    }

    // Closing the program while its /generate request waits for the language model ends it at
    // once, and nothing is typed afterwards.
    void quit_while_generating() {
        SilentChatServer chat;
        Cloud cloud({"--llm-url", chat.url()});
        QVERIFY2(cloud.start(), qPrintable(cloud.log()));
        Home home;
        QVERIFY(signed_in_home(home, cloud, "Katherine", Mic::Direct));
        PasteTargetProcess target(_programs.paste_target);
        QVERIFY(target.wait_for_focus(_hands.display()));
        auto app = start(home, cloud);
        QCOMPARE(app->wait_for_view("recording", 60s).view(), QString("recording"));
        const auto on = switch_mic(*app, _hands, true);
        QVERIFY2(on.isEmpty(), qPrintable(on));
        const auto focused = focus_paste_target(_hands, target, app->state());
        QVERIFY2(focused.isEmpty(), qPrintable(focused));
        QVERIFY2(wait_until([&] { return chat.connections() > 0; }, 60s),
                 qPrintable(tail(cloud.log()) + "\n" + tail(home.log())));

        QElapsedTimer clock;
        clock.start();
        QVERIFY(app->click(_hands, "MenuCloseButton"));
        qint64 ms = 0;
        const auto code = app->wait_exit(30s, &clock, &ms);
        qInfo("quit with /generate in flight: the process ended %lld ms after the click", ms);
        QCOMPARE(code, std::optional<int>(0));
        QTest::qWait(2000);
        QCOMPARE(target.text(), QString());
    }

    // A start-up that cannot read its resources ends with status 1 after telling the person,
    // and its log reaches the log bucket.
    void fatal_start_up_error() {
        FakeStorage storage;
        Home home;
        const QString not_a_folder = home.path("resources-file");
        QFile file(not_a_folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        auto env = home.environment({}, _programs.browser);
        env.insert("VELMORA_RESOURCE_DIR", not_a_folder);
        env.insert("VELMORA_LOG_UPLOAD_URL", QString::fromStdString(storage.url()));
        Velmora app(_programs.velmora, home, env);
        QVERIFY(app.started());
        const State shown =
            app.wait_for([](const State& s) { return s.window("Application Error").has_value(); });
        const auto box = shown.window("Application Error");
        QVERIFY2(box, qPrintable(app.output()));
        QVERIFY(box.value_or(QJsonObject())["modal"].toBool());
        _hands.press_key(XK_Return);
        QCOMPARE(app.wait_exit(30s), std::optional<int>(1));

        const QString log = home.log();
        const auto critical = log.indexOf("application failed to run", 0, Qt::CaseInsensitive);
        QVERIFY2(critical >= 0, qPrintable(tail(log)));
        QVERIFY(log.lastIndexOf('\n', critical) < log.lastIndexOf("CRITICAL", critical));
        QVERIFY(storage.wait_for(1, 0));
        const auto uploads = storage.received();
        qInfo("fatal start-up: the log arrived as \"%s\" in bucket \"%s\"",
              uploads.front().name.c_str(), uploads.front().bucket.c_str());
        QVERIFY(QString::fromStdString(uploads.front().name).contains("log"));
        QVERIFY(QString::fromStdString(uploads.front().body)
                    .contains("application failed to run", Qt::CaseInsensitive));
    }

    // The version needs no display.
    void version_without_display() {
        QProcess process;
        auto env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        process.setProcessEnvironment(env);
        process.start(_programs.velmora, {"--version"});
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()).trimmed(),
                 QString("velmora 0.1.0"));
    }
};

QTEST_MAIN(VelmoraEndToEndTest)
#include "test_velmora_e2e.moc"
