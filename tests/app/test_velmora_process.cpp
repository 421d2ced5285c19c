// The velmora executable as a person starts and ends it, in a process of its own: a second start
// while one runs brings that one forward and ends at once, a run that was killed leaves nothing
// that stops the next start, and SIGTERM or SIGINT end it in order with status 0.

#include <signal.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>
#include <chrono>

#include "app/instance_channel.h"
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
// out of reach, so no stored sign-in is confirmed).
bool start(QProcess& program) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELMORA_TEST_PROBE", "1");
    program.setProcessEnvironment(env);
    program.setProgram(PROGRAM);
    program.start();
    if (!program.waitForStarted(10000)) return false;
    return QTest::qWaitFor([] { return state()["view"].toString() == "login"; }, 30000);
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
