// The start-up sequence's own steps, run in this process: what the command line answers without a
// display, the fonts and the icon with files missing or odd, a resource folder that is broken,
// the fatal path (with and without its box failing), an exit asked for by the install-location
// check, the splash closed before the loop runs; the channel a second start talks to, and the
// signals that close the application in order.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <csignal>
#include <fstream>
#include <future>

#include "app/instance_channel.h"
#include "app/quit_signals.h"
#include "app/startup.h"
#include "async/blocking.h"
#include "gui/main_window.h"
#include "logging/log.h"
#include "logging/log_file.h"
#include "support/capture_fd.h"
#include "support/gate.h"
#include "support/log_capture.h"

using namespace velmora;

namespace {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Points the resource lookup at `dir` for the lifetime of the object.
class ResourceOverride {
  public:
    explicit ResourceOverride(const QString& dir) { qputenv("VELMORA_RESOURCE_DIR", dir.toUtf8()); }
    ~ResourceOverride() { qunsetenv("VELMORA_RESOURCE_DIR"); }
    ResourceOverride(const ResourceOverride&) = delete;
    ResourceOverride& operator=(const ResourceOverride&) = delete;
};

void copy_resource(const QString& folder, const QString& from, const QString& to_dir,
                   const QString& to_name) {
    QDir().mkpath(to_dir + "/" + folder);
    QVERIFY(QFile::copy(QDir::currentPath() + "/" + folder + "/" + from,
                        to_dir + "/" + folder + "/" + to_name));
}

char arg0[] = "velmora";

}  // namespace

class StartupTest : public QObject {
    Q_OBJECT

