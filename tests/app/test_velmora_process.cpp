// The velmora executable as a person starts and ends it, in a process of its own: a second start
// while one runs brings that one forward and ends at once, a run that was killed leaves nothing
// that stops the next start, SIGTERM or SIGINT end it in order with status 0, and a start that
// cannot reach its server or has a wrong setting says so on the login view (and, for a server
// that comes back, goes on to the recording view against the real local cloud).

#include <signal.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>

#include "app/instance_channel.h"
#include "backend/refresh_token_service.h"
#include "localcloud/local_cloud_process.h"
#include "logging/log_file.h"

using namespace velmora;

namespace {

const QString PROGRAM = QStringLiteral(VELMORA_PROGRAM);

QString log_text() {
    QFile log(QString::fromStdString(logging::log_file_path().string()));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

QJsonObject state() {
    const auto answer = app::ask_running_instance(app::instance_socket_path(), "state");
    return answer ? QJsonDocument::fromJson(*answer).object() : QJsonObject();
}

// Starts the program with the state description on and waits for its login view (the cloud is
// out of reach, so no stored sign-in is confirmed). `settings` replace those of the environment.
bool start(QProcess& program, const std::map<QString, QString>& settings = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELMORA_TEST_PROBE", "1");
    for (const auto& [name, value] : settings) env.insert(name, value);
    program.setProcessEnvironment(env);
    program.setProgram(PROGRAM);
    program.start();
    if (!program.waitForStarted(10000)) return false;
    return QTest::qWaitFor([] { return state()["view"].toString() == "login"; }, 30000);
}

// The visible widget of that object name in the state description, or an empty object.
QJsonObject widget(const QJsonObject& described, const QString& name) {
    for (const auto& entry : described["widgets"].toArray()) {
        if (entry.toObject()["name"].toString() == name) return entry.toObject();
    }
    return {};
}

// A local port nobody listens on.
int closed_port() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

void stop(QProcess& program) {
    if (program.state() == QProcess::NotRunning) return;
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    if (!program.waitForFinished(10000)) {
        program.kill();
        program.waitForFinished();
    }
}

}  // namespace

class VelmoraProcessTest : public QObject {
    Q_OBJECT

  private slots:
    void a_second_start_brings_the_first_forward() {
        QProcess first;
        QVERIFY2(start(first), qPrintable(log_text()));
        QProcess second;
        second.start(PROGRAM, {});
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(second.readAllStandardOutput().contains("already running"));
        QVERIFY(QTest::qWaitFor(
            [] { return log_text().contains("Another start asked for the window"); }, 5000));
        // The first one goes on, and its log is its own: the second start wrote no file.
        QCOMPARE(first.state(), QProcess::Running);
        QCOMPARE(state()["view"].toString(), QString("login"));
        QCOMPARE(log_text().count("Logging setup complete."), 1);
        stop(first);
        QCOMPARE(first.exitCode(), 0);
    }

    // A start of the real program logs no error about a font: the style sheet names only
    // fonts the program has, so nothing is reported at every start that nobody can fix.
    void a_start_logs_no_font_error() {
        QProcess program;
        QVERIFY2(start(program), qPrintable(log_text()));
        const QString log = log_text();
        stop(program);
        QVERIFY(log.contains("Successfully loaded font: "));
        for (const QString& line : log.split('\n')) {
            const bool error = line.contains(" - ERROR - ") || line.contains(" - CRITICAL - ");
            QVERIFY2(!(error && line.contains("font", Qt::CaseInsensitive)), qPrintable(line));
        }
    }

    void a_killed_run_does_not_block_the_next() {
        QProcess killed;
        QVERIFY(start(killed));
        killed.kill();
        QVERIFY(killed.waitForFinished(10000));
        // Its socket file stays behind, answering nobody.
        QVERIFY(QFile::exists(app::instance_socket_path()));
        QProcess next;
        QVERIFY2(start(next), qPrintable(log_text()));
        stop(next);
        QCOMPARE(next.exitCode(), 0);
    }

