// The permission checks on Linux against the real system: a capture device that PortAudio
// opens (ALSA's default device reading speech, paced by the `jack` fixture) or none at all, the
// live microphone test reading that speech, an X display with and without XTEST (the `xvfb`
// fixture and a server of the test's own) or none, and the desktop's sound settings found on
// PATH and started with an argument list.

#include <portaudio.h>

#include <QProcess>
#include <QtTest>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "permissions/permissions.h"
#include "platform/permissions.h"
#include "support/alsa_capture.h"
#include "support/log_capture.h"

// Xlib after Qt: its macros would break Qt's headers.
#include <X11/Xlib.h>

using namespace velmora;
namespace fs = std::filesystem;

namespace {

QByteArray read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

int peak(const QByteArray& pcm) {
    int highest = 0;
    for (qsizetype i = 0; i + 1 < pcm.size(); i += 2) {
        const auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[i]) |
                                                      (static_cast<std::uint8_t>(pcm[i + 1]) << 8));
        highest = std::max(highest, std::abs(int(sample)));
    }
    return highest;
}

void write_executable(const fs::path& path, const std::string& script) {
    std::ofstream(path) << script;
    fs::permissions(path, fs::perms::owner_all);
}

// Sets an environment variable for the life of the object (an empty value unsets it).
class EnvironmentValue {
  public:
    EnvironmentValue(const char* name, const QByteArray& value)
        : _name(name), _had(qEnvironmentVariableIsSet(name)), _old(qgetenv(name)) {
        if (value.isEmpty()) {
            qunsetenv(name);
        } else {
            qputenv(name, value);
        }
    }
    EnvironmentValue(const EnvironmentValue&) = delete;
    EnvironmentValue& operator=(const EnvironmentValue&) = delete;
    ~EnvironmentValue() {
        if (_had) {
            qputenv(_name, _old);
        } else {
            qunsetenv(_name);
        }
    }

  private:
    const char* _name;
    bool _had;
    QByteArray _old;
};

}  // namespace

class PermissionsOnLinuxTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    fs::path _infile;
    fs::path _copy;
    QByteArray _speech;  // the test speech from its first loud sample on
    QString _with_device;
    QString _without_device;

  private slots:
    void initTestCase() {
        // The speech file begins with a pause; the device here plays it from the first word, so
        // that the few milliseconds the live test reads are speech.
        const QByteArray all = read_bytes(VELMORA_TEST_SPEECH);
        qsizetype start = 0;
        while (start + 1 < all.size() && peak(all.mid(start, 2)) < 2000) start += 2;
        _speech = all.mid(start);
        QVERIFY(_speech.size() > 16000);

        const fs::path dir = _dir.path().toStdString();
        _infile = dir / "speech.raw";
        std::ofstream(_infile, std::ios::binary).write(_speech.data(), _speech.size());
        _copy = dir / "read.raw";
        _with_device = _dir.path() + "/with_device.conf";
        std::ofstream(_with_device.toStdString())
            << alsa_file_capture_config(_infile.string(), _copy.string());
        // A default device whose capture side is a sound card that is not there.
        _without_device = _dir.path() + "/without_device.conf";
        std::ofstream(_without_device.toStdString())
            << "pcm.!default {\n  type asym\n  playback.pcm { type null }\n"
               "  capture.pcm { type hw card 7 device 0 }\n}\n";
    }

    // --- Microphone

    void a_capture_device_is_found_and_its_speech_read() {
        LogCapture log;
        fs::remove(_copy);
        EnvironmentValue alsa("ALSA_CONFIG_PATH", _with_device.toUtf8());

        const auto problem = platform::permission_system().capture_device_problem();
        QVERIFY2(!problem, problem.value_or("").c_str());
        QVERIFY(permissions::check_microphone_permission());
        QVERIFY(log.has_message("Microphone check (PortAudio): A capture device can be opened."));

        fs::remove(_copy);  // what the live test alone reads
        const auto result = permissions::record_audio_test();
        QVERIFY2(result.success, result.message.c_str());
        QCOMPARE(QString::fromStdString(result.message), QString("Microphone test successful!"));
        QVERIFY(log.has_message("Microphone test successful: Audio stream opened and read."));

        // The device gave the test the speech from its first word: at least the 1024 frames
        // it asked for, exactly as they are in the file, and loud.
        const QByteArray read = read_bytes(_copy);
        QVERIFY2(read.size() >= 2048, qPrintable(QString::number(read.size())));
        QVERIFY(read.left(2048) == _speech.left(2048));
        QVERIFY2(peak(read.left(2048)) > 2000, qPrintable(QString::number(peak(read.left(2048)))));
    }

    void no_capture_device_is_reported_with_portaudio_s_words() {
        LogCapture log;
        EnvironmentValue alsa("ALSA_CONFIG_PATH", _without_device.toUtf8());

        const auto problem = platform::permission_system().capture_device_problem();
        QVERIFY(problem.has_value());
        QVERIFY(!permissions::check_microphone_permission());
        QVERIFY2(log.has_message("Microphone check (PortAudio): No capture device can be opened: " +
                                 *problem),
                 log.text().c_str());
        // The box names what went wrong.
        QVERIFY(permissions::microphone_permission_explanation().message_template.ends_with(
            "\n\nDetails: " + *problem));

        const auto result = permissions::record_audio_test();
        QVERIFY(!result.success);
        static const QRegularExpression form(
            R"(^Microphone test failed: (.+) \(PortAudio error (-\d+)\)(: .+)?$)");
        const auto m = form.match(QString::fromStdString(result.message));
        QVERIFY2(m.hasMatch(), result.message.c_str());
        QCOMPARE(m.captured(1), QString(Pa_GetErrorText(m.captured(2).toInt())));
        QVERIFY2(log.text().find(" - ERROR - ") != std::string::npos, log.text().c_str());
        QVERIFY(log.has_message(result.message));

        // Nothing was left open: the device works again at once.
        EnvironmentValue back("ALSA_CONFIG_PATH", _with_device.toUtf8());
        QVERIFY(permissions::record_audio_test().success);
    }

    // --- Synthetic key presses

    void key_presses_need_an_x_display_with_xtest_data() {
        QTest::addColumn<QString>("display");  // "fixture": the shared Xvfb
        QTest::addColumn<QString>("wayland");
        QTest::addColumn<QString>("problem");  // empty: none
        QTest::newRow("Xvfb with XTEST") << "fixture"
                                         << ""
                                         << "";
        QTest::newRow("no display") << ""
                                    << ""
                                    << "there is no X11 display (DISPLAY is not set)";
        QTest::newRow("Wayland without X11")
            << ""
            << "wayland-0"
            << "this is a Wayland session without an X11 display (DISPLAY is not set)";
        QTest::newRow("display not running") << ":1999"
                                             << ""
                                             << "cannot open the X11 display ':1999'";
        QTest::newRow("Xvfb without XTEST") << "own"
                                            << ""
                                            << "has no XTEST extension";
    }
    void key_presses_need_an_x_display_with_xtest() {
        QFETCH(QString, display);
        QFETCH(QString, wayland);
        QFETCH(QString, problem);
        LogCapture log;
        QProcess server;
        if (display == "fixture") {
            display = qEnvironmentVariable("DISPLAY");
            QVERIFY(!display.isEmpty());
        } else if (display == "own") {
            // A server that picks a free display number and tells it on its standard output.
            server.start("Xvfb", {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten",
                                  "tcp", "-extension", "XTEST"});
            QVERIFY(server.waitForStarted());
            QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine() || server.state() == QProcess::NotRunning,
                                     10000);
            display = ":" + QString::fromLatin1(server.readLine()).trimmed();
            problem = "the X11 display '" + display + "' " + problem;
        }
        EnvironmentValue x11("DISPLAY", display.toUtf8());
        EnvironmentValue wl("WAYLAND_DISPLAY", wayland.toUtf8());
        // A desktop always has clients (a window manager at least). An X server without any
        // resets when its last client leaves, and refuses connections for that moment: a
        // connection held here keeps that from happening between the probes.
        Display* desktop_client = nullptr;
        const auto close_client = qScopeGuard([&] {
            if (desktop_client != nullptr) XCloseDisplay(desktop_client);
        });
        if (problem.isEmpty() || problem.endsWith("has no XTEST extension")) {
            desktop_client = XOpenDisplay(display.toUtf8().constData());
            QVERIFY(desktop_client != nullptr);
        }

        const auto found = platform::permission_system().key_synthesis_problem();
        QCOMPARE(QString::fromStdString(found.value_or("")), problem);
        QVERIFY2(permissions::ensure_accessibility_permission() == problem.isEmpty(),
                 log.text().c_str());
        if (problem.isEmpty()) {
            QVERIFY(
                log.has_message("Accessibility check (X11): Synthetic key presses are available."));
        } else {
            QVERIFY2(log.has_message(
                         "Accessibility check (X11): Synthetic key presses are unavailable: " +
                         problem.toStdString()),
                     log.text().c_str());
        }
        if (desktop_client != nullptr) {
            // Before its server goes: Xlib ends the process when a connection breaks.
            XCloseDisplay(std::exchange(desktop_client, nullptr));
        }
        if (server.state() != QProcess::NotRunning) {
            server.terminate();
            QVERIFY(server.waitForFinished(5000));
        }
    }

    // --- The sound settings

    void sound_settings_are_the_desktop_s_own_data() {
        QTest::addColumn<QString>("desktop");  // XDG_CURRENT_DESKTOP
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QString>("program");  // empty: none
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("title");
        const QStringList everything{"gnome-control-center", "systemsettings",
                                     "systemsettings5",      "cinnamon-settings",
                                     "mate-volume-control",  "pavucontrol"};
        QTest::newRow("GNOME") << "GNOME" << everything << "gnome-control-center"
                               << QStringList{"sound"} << "GNOME Settings";
        QTest::newRow("Ubuntu's GNOME") << "ubuntu:GNOME" << everything << "gnome-control-center"
                                        << QStringList{"sound"} << "GNOME Settings";
        QTest::newRow("KDE") << "KDE" << everything << "systemsettings"
                             << QStringList{"kcm_pulseaudio"} << "System Settings";
        QTest::newRow("KDE, Plasma 5 name")
            << "KDE" << QStringList{"systemsettings5", "pavucontrol"} << "systemsettings5"
            << QStringList{"kcm_pulseaudio"} << "System Settings";
        QTest::newRow("Cinnamon") << "X-Cinnamon" << everything << "cinnamon-settings"
                                  << QStringList{"sound"} << "Cinnamon Settings";
        QTest::newRow("MATE") << "MATE" << everything << "mate-volume-control" << QStringList{}
                              << "Sound Preferences";
        QTest::newRow("Xfce: the mixer") << "XFCE" << everything << "pavucontrol"
                                         << QStringList{"--tab=4"} << "PulseAudio Volume Control";
        QTest::newRow("GNOME without its settings: the mixer")
            << "GNOME" << QStringList{"systemsettings", "pavucontrol"} << "pavucontrol"
            << QStringList{"--tab=4"} << "PulseAudio Volume Control";
        QTest::newRow("no desktop named: the mixer")
            << "" << everything << "pavucontrol" << QStringList{"--tab=4"}
            << "PulseAudio Volume Control";
        QTest::newRow("another desktop's settings are not used")
            << "GNOME" << QStringList{"systemsettings", "cinnamon-settings"} << "" << QStringList{}
            << "";
        QTest::newRow("nothing installed") << "GNOME" << QStringList{} << "" << QStringList{} << "";
    }
    void sound_settings_are_the_desktop_s_own() {
        QFETCH(QString, desktop);
        QFETCH(QStringList, installed);
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(QString, title);
        QTemporaryDir bin;
        for (const auto& name : installed) {
            write_executable(bin.filePath(name).toStdString(), "#!/bin/sh\nexit 0\n");
        }
        // Found by name on PATH only when it may be run.
        std::ofstream(bin.filePath("not-executable").toStdString()) << "#!/bin/sh\n";
        EnvironmentValue path("PATH", bin.path().toUtf8());
        EnvironmentValue current("XDG_CURRENT_DESKTOP", desktop.toUtf8());

        const auto found = platform::permission_system().sound_settings_program();
        QCOMPARE(found.has_value(), !program.isEmpty());
        if (!found) return;
        QCOMPARE(QString::fromStdString(found->program), bin.filePath(program));
        QStringList found_arguments;
        for (const auto& argument : found->arguments) {
            found_arguments << QString::fromStdString(argument);
        }
        QCOMPARE(found_arguments, arguments);
        QCOMPARE(QString::fromStdString(found->title), title);
    }

    void a_program_without_execute_permission_is_not_found() {
        QTemporaryDir bin;
        std::ofstream(bin.filePath("pavucontrol").toStdString()) << "#!/bin/sh\nexit 0\n";
        EnvironmentValue path("PATH", bin.path().toUtf8());
        QVERIFY(!platform::permission_system().sound_settings_program());
    }

    // Each argument arrives as it is: no shell splits, expands or runs anything of it.
    void a_program_is_started_with_its_argument_list() {
        QTemporaryDir dir;
        const auto out = dir.filePath("arguments.txt");
        const auto script = dir.filePath("settings");
        write_executable(script.toStdString(),
                         "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' "
                         "\"$a\"; done > \"" +
                             out.toStdString() + ".part\"\nmv \"" + out.toStdString() +
                             ".part\" \"" + out.toStdString() + "\"\n");
        const std::vector<std::string> arguments{
            "sound", "two words", "$(touch " + dir.filePath("ran").toStdString() + ")",
            "; touch " + dir.filePath("ran").toStdString()};
        QVERIFY(platform::permission_system().start_program(
            {script.toStdString(), arguments, "Settings"}));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(out), 10000);
        QFile file(out);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QStringList expected;
        for (const auto& argument : arguments) expected << QString::fromStdString(argument);
        QCOMPARE(QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts), expected);
        QVERIFY(!QFile::exists(dir.filePath("ran")));

        QVERIFY(!platform::permission_system().start_program(
            {dir.filePath("missing").toStdString(), {}, "Missing"}));
    }
};

QTEST_GUILESS_MAIN(PermissionsOnLinuxTest)
#include "test_permissions_linux.moc"
