#pragma once

// Using the real `velmora` program as a person does, for the end-to-end tests and the demo: a
// private home for each run (XDG folders, a browser profile, the microphone's speech file), the
// program started with the local cloud's environment, a person's mouse and keyboard on the X
// display (XTest), the program's read-only state query on its single-instance socket, and the
// headless browser it opens the sign-in page in, driven over the DevTools protocol.

#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QRect>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "localcloud/local_cloud_process.h"
#include "support/alsa_capture.h"
#include "support/devtools.h"

// Xlib's macros (None, Success, KeyPress, ...) clash with names in the headers above: it comes
// last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "support/paste_target_process.h"

namespace e2e {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Files

inline QString read_text(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

// The last `lines` lines of `text`, for a failure report.
inline QString tail(const QString& text, int lines = 25) {
    QStringList all = text.split('\n');
    while (!all.isEmpty() && all.last().isEmpty()) all.removeLast();
    return all.mid(std::max<qsizetype>(0, all.size() - lines)).join('\n');
}

// ---------------------------------------------------------------------------------------------
// A private home for one run of the program (or several runs that share their files).

class Home {
  public:
    Home() {
        // VELMORA_E2E_KEEP=1 keeps the folders of every run for a look after a failure.
        if (qEnvironmentVariableIsSet("VELMORA_E2E_KEEP")) {
            _dir.setAutoRemove(false);
            qInfo("home of this run: %s", qPrintable(_dir.path()));
        }
        for (const char* sub : {"data", "state", "config", "cache", "runtime", "browser"}) {
            QDir().mkpath(path(sub));
        }
        // The program refuses a runtime folder that others could enter.
        ::chmod(QFile::encodeName(path("runtime")).constData(), 0700);
    }
    bool valid() const { return _dir.isValid(); }
    QString path(const QString& sub = {}) const {
        return sub.isEmpty() ? _dir.path() : _dir.filePath(sub);
    }
    QString socket_path() const { return path("runtime") + "/velmora.sock"; }
    QString log_path() const { return path("state") + "/Velmora/log/app.log"; }
    QString log() const { return read_text(log_path()); }
    QString browser_profile() const { return path("browser"); }

    // The microphone for runs from this home: `speech` (16 kHz mono s16le) as ALSA's default
    // capture device, paced by the JACK dummy server.
    void use_speech(const std::string& speech) {
        std::ofstream(path("asound.conf").toStdString()) << alsa_file_capture_config(speech);
        _alsa_config = path("asound.conf");
    }

    // The environment of a run: the caller's, with this home's folders, the cloud's addresses,
    // the headless browser and the state query.
    QProcessEnvironment environment(const std::map<std::string, std::string>& cloud_env,
                                    const QString& browser) const {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", path("data"));
        env.insert("XDG_STATE_HOME", path("state"));
        env.insert("XDG_CONFIG_HOME", path("config"));
        env.insert("XDG_CACHE_HOME", path("cache"));
        env.insert("XDG_RUNTIME_DIR", path("runtime"));
        for (const auto& [name, value] : cloud_env) {
            env.insert(QString::fromStdString(name), QString::fromStdString(value));
        }
        env.insert("VELMORA_BROWSER", browser);
        env.insert("VELMORA_BROWSER_PROFILE", browser_profile());
        env.insert("VELMORA_TEST_PROBE", "1");
        if (!_alsa_config.isEmpty()) env.insert("ALSA_CONFIG_PATH", _alsa_config);
        return env;
    }

  private:
    QTemporaryDir _dir;
    QString _alsa_config;
};

// ---------------------------------------------------------------------------------------------
// The state query

// One command on the program's single-instance socket and its one-line answer; std::nullopt
// when nothing listens there or no whole line came back.
inline std::optional<QByteArray> ask(const QString& socket_path, const QByteArray& command) {
    QLocalSocket socket;
    socket.connectToServer(socket_path);
    if (!socket.waitForConnected(2000)) return std::nullopt;
    socket.write(command + '\n');
    if (!socket.waitForBytesWritten(2000)) return std::nullopt;
    QByteArray answer;
    QElapsedTimer timer;
    timer.start();
    while (!answer.contains('\n') && timer.elapsed() < 5000) {
        if (!socket.waitForReadyRead(200) && socket.state() != QLocalSocket::ConnectedState) {
            answer += socket.readAll();
            break;
        }
        answer += socket.readAll();
    }
    if (answer.isEmpty()) return std::nullopt;
    return answer.left(answer.indexOf('\n')).trimmed();
}

// One widget (or window) as the state query describes it.
struct Widget {
    QString name;
    QString cls;
    QString window;
    QString text;
    QRect rect;
    bool checked = false;
    QJsonArray items;
    QPoint centre() const { return rect.center(); }
};

inline QRect rect_of(const QJsonValue& value) {
    const auto r = value.toArray();
    if (r.size() != 4) return {};
    return {r[0].toInt(), r[1].toInt(), r[2].toInt(), r[3].toInt()};
}

inline Widget widget_of(const QJsonObject& object) {
    return {object["name"].toString(), object["class"].toString(), object["window"].toString(),
            object["text"].toString(), rect_of(object["rect"]),    object["checked"].toBool(),
            object["items"].toArray()};
}

// The program's state as one JSON object; empty when it did not answer.
class State {
  public:
    State() = default;
    explicit State(QJsonObject object) : _object(std::move(object)) {}
    bool answered() const { return !_object.isEmpty(); }
    const QJsonObject& json() const { return _object; }
    QString view() const { return _object["view"].toString(); }
    bool mic_on() const { return _object["mic_on"].toBool(); }
    QString display_text() const { return _object["display_text"].toString(); }
    QString status_text() const { return _object["status_text"].toString(); }
    bool main_window_visible() const { return _object["main_window"]["visible"].toBool(); }
    QRect main_window_rect() const { return rect_of(_object["main_window"]["rect"]); }
    bool circle_visible() const { return _object["circle"]["visible"].toBool(); }
    QRect circle_rect() const { return rect_of(_object["circle"]["rect"]); }
    bool bubble_visible() const { return _object["bubble"]["visible"].toBool(); }
    QString bubble_text() const { return _object["bubble"]["text"].toString(); }

    // The first visible widget with this object name (and, when given, this text).
    std::optional<Widget> widget(const QString& name, const QString& text = {}) const {
        for (const auto& value : _object["widgets"].toArray()) {
            const auto w = widget_of(value.toObject());
            if (w.name == name && (text.isNull() || w.text == text)) return w;
        }
        return std::nullopt;
    }
    // The first visible widget whose text is `text`, of any name.
    std::optional<Widget> widget_with_text(const QString& text) const {
        for (const auto& value : _object["widgets"].toArray()) {
            const auto w = widget_of(value.toObject());
            if (w.text == text) return w;
        }
        return std::nullopt;
    }
    // The first top-level window whose title is `title`.
    std::optional<QJsonObject> window(const QString& title) const {
        for (const auto& value : _object["windows"].toArray()) {
            if (value.toObject()["title"].toString() == title) return value.toObject();
        }
        return std::nullopt;
    }

  private:
    QJsonObject _object;
};

// ---------------------------------------------------------------------------------------------
// A person's mouse and keyboard: synthetic events through XTest on the test's display.

struct DisplayCloser {
    void operator()(Display* display) const {
        if (display != nullptr) XCloseDisplay(display);
    }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

class Hands {
  public:
    Hands() : _display(XOpenDisplay(nullptr)) {}
    bool valid() const { return _display != nullptr; }
    Display* display() const { return _display.get(); }

    // Moves the pointer to `at` (screen coordinates), lets the window under it see the
    // movement (hover effects and the pressed widget depend on it), then presses and releases
    // the left button.
    void click(QPoint at) {
        XTestFakeMotionEvent(display(), -1, at.x(), at.y(), CurrentTime);
        XSync(display(), False);
        QTest::qWait(80);
        XTestFakeButtonEvent(display(), 1, True, CurrentTime);
        XTestFakeButtonEvent(display(), 1, False, CurrentTime);
        XSync(display(), False);
        QTest::qWait(80);
    }

    void press_key(KeySym key) {
        const KeyCode code = XKeysymToKeycode(display(), key);
        XTestFakeKeyEvent(display(), code, True, CurrentTime);
        XTestFakeKeyEvent(display(), code, False, CurrentTime);
        XSync(display(), False);
        QTest::qWait(50);
    }

    // The top-level window titled `title` and its place on the screen.
    std::optional<std::pair<Window, QRect>> find_window(const QString& title) const {
        return find_below(XDefaultRootWindow(display()), title.toStdString());
    }

    void move_window(Window window, QPoint to) {
        XMoveWindow(display(), window, to.x(), to.y());
        XSync(display(), False);
        QTest::qWait(100);
    }

    // The whole screen as a PNG; false when it could not be read or written.
    bool screenshot(const QString& path) const {
        const Window root = XDefaultRootWindow(display());
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display(), root, &attributes) == 0) return false;
        XImage* image = XGetImage(display(), root, 0, 0, unsigned(attributes.width),
                                  unsigned(attributes.height), AllPlanes, ZPixmap);
        if (image == nullptr) return false;
        const auto destroy = [](XImage* owned_image) { XDestroyImage(owned_image); };
        const std::unique_ptr<XImage, decltype(destroy)> owned(image, destroy);
        if (image->bits_per_pixel != 32) return false;
        QImage copy(reinterpret_cast<const uchar*>(image->data), image->width, image->height,
                    image->bytes_per_line, QImage::Format_RGB32);
        return copy.copy().save(path);
    }

  private:
    std::optional<std::pair<Window, QRect>> find_below(Window parent,
                                                       const std::string& title) const {
        Window root = 0;
        Window up = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display(), parent, &root, &up, &children, &count) == 0) return std::nullopt;
        const std::unique_ptr<Window, int (*)(void*)> owned(children, XFree);
        for (unsigned i = 0; i < count; ++i) {
            char* name = nullptr;
            if (XFetchName(display(), children[i], &name) != 0 && name != nullptr) {
                const std::unique_ptr<char, int (*)(void*)> owned_name(name, XFree);
                XWindowAttributes attributes{};
                if (title == name && XGetWindowAttributes(display(), children[i], &attributes) &&
                    attributes.map_state == IsViewable) {
                    int x = 0;
                    int y = 0;
                    Window child = 0;
                    XTranslateCoordinates(display(), children[i], root, 0, 0, &x, &y, &child);
                    return std::pair{children[i], QRect(x, y, attributes.width, attributes.height)};
                }
            }
            if (auto found = find_below(children[i], title)) return found;
        }
        return std::nullopt;
    }

    DisplayHandle _display;
};

