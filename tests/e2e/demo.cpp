// velmora-demo: the program used once from start to finish on whatever X display and JACK server
// the environment names (scripts/demo makes both), with the local cloud behind it: a sign-in
// through a headless browser, one spoken sentence as the microphone's sound, and the text it
// becomes typed into another application's field. Prints what was said, what the cloud
// recognised, what arrived, and where the screenshot is; status 0 only when the text arrived.
//
//   velmora-demo [--velmora PATH] [--localcloud PATH] [SCREENSHOT.png]
//
// --velmora and --localcloud run other builds of the two programs (an installed pair) instead of
// this build tree's.

#include <QApplication>
#include <QFileInfo>
#include <cstdio>

#include "e2e/e2e_support.h"

namespace {

void print(const QString& line) {
    std::fputs(qPrintable(line + '\n'), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // Under CTest the picture goes to the test's own folder.
    QString screenshot_path = QDir(qEnvironmentVariable("VELMORA_TEST_HOME", QDir::tempPath()))
                                  .filePath("velmora-demo.png");
    e2e::Programs programs{VELMORA_PROGRAM, VELMORA_PASTE_TARGET, VELMORA_HEADLESS_BROWSER,
                           VELMORA_E2E_SPEECH};
    QString cloud_program = localcloud_test::PROGRAM;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--velmora" && i + 1 < args.size()) {
            programs.velmora = args[++i];
        } else if (args[i] == "--localcloud" && i + 1 < args.size()) {
            cloud_program = args[++i];
        } else if (args[i].startsWith("--")) {
            print("velmora-demo: unknown option " + args[i]);
            return 2;
        } else {
            screenshot_path = args[i];
        }
    }
    screenshot_path = QFileInfo(screenshot_path).absoluteFilePath();
    const QString said = QStringLiteral(VELMORA_E2E_SENTENCE);

    e2e::Hands hands;
    if (!hands.valid()) {
        print("velmora-demo: no X display to work on (DISPLAY is \"" +
              qEnvironmentVariable("DISPLAY") + "\")");
        return 1;
    }
    e2e::Cloud cloud({}, cloud_program);
    if (!cloud.start()) {
        print("velmora-demo: the local cloud did not start");
        print(e2e::tail(cloud.log()));
        return 1;
    }

    QElapsedTimer clock;
    clock.start();
    const auto run = e2e::dictate_once(programs, cloud, hands, "Demo", screenshot_path);
    QString failure = run.failure;
    if (failure.isEmpty() && run.typed.isEmpty()) failure = "no text was typed";
    // The window shows the pasted text, shortened with "…" when it is long.
    const QString shown = run.display_text.endsWith(QChar(0x2026))
                              ? run.display_text.chopped(1).trimmed()
                              : run.display_text;
    if (failure.isEmpty() && !run.typed.startsWith(shown)) {
        failure = "the typed text \"" + run.typed + "\" is not what velmora showed (\"" +
                  run.display_text + "\")";
    }
    if (!failure.isEmpty()) {
        // The cloud logs a stream when it ends, which the program's exit has just done.
        QTest::qWait(1000);
        print("velmora-demo: " + failure.section('\n', 0, 0));
        if (failure.contains('\n')) print(failure.section('\n', 1));
        print("--- velmora log (end) ---\n" + e2e::tail(run.app_log));
        print("--- local cloud log (end) ---\n" + e2e::tail(cloud.log()));
        return 1;
    }
    print("said: " + said);
    print("recognised: " +
          (run.recognised.isEmpty()
               ? QStringLiteral("(not in velmora's log; the local cloud does not log transcripts)")
               : run.recognised + "  (the transcript the local cloud sent, from velmora's log)"));
    print("typed: " + run.typed);
    print("screenshot: " + run.screenshot);
    print(QStringLiteral("timings: sign-in %1 ms, microphone on to text %2 ms, close %3 ms, "
                         "whole run %4 ms")
              .arg(run.sign_in_ms)
              .arg(run.text_ms)
              .arg(run.close_ms)
              .arg(clock.elapsed()));
    return 0;
}
