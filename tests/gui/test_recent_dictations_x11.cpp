// The recent dictations of the main window under a real X server, with the real core against the
// HTTPS fake backend and the WSS fake transcription service, speech from the JACK-paced capture
// device: each dictation's answer is typed into a text field of another process and listed in
// the window's panel; Copy puts it on the clipboard, where that other process pastes it from;
// Type again sends the keyboard focus back from our window to that field (by itself, or through
// a window manager that activates windows on request) and types it there once more. Keeping
// switched off, and logout, empty the list.

#include <httplib.h>

#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTime>
#include <QtTest>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/api_request_handler.h"
#include "backend/refresh_token_service.h"
#include "backend/settings_handler.h"
#include "config/local_preferences.h"
#include "config/resources.h"
#include "core/app_core.h"
#include "fakes/fake_backend.h"
#include "fakes/fake_transcription_service.h"
#include "gui/focus_return.h"
#include "gui/login_view.h"
#include "gui/main_window.h"
#include "gui/main_window_flows.h"
#include "gui/mic_button.h"
#include "gui/recent_dictations_panel.h"
#include "gui/recording_view.h"
#include "gui/style_sheet.h"
#include "gui_test_support.h"
#include "pipeline/llm_service.h"
#include "support/alsa_capture.h"
#include "support/paste_target_process.h"
#include "support/test_pki.h"

// Xlib last: its macros would break the Qt headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace velmora;
using namespace std::chrono_literals;
using gui::MainWindow;

namespace {

QString resource(const char* file, const char* folder) {
    return QString::fromStdString(config::resource_path(file, folder).string());
}

std::string generate_answer(const std::string& content, const std::string& display) {
    const backend::Json data{{"content", content}, {"display_content", display}};
    return backend::Json{{"data", data.dump()}, {"new_messages", "WyJoZWxsbyJd"}}.dump();
}

// The user's pointer and keyboard on a connection of their own, through XTest, and the
// click-to-focus of a window manager: there is none on the test display, so the test moves the
// focus where a click would have put it.
class Hands {
  public:
    Hands() : _display(XOpenDisplay(nullptr)) {}
    Hands(const Hands&) = delete;
    Hands& operator=(const Hands&) = delete;
    ~Hands() {
        if (_display != nullptr) XCloseDisplay(_display);
    }
    Display* display() const { return _display; }

    void move_to(QPoint global) {
        XTestFakeMotionEvent(_display, DefaultScreen(_display), global.x(), global.y(),
                             CurrentTime);
        XSync(_display, False);
    }
    void click(QPoint global) {
        move_to(global);
        XTestFakeButtonEvent(_display, 1, True, CurrentTime);
        XTestFakeButtonEvent(_display, 1, False, CurrentTime);
        XSync(_display, False);
    }
    void paste_chord() {
        const KeyCode control = XKeysymToKeycode(_display, XK_Control_L);
        const KeyCode v = XKeysymToKeycode(_display, XK_v);
        XTestFakeKeyEvent(_display, control, True, CurrentTime);
        XTestFakeKeyEvent(_display, v, True, CurrentTime);
        XTestFakeKeyEvent(_display, v, False, CurrentTime);
        XTestFakeKeyEvent(_display, control, False, CurrentTime);
        XSync(_display, False);
    }
    void focus(unsigned long window) {
        XSetInputFocus(_display, window, RevertToParent, CurrentTime);
        XSync(_display, False);
    }
    unsigned long focused() {
        Window focus = 0;
        int revert = 0;
        XSync(_display, False);
        XGetInputFocus(_display, &focus, &revert);
        return focus;
    }

  private:
    Display* _display;
};

// The part of a window manager that activates windows on request (EWMH): it announces itself on
// the root window, manages the given window (WM_STATE), and answers every _NET_ACTIVE_WINDOW
// message by giving that window the focus. It listens on a connection of its own, in the test's
// event loop. Everything it put on the display goes when it ends.
class ActivatingWindowManager {
  public:
    struct Request {
        unsigned long window = 0;
        long source = 0;
    };
    std::vector<Request> requests;