// ---------------------------------------------------------------------------------------------
// The program

// One run of `velmora`: started with an environment, asked for its state, stopped when the
// test is done with it (SIGTERM, then SIGKILL).
class Velmora {
  public:
    Velmora(const QString& program, const Home& home, const QProcessEnvironment& env,
            const QStringList& args = {})
        : _socket(home.socket_path()) {
        _process.setProcessEnvironment(env);
        _process.setProcessChannelMode(QProcess::MergedChannels);
        _output = home.path(QStringLiteral("velmora-%1.out").arg(++run_counter()));
        _process.setStandardOutputFile(_output);
        _process.start(program, args);
        _started.start();
    }
    Velmora(const Velmora&) = delete;
    Velmora& operator=(const Velmora&) = delete;
    ~Velmora() {
        if (_process.state() == QProcess::NotRunning) return;
        _process.terminate();
        if (!_process.waitForFinished(10000)) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }

    bool started() { return _process.waitForStarted(10000); }
    bool running() const { return _process.state() != QProcess::NotRunning; }
    QString output() const { return read_text(_output); }
    QProcess& process() { return _process; }

    State state() const {
        const auto answer = ask(_socket, "state");
        if (!answer) return {};
        return State(QJsonDocument::fromJson(*answer).object());
    }

    // Asks for the state until `done` holds for it; the last state seen (check done() on it
    // again), or an empty one when the program ended or never answered.
    State wait_for(const std::function<bool(const State&)>& done,
                   std::chrono::milliseconds timeout = 30s) {
        QDeadlineTimer deadline(timeout);
        State last;
        while (!deadline.hasExpired()) {
            if (!running()) return last;
            if (State now = state(); now.answered()) {
                last = std::move(now);
                if (done(last)) return last;
            }
            QTest::qWait(100);
        }
        return last;
    }
    State wait_for_view(const QString& view, std::chrono::milliseconds timeout = 30s) {
        return wait_for([&](const State& s) { return s.view() == view; }, timeout);
    }

