#include "app/quit_signals.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <array>
#include <cerrno>
#include <csignal>
#include <stdexcept>

#include "logging/log.h"

namespace velmora::app {
namespace {

// The pipe between the handler and the loop: [0] read by the loop, [1] written by the handler.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): a signal handler's state
std::array<int, 2> signal_pipe{-1, -1};
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): a signal handler's state
std::array<struct sigaction, 2> previous_actions{};
constexpr std::array<int, 2> QUIT_SIGNALS{SIGINT, SIGTERM};

void on_quit_signal(int number) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    // Only async-signal-safe calls here; a full pipe means a quit is already pending.
    (void)!::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

logging::Logger& logger() {
    static logging::Logger log = logging::get_logger("Main");
    return log;
}

}  // namespace

QuitSignals::QuitSignals(gui::MainWindow* window, QObject* parent)
    : QObject(parent), _window(window) {
    if (signal_pipe[0] >= 0) throw std::logic_error("quit signal handlers are installed already");
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, signal_pipe.data()) !=
        0) {
        throw std::runtime_error("cannot create the quit signal pipe");
    }
    _notifier = std::make_unique<QSocketNotifier>(signal_pipe[0], QSocketNotifier::Read);
    connect(_notifier.get(), &QSocketNotifier::activated, this, &QuitSignals::_on_signal);
    for (std::size_t i = 0; i < QUIT_SIGNALS.size(); ++i) {
        struct sigaction action {};
        action.sa_handler = on_quit_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(QUIT_SIGNALS.at(i), &action, &previous_actions.at(i));
    }
}

QuitSignals::~QuitSignals() {
    for (std::size_t i = 0; i < QUIT_SIGNALS.size(); ++i) {
        ::sigaction(QUIT_SIGNALS.at(i), &previous_actions.at(i), nullptr);
    }
    _notifier.reset();
    ::close(signal_pipe[0]);
    ::close(signal_pipe[1]);
    signal_pipe = {-1, -1};
}

void QuitSignals::_on_signal() {
    unsigned char byte = 0;
    while (::read(signal_pipe[0], &byte, 1) == 1) {
        VLOG_INFO(logger(), "Received signal {}; closing the application.", static_cast<int>(byte));
    }
    // The window's close runs the orderly shutdown, which quits the application; a second
    // signal while it runs is refused by the window like a second click on its close button.
    if (_window) {
        _window->close();
    } else {
        QCoreApplication::quit();
    }
}

}  // namespace velmora::app