  private slots:
    void command_line_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");  // -1: start the application
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::newRow("version") << QStringList{"--version"} << 0 << "velmora 0.1.0\n"
                                 << "";
        QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: velmora"
                              << "";
        QTest::newRow("short help") << QStringList{"-h"} << 0 << "Usage: velmora"
                                    << "";
        QTest::newRow("unknown option") << QStringList{"--frobnicate"} << 2 << ""
                                        << "unknown option --frobnicate";
        QTest::newRow("no options") << QStringList{} << -1 << ""
                                    << "";
        QTest::newRow("Qt's own option") << QStringList{"-platform", "offscreen"} << -1 << ""
                                         << "";
    }
    void command_line() {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, out);
        QFETCH(QString, err);
        std::vector<QByteArray> storage{QByteArray("velmora")};
        for (const QString& a : args) storage.push_back(a.toUtf8());
        std::vector<char*> argv;
        for (QByteArray& a : storage) argv.push_back(a.data());
        CaptureFd captured_out(STDOUT_FILENO);
        CaptureFd captured_err(STDERR_FILENO);
        const auto result = app::handle_command_line(static_cast<int>(argv.size()), argv.data());
        const QString printed = QString::fromStdString(captured_out.finish());
        const QString complained = QString::fromStdString(captured_err.finish());
        QCOMPARE(result.value_or(-1), status);
        if (out.isEmpty()) {
            QVERIFY(printed.isEmpty());
        } else {
            QVERIFY2(printed.startsWith(out), qPrintable(printed));
        }
        QVERIFY2(complained.contains(err), qPrintable(complained));
    }

    // Missing, broken and present fonts: each is logged, none stops start-up.
    void fonts() {
        QTemporaryDir resources;
        copy_resource("fonts", "Inter-Regular.ttf", resources.path(), "Inter-Regular.ttf");
        QDir().mkpath(resources.filePath("fonts"));
        {
            QFile broken(resources.filePath("fonts/Inter-Bold.ttf"));
            QVERIFY(broken.open(QIODevice::WriteOnly));
            broken.write("not a font at all");
        }
        ResourceOverride override(resources.path());
        LogCapture log;
        app::register_fonts();
        const std::string dir = resources.path().toStdString() + "/fonts/";
        QVERIFY(log.has_message("Successfully loaded font: " + dir + "Inter-Regular.ttf"));
        QVERIFY(log.has_message("Failed to load font: " + dir + "Inter-Bold.ttf"));

        QTemporaryDir empty;
        ResourceOverride none(empty.path());
        LogCapture none_log;
        app::register_fonts();
        QCOMPARE(none_log.count("Font file not found: "), std::size(app::FONT_FILES));
    }

    // With the resources the build ships, every font registers and none is reported missing:
    // an error there at every start would hide the errors that matter.
    void shipped_fonts_register_without_an_error() {
        ResourceOverride shipped(QDir::currentPath());
        LogCapture log;
        app::register_fonts();
        for (const char* file : app::FONT_FILES) {
            QVERIFY2(log.has_message("Successfully loaded font: " +
                                     QDir::currentPath().toStdString() + "/fonts/" + file),
                     file);
        }
        QVERIFY2(log.count(" - ERROR - ") == 0, log.text().c_str());
    }

    void icon_data() {
        QTest::addColumn<QSize>("image");  // empty: no file
        QTest::addColumn<QSize>("icon");
        QTest::newRow("scaled to three quarters") << QSize(100, 80) << QSize(75, 60);
        // 5.25 x 3.75 rounds down to 5 x 3, into which 7:5 fits as 4 x 3.
        QTest::newRow("rounded down, aspect kept") << QSize(7, 5) << QSize(4, 3);
        QTest::newRow("too small to scale") << QSize(1, 1) << QSize(1, 1);
        QTest::newRow("one side too small") << QSize(40, 1) << QSize(40, 1);
        QTest::newRow("missing") << QSize() << QSize();
    }
    void icon() {
        QFETCH(QSize, image);
        QFETCH(QSize, icon);
        QApplication::setWindowIcon(QIcon());
        QTemporaryDir resources;
        QDir().mkpath(resources.filePath("images"));
        if (image.isValid()) {
            QImage picture(image, QImage::Format_ARGB32);
            picture.fill(Qt::black);
            QVERIFY(picture.save(resources.filePath("images/velmora_logo_black.png")));
        }
        ResourceOverride override(resources.path());
        LogCapture log;
        app::load_application_icon();
        if (!icon.isValid()) {
            QVERIFY(log.has_message("Failed to load application icon: Pixmap is null."));
            QVERIFY(QApplication::windowIcon().isNull());
            return;
        }
        QVERIFY(log.has_message("Application icon loaded."));
        QCOMPARE(QApplication::windowIcon().availableSizes().value(0), icon);
    }

    void broken_resource_folder() {
        QTemporaryDir dir;
        const QString file = dir.filePath("not-a-folder");
        QFile(file).open(QIODevice::WriteOnly);
        for (const QString& path : {file, dir.filePath("missing")}) {
            ResourceOverride override(path);
            QVERIFY_THROWS_EXCEPTION(app::ResourceFolderError, app::check_resource_folder());
        }
        ResourceOverride good(dir.path());
        app::check_resource_folder();
    }

    // Whatever escapes start-up ends in the box, a CRITICAL line, an upload request and status 1;
    // a box that cannot be shown does not stop that.
    void fatal_path_data() {
        QTest::addColumn<bool>("box_fails");
        QTest::newRow("box shown") << false;
        QTest::newRow("box fails") << true;
    }
    void fatal_path() {
        QFETCH(bool, box_fails);
        QStringList boxes;
        app::StartupSeams seams;
        seams.single_instance = false;
        seams.check_install_location = [](const QString&) { return std::nullopt; };
        seams.make_main_window = [](QWidget*) -> std::unique_ptr<gui::MainWindow> {
            throw std::runtime_error("the window could not be built");
        };
        seams.show_critical_box = [&](const QString& title, const QString& text) {
            boxes << title + "|" + text;
            if (box_fails) throw std::runtime_error("no screen for the box");
        };
        QCOMPARE(app::run_application(1, std::array<char*, 1>{arg0}.data(), seams), 1);
        QCOMPARE(boxes,
                 QStringList{"Application Error|A critical error occurred:\nthe window could "
                             "not be built\n\nCheck logs for details."});
        const std::string log = read_text(logging::log_file_path());
        QVERIFY(log.find(" - CRITICAL - ") != std::string::npos);
        QVERIFY(log.find("application failed to run: the window could not be built") !=
                std::string::npos);
        QCOMPARE(log.find("Failed to show final error message box: no screen for the box") !=
                     std::string::npos,
                 box_fails);
        // The last line says the process has finished, with its status.
        QVERIFY(log.ends_with("Application process finished with exit status 1.\n"));
    }

    // The final line stays the last one: a blocking call left running on a worker (an upload
    // begun just before a quit) that reports after the process finished writes nothing more.
    void nothing_is_logged_after_the_final_line() {
        test::Gate gate;
        std::atomic<bool> reported{false};
        async::blocking_pool().start([&gate, &reported] {
            gate.wait();
            VLOG_ERROR(logging::get_logger("LogUpload"), "a failure reported after the end");
            reported = true;
        });
        app::StartupSeams seams;
        seams.single_instance = false;
        seams.check_install_location = [](const QString&) -> std::optional<int> { return 0; };
        QCOMPARE(app::run_application(1, std::array<char*, 1>{arg0}.data(), seams), 0);
        gate.open();
        QVERIFY(async::blocking_pool().waitForDone(10000));
        QVERIFY(reported);
        const std::string log = read_text(logging::log_file_path());
        QVERIFY2(log.ends_with("Application process finished with exit status 0.\n"),
                 log.substr(log.size() - std::min<std::size_t>(log.size(), 300)).c_str());
    }

    // A move or a refusal ends the process before any font is registered or any window built.
    void install_location_ends_the_process() {
        bool window_built = false;
        app::StartupSeams seams;
        seams.single_instance = false;
        seams.check_install_location = [](const QString& name) -> std::optional<int> {
            return name == "velmora" ? 0 : 1;
        };
        seams.make_main_window = [&](QWidget*) -> std::unique_ptr<gui::MainWindow> {
            window_built = true;
            return nullptr;
        };
        QCOMPARE(app::run_application(1, std::array<char*, 1>{arg0}.data(), seams), 0);
        QVERIFY(!window_built);
        const std::string log = read_text(logging::log_file_path());
        QVERIFY(log.find("Logging setup complete. Log file: ") != std::string::npos);
        QVERIFY(log.find("font") == std::string::npos);
        QVERIFY(log.ends_with("Application process finished with exit status 0.\n"));
    }

    // The splash is closed before the loop runs, whatever the window does with it later; the
    // loop's result is the process status.
    void splash_closed_before_the_loop() {
        QPointer<QWidget> splash;
        bool splash_gone_in_loop = false;
        app::StartupSeams seams;
        seams.single_instance = false;
        seams.check_install_location = [](const QString&) { return std::nullopt; };
        seams.make_main_window = [&](QWidget* shown) {
            splash = shown;
            auto window = std::make_unique<gui::MainWindow>(shown);
            QTimer::singleShot(0, [&] {
                splash_gone_in_loop = splash.isNull() || !splash->isVisible();
                QCoreApplication::exit(3);
            });
            return window;
        };
        QCOMPARE(app::run_application(1, std::array<char*, 1>{arg0}.data(), seams), 3);
        QVERIFY(splash_gone_in_loop);
        const std::string log = read_text(logging::log_file_path());
        QVERIFY(log.find("Starting the event loop.") != std::string::npos);
        QVERIFY(log.ends_with("Application process finished with exit status 3.\n"));
    }

    void instance_channel() {
        QTemporaryDir dir;
        const QString path = dir.filePath("velmora.sock");
        QStringList heard;
        app::InstanceChannel channel([&](const QByteArray& command) {
            heard << QString::fromUtf8(command);
            return QByteArray(R"({"answer":")") + command + "\"}";
        });
        QString error;
        QVERIFY2(channel.listen(path, &error), qPrintable(error));
        // Only this user may enter.
        QCOMPARE(QFileInfo(path).permissions() &
                     (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
                 QFile::Permissions());

        std::optional<QByteArray> answer;
        // The client blocks; the server answers from this thread's loop, so ask from another.
        auto ask = [&](const QByteArray& command) {
            auto reply = std::async(std::launch::async, [&path, command] {
                return app::ask_running_instance(path, command);
            });
            QVERIFY(QTest::qWaitFor(
                [&] {
                    return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                },
                5000));
            answer = reply.get();
            QVERIFY(answer.has_value());
        };
        ask("raise");
        QCOMPARE(*answer, QByteArray(R"({"answer":"raise"})"));

        // A second listener finds the first alive and leaves its socket alone. (Its check asks
        // the first one, which answers from this thread's loop: the second runs elsewhere.)
        std::atomic<int> second_listens{-1};
        std::unique_ptr<QThread> second_start(QThread::create([&path, &second_listens] {
            app::InstanceChannel second([](const QByteArray&) { return QByteArray("{}"); });
            QString second_error;
            second_listens = second.listen(path, &second_error) ? 1 : 0;
        }));
        second_start->start();
        QVERIFY(QTest::qWaitFor([&] { return second_listens.load() >= 0; }, 5000));
        QVERIFY(second_start->wait(5000));
        QCOMPARE(second_listens.load(), 0);
        ask("state");
        QCOMPARE(*answer, QByteArray(R"({"answer":"state"})"));

        // A client that sends a long line without an end is cut off unanswered.
        QLocalSocket flood;
        flood.connectToServer(path);
        QVERIFY(flood.waitForConnected(2000));
        flood.write(QByteArray(4096, 'x'));
        QVERIFY(
            QTest::qWaitFor([&] { return flood.state() == QLocalSocket::UnconnectedState; }, 5000));
        QCOMPARE(heard, (QStringList{"raise", "ping", "state"}));
    }

    // The remains of a crashed run (a socket file nobody answers on) do not block the next start.
    void stale_socket_is_replaced() {
        QTemporaryDir dir;
        const QString path = dir.filePath("velmora.sock");
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.toUtf8().constData(), sizeof address.sun_path - 1);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        QVERIFY(QFileInfo::exists(path));
        app::InstanceChannel channel([](const QByteArray&) { return QByteArray("{}"); });
        QString error;
        QVERIFY2(channel.listen(path, &error), qPrintable(error));
    }

    void quit_signals_quit_the_loop_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
    }
    void quit_signals_quit_the_loop() {
        QFETCH(int, signal);
        app::QuitSignals handlers(nullptr);
        QTimer::singleShot(0, [signal] { ::raise(signal); });
        // Without a window the loop simply quits; with one, the window's close runs (end-to-end
        // tests send the signal to the real program).
        QCOMPARE(QCoreApplication::exec(), 0);
    }
};

QTEST_MAIN(StartupTest)
#include "test_startup.moc"