    // Waits for the process to end: its exit status, or std::nullopt when it kept running or
    // crashed. The time it took since `since` goes to `elapsed_ms`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s,
                                 const QElapsedTimer* since = nullptr,
                                 qint64* elapsed_ms = nullptr) {
        const bool ended = wait_until([&] { return !running(); }, timeout);
        if (elapsed_ms != nullptr && since != nullptr) *elapsed_ms = since->elapsed();
        if (!ended || _process.exitStatus() != QProcess::NormalExit) return std::nullopt;
        return _process.exitCode();
    }

    // Clicks the centre of the visible widget `name` (with this text, when given); false when
    // the window shows no such widget. A page the window has just switched to may still be
    // moving into place, so the click waits until two answers agree on where the widget is.
    bool click(Hands& hands, const QString& name, const QString& text = {}) {
        std::optional<QRect> last_place;
        const auto widget = wait_for(
                                [&](const State& s) {
                                    const auto found = s.widget(name, text);
                                    if (!found) return false;
                                    const bool settled = last_place == found->rect;
                                    last_place = found->rect;
                                    return settled;
                                },
                                10s)
                                .widget(name, text);
        if (!widget) return false;
        hands.click(widget->centre());
        return true;
    }

  private:
    static int& run_counter() {
        static int counter = 0;
        return counter;
    }

    QString _socket;
    QString _output;
    QProcess _process;
    QElapsedTimer _started;
};