    // A start with a stored sign-in that cannot be checked says on the login view why, in words
    // a person understands, keeps the stored token and the login button usable.
    void start_up_says_what_stands_in_the_way_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("value");  // {port}: a closed local port
        QTest::addColumn<QString>("status");
        QTest::newRow("server out of reach")
            << "CLOUD_FUNCTION_URL"
            << "https://127.0.0.1:{port}"
            << "Velmora cannot reach its server at https://127.0.0.1:{port}; it keeps trying.";
        QTest::newRow("backend address not a web address")
            << "CLOUD_FUNCTION_URL"
            << "not a url"
            << "The setting CLOUD_FUNCTION_URL is not a web address: not a url";
        QTest::newRow("certificate file missing")
            << "VELMORA_EXTRA_CA_FILE"
            << "/nonexistent/velmora-ca.pem"
            << "The certificate file named by VELMORA_EXTRA_CA_FILE does not exist: "
               "/nonexistent/velmora-ca.pem";
    }
    void start_up_says_what_stands_in_the_way() {
        QFETCH(QString, setting);
        QFETCH(QString, value);
        QFETCH(QString, status);
        const QString port = QString::number(closed_port());
        value.replace("{port}", port);
        status.replace("{port}", port);
        QVERIFY(backend::RefreshTokenService().save_token("rt-kept"));
        QProcess program;
        QVERIFY2(start(program, {{setting, value}}), qPrintable(log_text()));
        QVERIFY2(
            QTest::qWaitFor([&] { return state()["status_text"].toString() == status; }, 20000),
            qPrintable(state()["status_text"].toString()));
        const QJsonObject described = state();
        QCOMPARE(described["view"].toString(), QString("login"));
        QVERIFY(widget(described, "LoginButton")["enabled"].toBool());
        stop(program);
        QCOMPARE(program.exitCode(), 0);
        QCOMPARE(backend::RefreshTokenService().load_token(),
                 std::optional<std::string>("rt-kept"));
        QVERIFY(!log_text().contains("rt-kept"));
        QVERIFY(backend::RefreshTokenService().delete_token());
    }

    // The server is down at start-up and comes back: the stored sign-in is checked again on its
    // own, and the start goes on as a normal start, up to the recording view. The real local
    // cloud, stopped and started again on the same address with the same accounts.
    void a_server_that_comes_back_is_found() {
        QTemporaryDir dir;
        const QString cloud_dir = dir.path() + "/cloud";
        std::map<QString, QString> settings;
        int https_port = 0;
        int wss_port = 0;
        {
            localcloud_test::LocalCloud cloud(cloud_dir);
            QVERIFY2(cloud.wait_ready(), qPrintable(cloud.log()));
            const std::string token = localcloud_test::sign_in(cloud, "ada");
            QVERIFY2(!token.empty(), qPrintable(cloud.log()));
            QVERIFY(backend::RefreshTokenService().save_token(token));
            for (const auto& [name, value] : cloud.env) {
                settings[QString::fromStdString(name)] = QString::fromStdString(value);
            }
            https_port = cloud.https_port;
            wss_port = static_cast<int>(cloud.wss_port);
        }
        const QString down = "Velmora cannot reach its server at " +
                             settings["CLOUD_FUNCTION_URL"] + "; it keeps trying.";

        QProcess program;
        QVERIFY2(start(program, settings), qPrintable(log_text()));
        QVERIFY2(QTest::qWaitFor([&] { return state()["status_text"].toString() == down; }, 20000),
                 qPrintable(state()["status_text"].toString()));
        QVERIFY(widget(state(), "LoginButton")["enabled"].toBool());
        QVERIFY(backend::RefreshTokenService().load_token().has_value());

        localcloud_test::LocalCloud again(
            cloud_dir, QStringList{"--ports", QString("%1,%2").arg(https_port).arg(wss_port)});
        QVERIFY2(again.wait_ready(), qPrintable(again.log()));
        QVERIFY2(QTest::qWaitFor([] { return state()["view"].toString() == "recording"; }, 60000),
                 qPrintable(log_text().right(3000)));
        QVERIFY(log_text().contains("The server answered the check of the stored sign-in."));
        stop(program);
        QCOMPARE(program.exitCode(), 0);
        QVERIFY(backend::RefreshTokenService().delete_token());
    }

    void quit_signals_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
    }
    void quit_signals() {
        QFETCH(int, signal);
        QProcess program;
        QVERIFY(start(program));
        const auto sent = std::chrono::steady_clock::now();
        ::kill(static_cast<pid_t>(program.processId()), signal);
        QVERIFY(program.waitForFinished(10000));
        const auto took =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                .count();
        qInfo("ended %.0f ms after the signal", took);
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        const QString log = log_text();
        QVERIFY(log.contains(
            QStringLiteral("Received signal %1; closing the application.").arg(signal)));
        // The orderly shutdown ran, and the last line says the process finished.
        QVERIFY(log.contains("Shutdown complete; quitting."));
        QVERIFY2(log.endsWith("Application process finished with exit status 0.\n"),
                 qPrintable(log.right(300)));
    }
};

QTEST_GUILESS_MAIN(VelmoraProcessTest)
#include "test_velmora_process.moc"
