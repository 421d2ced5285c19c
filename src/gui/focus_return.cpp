#include "gui/focus_return.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include "async/primitives.h"
#include "logging/log.h"
#include "platform/windows.h"

namespace velmora::gui {
namespace {

const logging::Logger& logger() {
    static const auto instance = logging::get_logger("FocusReturn");
    return instance;
}

constexpr std::chrono::milliseconds ARRIVAL_POLL{10};

}  // namespace

FocusReturn::FocusReturn(QWidget& window) : _window(window) {
    _window.installEventFilter(this);
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                if (state != Qt::ApplicationActive) remember_focus_now();
            });
}

bool FocusReturn::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &_window && event->type() == QEvent::Enter) remember_focus_now();
    return QObject::eventFilter(watched, event);
}

bool FocusReturn::is_ours(std::uintptr_t window) const {
    for (const QWindow* ours : QGuiApplication::topLevelWindows()) {
        // Only windows that exist in the window system; asking for the id of another would
        // create it.
        if (ours->handle() == nullptr) continue;
        if (platform::window_is_within(window, static_cast<std::uintptr_t>(ours->winId()))) {
            return true;
        }
    }
    return false;
}

void FocusReturn::remember_focus_now() {
    const auto focus = platform::focused_window();
    if (!focus.known || focus.window == 0 || is_ours(focus.window)) return;
    _remembered = focus.window;
}

async::Task<FocusReturn::Result> FocusReturn::hand_back() {
    const auto now = platform::focused_window();
    if (!now.known) co_return Result{Outcome::unknown, {}};
    if (now.window != 0 && !is_ours(now.window)) {
        _remembered = now.window;
        co_return Result{Outcome::already_elsewhere, {}};
    }
    if (_remembered == 0) co_return Result{Outcome::nothing_remembered, {}};

    const auto request = platform::give_window_focus(_remembered);
    switch (request.status) {
        case platform::FocusHandoffStatus::requested:
            break;
        case platform::FocusHandoffStatus::unavailable:
            co_return Result{Outcome::unknown, {}};
        case platform::FocusHandoffStatus::gone:
            _remembered = 0;
            co_return Result{Outcome::gone, QString::fromStdString(request.error)};
        case platform::FocusHandoffStatus::failed:
            co_return Result{Outcome::refused, QString::fromStdString(request.error)};
    }
    VLOG_INFO(logger(), "Handing the keyboard focus back to window 0x{:x}{}.", _remembered,
              request.through_window_manager ? " through the window manager" : "");
    // The loop keeps running meanwhile: the window manager, if any, and our own windows answer
    // the change.
    const auto deadline = std::chrono::steady_clock::now() + ARRIVAL_TIMEOUT;
    while (true) {
        const auto focus = platform::focused_window();
        if (focus.window != 0 && platform::window_is_within(focus.window, request.arrives_in)) {
            co_return Result{Outcome::handed_back, {}};
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        co_await async::sleep(ARRIVAL_POLL);
    }
    co_return Result{Outcome::refused, QStringLiteral("the focus did not arrive within %1 ms")
                                           .arg(static_cast<long long>(ARRIVAL_TIMEOUT.count()))};
}

}  // namespace velmora::gui