// ---------------------------------------------------------------------------------------------
// The headless browser the program opens the sign-in page in (tests/e2e/headless-browser): it
// writes its pid and DevTools port into the profile folder.

class Browser {
  public:
    explicit Browser(QString profile) : _profile(std::move(profile)) {}
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;
    ~Browser() { stop(); }

    // The DevTools WebSocket address of the first page whose address contains `part`.
    QString page(const QString& part, std::chrono::milliseconds timeout = 30s) const {
        return devtools::page_address(_profile, part, timeout);
    }

    // Runs `expression` in the page; the DevTools answer as JSON text, empty on no answer.
    static QString evaluate(const QString& page, const QString& expression) {
        return devtools::evaluate(page, expression);
    }

    // Types `name` into the sign-in form and presses its button, as a person would once the
    // page has loaded; false when the page never showed the form.
    bool sign_in(const QString& name) const {
        const QString target = page("/app_login");
        if (target.isEmpty()) return false;
        const QString script =
            QStringLiteral(
                "(() => { const name = document.querySelector('input[name=name]');"
                " if (!name) return 'waiting'; name.value = %1;"
                " document.querySelector('button.primary').click(); return 'sent'; })()")
                .arg(QString::fromUtf8(
                         QJsonDocument(QJsonArray{name}).toJson(QJsonDocument::Compact))
                         .mid(1)
                         .chopped(1));
        return wait_until([&] { return evaluate(target, script).contains("sent"); }, 30s);
    }

    // Ends the browser the program started; it is not our child, so it is found by its pid.
    void stop() {
        const pid_t pid = read_text(_profile + "/browser.pid").trimmed().toInt();
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        if (!wait_until([pid] { return ::kill(pid, 0) != 0; }, 5s)) ::kill(pid, SIGKILL);
        QFile::remove(_profile + "/browser.pid");
    }

    QString log() const { return read_text(_profile + "/browser.log"); }

  private:
    QString _profile;
};

// ---------------------------------------------------------------------------------------------
// The local cloud with its log kept, since reading the process's output consumes it.

class Cloud {
  public:
    explicit Cloud(const QStringList& extra = {}, const QString& program = localcloud_test::PROGRAM)
        : _cloud(_data.path(), extra, program) {}
    bool start() {
        const bool ready = _cloud.wait_ready();
        _log += _cloud.log();
        return ready;
    }
    QString log() {
        _log += _cloud.log();
        return _log;
    }
    const std::map<std::string, std::string>& env() const { return _cloud.env; }
    localcloud_test::LocalCloud& process() { return _cloud; }
    // Its data folder: database, keys, and the objects its log bucket received (uploads/).
    QString data_dir() const { return _data.path(); }

  private:
    QTemporaryDir _data;
    localcloud_test::LocalCloud _cloud;
    QString _log;
};