    explicit ActivatingWindowManager(unsigned long managed)
        : _display(XOpenDisplay(nullptr)), _managed(managed) {
        const Window root = DefaultRootWindow(_display);
        _check = XCreateSimpleWindow(_display, root, -10, -10, 1, 1, 0, 0, 0);
        const Atom check = atom("_NET_SUPPORTING_WM_CHECK");
        for (Window on : {root, _check}) {
            XChangeProperty(_display, on, check, XA_WINDOW, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&_check), 1);
        }
        const Atom supported[] = {atom("_NET_ACTIVE_WINDOW")};
        XChangeProperty(_display, root, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(supported), 1);
        const long normal_state[] = {1, 0};  // NormalState, no icon window
        XChangeProperty(_display, _managed, atom("WM_STATE"), atom("WM_STATE"), 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(normal_state), 2);
        // The requests go to the root window for whoever redirects or watches its children.
        XSelectInput(_display, root, SubstructureNotifyMask);
        XSync(_display, False);
        _events =
            std::make_unique<QSocketNotifier>(ConnectionNumber(_display), QSocketNotifier::Read);
        QObject::connect(_events.get(), &QSocketNotifier::activated, [this] { serve(); });
    }
    ActivatingWindowManager(const ActivatingWindowManager&) = delete;
    ActivatingWindowManager& operator=(const ActivatingWindowManager&) = delete;
    ~ActivatingWindowManager() {
        _events.reset();
        const Window root = DefaultRootWindow(_display);
        XDeleteProperty(_display, root, atom("_NET_SUPPORTING_WM_CHECK"));
        XDeleteProperty(_display, root, atom("_NET_SUPPORTED"));
        XDeleteProperty(_display, _managed, atom("WM_STATE"));
        XDestroyWindow(_display, _check);
        XSync(_display, False);
        XCloseDisplay(_display);
    }

  private:
    Atom atom(const char* name) { return XInternAtom(_display, name, False); }

    void serve() {
        while (XPending(_display) > 0) {
            XEvent event;
            XNextEvent(_display, &event);
            if (event.type != ClientMessage ||
                event.xclient.message_type != atom("_NET_ACTIVE_WINDOW")) {
                continue;
            }
            requests.push_back({event.xclient.window, event.xclient.data.l[0]});
            XSetInputFocus(_display, event.xclient.window, RevertToParent, CurrentTime);
            XSync(_display, False);
        }
    }

    Display* _display;
    unsigned long _managed;
    Window _check = 0;
    std::unique_ptr<QSocketNotifier> _events;
};

QString base64(const QString& text) {
    return QString::fromLatin1(text.toUtf8().toBase64());
}

}  // namespace