// Sets stored settings of the account `name` on the cloud (created by this when new), as the
// program's settings window would save them; false when the cloud refused. The account's tokens
// stay in this function.
inline bool set_account_settings(Cloud& cloud, const std::string& name,
                                 const QJsonObject& settings) {
    const std::string refresh = localcloud_test::sign_in(cloud.process(), name);
    if (refresh.empty()) return false;
    auto client = cloud.process().client();
    const auto issued =
        client->Post("/refresh_id_token",
                     QJsonDocument(QJsonObject{{"refresh_token", QString::fromStdString(refresh)}})
                         .toJson(QJsonDocument::Compact)
                         .toStdString(),
                     "application/json");
    if (!issued || issued->status != 200) return false;
    const auto id_token = QJsonDocument::fromJson(QByteArray::fromStdString(issued->body))
                              .object()["id_token"]
                              .toString()
                              .toStdString();
    const httplib::Headers headers{{"Authorization", "Bearer " + id_token}};
    const auto saved = client->Post(
        "/settings", headers, QJsonDocument(settings).toJson(QJsonDocument::Compact).toStdString(),
        "application/json");
    return saved && saved->status == 200;
}

// Settings in which the microphone listens at once, without a wake word first.
inline QJsonObject direct_mic_settings() {
    return {{"transcription/activation_mode", "direct_mic"}};
}

// ---------------------------------------------------------------------------------------------
// The steps of a dictation, shared by the demo and the tests. Each returns an empty string when
// it happened, else one line saying what did not happen.

// Puts the paste target where it is not under the program's windows, clicks into its field and
// waits until it has the keyboard focus.
inline QString focus_paste_target(Hands& hands, PasteTargetProcess& target, const State& state) {
    auto window = hands.find_window("paste target");
    if (!window) return "the paste target's window is not on the screen";
    const QRect screen(0, 0, XDisplayWidth(hands.display(), 0), XDisplayHeight(hands.display(), 0));
    for (const QPoint corner :
         {QPoint(10, screen.height() - window->second.height() - 10), QPoint(10, 10),
          QPoint(screen.width() - window->second.width() - 10, 10),
          QPoint(screen.width() - window->second.width() - 10,
                 screen.height() - window->second.height() - 10)}) {
        const QRect place(corner, window->second.size());
        if (!place.intersects(state.main_window_rect()) && !place.intersects(state.circle_rect())) {
            hands.move_window(window->first, corner);
            break;
        }
    }
    window = hands.find_window("paste target");
    if (!window) return "the paste target's window went away";
    hands.click(window->second.center());
    if (!target.wait_for_focus(hands.display())) return "the paste target did not get the focus";
    return {};
}

// The program on its login view, its sign-in button pressed, the name typed into the browser
// it opened, and the recording view shown.
inline QString sign_in_through_browser(Velmora& app, Hands& hands, Browser& browser,
                                       const QString& name) {
    if (app.wait_for_view("login", 60s).view() != "login") {
        return "the login view did not show";
    }
    if (!app.click(hands, "LoginButton")) return "there is no LoginButton on the login view";
    if (browser.page("/app_login").isEmpty()) return "the sign-in page did not open in the browser";
    if (!browser.sign_in(name)) return "the sign-in form did not take the name";
    const bool signed_in = app.wait_for_view("recording", 60s).view() == "recording";
    browser.stop();
    if (!signed_in) return "the recording view did not show after the sign-in";
    return {};
}

// The microphone switched on with a click on MicButton.
inline QString switch_mic(Velmora& app, Hands& hands, bool on) {
    if (!app.click(hands, "MicButton")) return "there is no MicButton";
    const State last = app.wait_for([on](const State& s) { return s.mic_on() == on; }, 20s);
    if (last.mic_on() != on) {
        // What the program showed and said, for a failure seen only in a full run.
        return QStringLiteral(
                   "the microphone did not switch %1; view \"%2\", status \"%3\"; "
                   "the program's output ends:\n%4")
            .arg(on ? "on" : "off", last.view(), last.status_text(), tail(app.output(), 40));
    }
    return {};
}

// What the transcription service sent the program as its final transcript (the program logs
// it), or an empty string.
inline QString final_transcript(const QString& log) {
    const QString marker = "Final Transcript: ";
    const auto at = log.lastIndexOf(marker);
    if (at < 0) return {};
    return log.mid(at + marker.size()).section('\n', 0, 0).trimmed();
}

// ---------------------------------------------------------------------------------------------
// One dictation from start to finish, as the demo shows it and the first test case checks it.

struct Programs {
    QString velmora;
    QString paste_target;
    QString browser;
    std::string speech;  // the microphone's sound: 16 kHz mono s16le
};

struct DictationRun {
    QString failure;  // one line saying what did not happen; empty when all did
    QString recognised;
    QString typed;
    QString display_text;
    QString screenshot;
    int exit_code = -1;
    qint64 sign_in_ms = 0;
    qint64 text_ms = 0;  // from the microphone's switch to the text in the paste target
    qint64 close_ms = 0;
    QString app_log;
};

// Takes a picture of the whole screen: ImageMagick's `import` when it is there, else the
// display's own image.
inline bool screenshot(const Hands& hands, const QString& path) {
    if (QFileInfo(QStringLiteral("/usr/bin/import")).isExecutable()) {
        QProcess import;
        import.start(QStringLiteral("/usr/bin/import"),
                     {QStringLiteral("-window"), QStringLiteral("root"), path});
        if (import.waitForFinished(30000) && import.exitCode() == 0 && QFileInfo::exists(path)) {
            return true;
        }
    }
    return hands.screenshot(path);
}

// A person signs in as `name` through the browser, switches the microphone on, clicks into the
// paste target and speaks; the text arrives there and in the window; the microphone goes off, a
// picture of the screen is taken, and the program is closed with its Close button.
inline DictationRun dictate_once(const Programs& programs, Cloud& cloud, Hands& hands,
                                 const QString& name, const QString& screenshot_path) {
    DictationRun run;
    Home home;
    home.use_speech(programs.speech);
    PasteTargetProcess target(programs.paste_target);
    const auto fail = [&](const QString& why) {
        run.failure = why;
        run.app_log = home.log();
        return run;
    };
    if (!target.wait_for_focus(hands.display())) return fail("the paste target did not start");
    if (!set_account_settings(cloud, name.toStdString(), direct_mic_settings())) {
        return fail("the account's settings could not be stored on the local cloud");
    }

    Velmora app(programs.velmora, home, home.environment(cloud.env(), programs.browser));
    Browser browser(home.browser_profile());
    if (!app.started()) return fail("velmora did not start");
    QElapsedTimer clock;
    clock.start();
    if (auto why = sign_in_through_browser(app, hands, browser, name); !why.isEmpty()) {
        return fail(why + "\n" + tail(app.output()) + "\n" + tail(browser.log(), 10));
    }
    run.sign_in_ms = clock.restart();

    if (auto why = switch_mic(app, hands, true); !why.isEmpty()) return fail(why);
    if (auto why = focus_paste_target(hands, target, app.state()); !why.isEmpty()) {
        return fail(why);
    }
    if (!wait_until([&] { return !target.text().isEmpty(); }, 60s)) {
        return fail("no text arrived in the paste target within 60 s");
    }
    run.text_ms = clock.elapsed();
    const State shown =
        app.wait_for([](const State& s) { return !s.display_text().isEmpty(); }, 15s);
    run.display_text = shown.display_text();
    // The field may still be taking the rest of a paste: read it once the window shows its text.
    run.typed = target.text();
    run.recognised = final_transcript(home.log());
    if (run.display_text.isEmpty()) return fail("the window did not show the dictated text");

    // The picture shows the program as the person sees it now: listening, with the text.
    if (!screenshot(hands, screenshot_path)) return fail("the screenshot could not be taken");
    run.screenshot = screenshot_path;
    if (auto why = switch_mic(app, hands, false); !why.isEmpty()) return fail(why);

    QElapsedTimer closing;
    closing.start();
    if (!app.click(hands, "MenuCloseButton")) return fail("there is no Close button");
    const auto code = app.wait_exit(30s, &closing, &run.close_ms);
    if (!code) return fail("velmora did not end within 30 s of its Close button");
    run.exit_code = *code;
    run.app_log = home.log();
    if (*code != 0) return fail(QStringLiteral("velmora ended with status %1").arg(*code));
    // The paste target must not have changed after the program went away.
    if (target.text() != run.typed) return fail("the paste target changed after velmora ended");
    return run;
}

}  // namespace e2e