class RecentDictationsX11Test : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    std::unique_ptr<FakeBackend> _backend;
    std::unique_ptr<FakeBackend> _geolocation;
    std::unique_ptr<FakeTranscriptionService> _service;
    std::unique_ptr<MainWindow> _window;
    std::unique_ptr<Hands> _hands;
    std::mutex _answers_mutex;
    std::deque<std::string> _generate_answers;

    void install_backend_routes() {
        _backend->on("POST", "/refresh_id_token", 200,
                     R"({"id_token": "idt-1", "expires_in": 3600, "user_id": "u-1"})");
        _backend->on("GET", "/", 200, R"({"ok": true})");
        _backend->on("GET", "/settings", 200, R"({"transcription/language": "en"})");
        _backend->on("POST", "/user_info", 200, R"({"status": "ok"})");
        _backend->on("GET", "/update_info", 200, R"({"latest_version": "0.1.0"})");
        _backend->on("POST", "/generate",
                     [this](const FakeBackend::Request&, httplib::Response& res) {
                         std::lock_guard lock(_answers_mutex);
                         std::string answer = generate_answer("(none)", "(none)");
                         if (!_generate_answers.empty()) {
                             answer = _generate_answers.front();
                             _generate_answers.pop_front();
                         }
                         res.set_content(answer, "application/json");
                     });
        _geolocation->on("GET", "/json", 200, R"({"city": "Testville"})");
    }

    // Start-up with a stored token the backend accepts, up to the recording view, with the
    // window where the pointer is not.
    MainWindow& running_window() {
        _hands->move_to(QPoint(1270, 790));
        backend::RefreshTokenService().save_token("rt-stored");
        _window = std::make_unique<MainWindow>();
        _window->setGeometry(400, 150, 600, 450);
        MainWindow& w = *_window;
        (void)w.start_initial_check();
        [&] {
            QTRY_COMPARE_WITH_TIMEOUT(w.stacked_widget()->currentWidget(), w.mic_view(), 20000);
            QVERIFY(QTest::qWaitForWindowExposed(&w));
        }();
        return w;
    }

    // Switches recording on through the microphone button and waits until audio streams.
    void start_recording(MainWindow& w) {
        w.mic_view()->mic_button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.mic_view()->mic_button()->property("activeState").toString(),
                                  QStringLiteral("on"), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(_service->binaries.size() >= 3, 15000);
    }

    // One dictation: the service hears `words`, the backend answers with `typed` and `shown`,
    // the answer arrives in the target's field after what it held, and its display text in the
    // window (the answer is listed, if at all, by then).
    void dictate(MainWindow& w, PasteTargetProcess& target, const QString& words,
                 const QString& typed, const QString& shown) {
        const QString before = target.text();
        w.mic_view()->show_display_text({});
        {
            std::lock_guard lock(_answers_mutex);
            _generate_answers.push_back(generate_answer(typed.toStdString(), shown.toStdString()));
        }
        _service->send(QString(R"({"transcription": "%1", "isFinished": true})").arg(words));
        QTRY_COMPARE_WITH_TIMEOUT(target.text(), before + typed, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(w.mic_view()->llm_display_area()->toPlainText(), shown, 15000);
    }

    // The texts of the panel's entries, newest first: "typed | shown".
    static QStringList listed(MainWindow& w) {
        QStringList out;
        for (QFrame* entry : w.history_panel()->entries()) {
            auto* typed = entry->findChild<gui::OneLineText*>("HistoryEntryTyped");
            auto* shown = entry->findChild<gui::OneLineText*>("HistoryEntryShown");
            out << typed->full_text() + " | " + shown->full_text();
        }
        return out;
    }

    static QPushButton* button_of(MainWindow& w, int entry, const char* name) {
        return w.history_panel()->entries().at(entry)->findChild<QPushButton*>(name);
    }

    static void close_window(MainWindow& w) {
        w.close();
        QTRY_VERIFY_WITH_TIMEOUT(!w.flows().is_closing(), 15000);
    }

  private slots:
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        for (const char* file : {"Inter-Regular.ttf", "Inter-Bold.ttf"}) {
            QVERIFY(QFontDatabase::addApplicationFont(resource(file, "fonts")) >= 0);
        }
        qApp->setStyleSheet(QString::fromUtf8(gui::dark_stylesheet));
        use_alsa_file_capture(_dir.path().toStdString(), VELMORA_TEST_SPEECH);
        qputenv("VELMORA_EXTRA_CA_FILE", QByteArray::fromStdString(pki("trusted-ca.pem")));
        _hands = std::make_unique<Hands>();
        QVERIFY(_hands->display() != nullptr);
    }

    void cleanupTestCase() { _hands.reset(); }

    void init() {
        _backend = std::make_unique<FakeBackend>(pki("trusted"));
        _geolocation = std::make_unique<FakeBackend>();
        _service = std::make_unique<FakeTranscriptionService>(pki("trusted"));
        install_backend_routes();
        qputenv("CLOUD_FUNCTION_URL", QByteArray::fromStdString(_backend->url()));
        qputenv("VELMORA_UPDATE_URL", QByteArray::fromStdString(_backend->url() + "/update_info"));
        qputenv("VELMORA_GEOLOCATION_URL", QByteArray::fromStdString(_geolocation->url()));
        qputenv("VELMORA_TRANSCRIPTION_URL", _service->url().toUtf8());
        if (backend::ApiRequestHandler::instance_exists()) {
            backend::ApiRequestHandler::get_instance("https://unused.invalid", "x").reset();
        }
        backend::SettingsHandler::get_instance().reset_for_testing();
        backend::RefreshTokenService().delete_token();
        pipeline::clear_chat_history_for_testing();
        config::LocalPreferencesStore::instance().set(config::LocalPreferences{});
        std::lock_guard lock(_answers_mutex);
        _generate_answers.clear();
    }

    void cleanup() {
        if (_window && _window->flows().core() != nullptr &&
            !_window->flows().active_core_tasks().closed()) {
            close_window(*_window);
        }
        _window.reset();
        _service.reset();
        _geolocation.reset();
        _backend.reset();
    }

    // Dictations are listed newest first with what was typed (into the other process, for
    // real) and what was shown, both as plain text, and the time. Copy makes the typed text the
    // clipboard's as an ordinary copy: the other process pastes it from there.
    void listed_and_copied() {
        QTemporaryDir logs;
        const QString clipboard_log = logs.filePath("clipboard.log");
        PasteTargetProcess target(VELMORA_PASTE_TARGET, {}, false,
                                  {"--clipboard-log", clipboard_log});
        QVERIFY(target.wait_for_focus(_hands->display()));
        MainWindow& w = running_window();
        _hands->focus(target.window());
        start_recording(w);

        const QString markup = "Dear <b>Sam</b> & <i>team</i>, see <a href='x'>this</a>.";
        const QString shown = "<h1>Shown</h1> &amp; kept";
        dictate(w, target, "dear sam", markup, shown);
        const QString long_text =
            QString("The quarterly report goes to the whole team tomorrow morning. ").repeated(6);
        dictate(w, target, "the quarterly report", long_text, "A long answer, cut to one line.");
        dictate(w, target, "thanks", "Thanks, everyone!", "Thanks.");

        w.history_button()->click();
        QVERIFY(w.is_history_panel_open());
        QCOMPARE(listed(w), (QStringList{"Thanks, everyone! | Thanks.",
                                         long_text + " | A long answer, cut to one line.",
                                         markup + " | " + shown}));
        QCOMPARE(w.flows().core()->recent_dictations().size(), std::size_t{3});
        // Markup stays text: what the line shows is the answer's characters.
        auto* oldest = w.history_panel()->entries().at(2);
        for (const char* name : {"HistoryEntryTyped", "HistoryEntryShown"}) {
            auto* line = oldest->findChild<gui::OneLineText*>(name);
            QCOMPARE(line->textFormat(), Qt::PlainText);
            QCOMPARE(line->text(), line->full_text());
        }
        auto* cut =
            w.history_panel()->entries().at(1)->findChild<gui::OneLineText*>("HistoryEntryTyped");
        QVERIFY(cut->text().endsWith(QChar(0x2026)));
        const QString time = oldest->findChild<QLabel*>("HistoryEntryTime")->text();
        QVERIFY2(QRegularExpression("^\\d\\d:\\d\\d$").match(time).hasMatch(), qPrintable(time));
        const QTime listed_at = QTime::fromString(time, "HH:mm");
        QVERIFY2(std::abs(listed_at.secsTo(QTime::currentTime())) < 5 * 60, qPrintable(time));
        QCoreApplication::processEvents();
        gui_test::save_screenshot(gui_test::render(&w), "recent_dictations_panel");

        // Copy, then the user pastes in the other application.
        const QString before = target.text();
        button_of(w, 0, "HistoryCopyButton")->click();
        QCOMPARE(w.status_bar()->currentMessage(), QStringLiteral("Copied."));
        _hands->paste_chord();
        QTRY_COMPARE_WITH_TIMEOUT(target.text(), before + "Thanks, everyone!", 10000);
        QFile log(clipboard_log);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QStringList offered =
            QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
        QVERIFY2(offered.contains("text/plain " + base64("Thanks, everyone!")),
                 qPrintable(offered.join('\n')));
        // An ordinary copy: no mark that asks clipboard managers to forget it.
        for (const QString& line : offered) {
            QVERIFY2(!line.startsWith("x-kde-passwordManagerHint"), qPrintable(line));
        }
    }

    // Type again from our window, which the click gave the keyboard focus: the focus goes back
    // to the other application's field that had it before, by itself or through a window
    // manager, and the text is typed there again. When that field's window was closed
    // meanwhile, nothing is typed and the status line says so.
    void type_again_into_the_application_used_before_data() {
        QTest::addColumn<bool>("manager");
        QTest::addColumn<bool>("target_closes");
        QTest::newRow("no window manager") << false << false;
        QTest::newRow("a window manager that activates windows") << true << false;
        QTest::newRow("the window used before was closed") << false << true;
    }
    void type_again_into_the_application_used_before() {
        QFETCH(bool, manager);
        QFETCH(bool, target_closes);
        auto target = std::make_unique<PasteTargetProcess>(VELMORA_PASTE_TARGET);
        QVERIFY(target->wait_for_focus(_hands->display()));
        const unsigned long field = target->window();
        MainWindow& w = running_window();
        _hands->focus(field);
        start_recording(w);
        dictate(w, *target, "hello there", "Hello there.", "Hello.");
        std::optional<ActivatingWindowManager> wm;
        if (manager) wm.emplace(field);
        w.history_button()->click();
        QPushButton* again = button_of(w, 0, "HistoryTypeAgainButton");
        QVERIFY(again != nullptr);

        // The user turns to our window: the pointer comes in, and the click activates it.
        _hands->move_to(w.geometry().center());
        QTRY_COMPARE(quint64(w.flows().focus_return().remembered()), quint64(field));
        _hands->focus(w.winId());
        QTRY_VERIFY(w.isActiveWindow());
        QCOMPARE(_hands->focused(), static_cast<unsigned long>(w.winId()));
        if (target_closes) target.reset();

        _hands->click(again->mapToGlobal(again->rect().center()));
        if (target_closes) {
            QTRY_COMPARE_WITH_TIMEOUT(
                w.status_bar()->currentMessage(),
                QStringLiteral("Type again: the window you were typing in is closed. Click into "
                               "the application that should get the text, then try again."),
                10000);
            QCOMPARE(_hands->focused(), static_cast<unsigned long>(w.winId()));
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(target->text(), QStringLiteral("Hello there.Hello there."),
                                  10000);
        QCOMPARE(_hands->focused(), field);
        QTRY_VERIFY(!w.isActiveWindow());
        if (manager) {
            QCOMPARE(wm->requests.size(), std::size_t{1});
            QCOMPARE(wm->requests.front().window, field);
            QCOMPARE(wm->requests.front().source, 2L);  // on the user's request, as a pager's
        }
        // The list holds results, not what was typed again.
        QCOMPARE(listed(w), QStringList{"Hello there. | Hello."});
    }

    // Switching keeping off empties the list and keeps it empty while dictations go on; back on,
    // it starts empty; logout empties it.
    void keeping_off_and_logout_empty_the_list() {
        PasteTargetProcess target(VELMORA_PASTE_TARGET);
        QVERIFY(target.wait_for_focus(_hands->display()));
        MainWindow& w = running_window();
        _hands->focus(target.window());
        start_recording(w);
        w.history_button()->click();
        dictate(w, target, "one", "One.", "1");
        QCOMPARE(listed(w), QStringList{"One. | 1"});

        auto preferences = config::LocalPreferencesStore::instance().get();
        preferences.history_enabled = false;
        config::LocalPreferencesStore::instance().set(preferences);
        QCOMPARE(listed(w), QStringList());
        QVERIFY(w.history_panel()->empty_hint()->isVisible());
        QCOMPARE(w.history_panel()->empty_hint()->text(),
                 QStringLiteral("Keeping recent dictations is off (Settings, This Computer)."));
        dictate(w, target, "two", "Two.", "2");
        QCOMPARE(listed(w), QStringList());
        QVERIFY(w.flows().core()->recent_dictations().empty());

        preferences.history_enabled = true;
        config::LocalPreferencesStore::instance().set(preferences);
        QCOMPARE(listed(w), QStringList());
        dictate(w, target, "three", "Three.", "3");
        QCOMPARE(listed(w), QStringList{"Three. | 3"});

        w.logout_button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.stacked_widget()->currentWidget(), w.login_view(), 15000);
        QVERIFY(w.flows().core()->recent_dictations().empty());
        w.history_button()->click();
        QCOMPARE(listed(w), QStringList());
        QVERIFY(w.history_panel()->empty_hint()->isVisible());
    }
};

QTEST_MAIN(RecentDictationsX11Test)
#include "test_recent_dictations_x11.moc"
