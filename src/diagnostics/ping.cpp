#include "diagnostics/ping.h"

#include <QAbstractSocket>
#include <QRegularExpression>
#include <QUrl>
#include <QWebSocket>
#include <string>

#include "async/combinators.h"
#include "async/primitives.h"
#include "config/deployment.h"
#include "logging/log.h"
#include "net/tls.h"

namespace velmora::diagnostics {
namespace {

using velmora::async::Event;
using velmora::async::Task;

// What the socket has reported so far; every report also sets `changed`.
struct PingProgress {
    bool connected = false;
    bool disconnected = false;
    bool failed = false;
    QAbstractSocket::SocketError error = QAbstractSocket::UnknownSocketError;
    QString error_text;
    Event changed;
};

// A pointer, not a reference: the task starts on a later loop turn. The caller's frame owns the
// event and awaits this task (a time-out cancels it and still waits for it to end).
Task<void> wait_until_set(Event* event) {
    co_await event->wait();
}

void log_failure(const logging::Logger& logger, const std::string& address,
                 const PingProgress& progress) {
    // Qt reports a refused upgrade only through this text (with ConnectionRefusedError), e.g.
    // "QWebSocketPrivate::processHandshake: Unhandled http status code: 403 (Forbidden)."
    static const QRegularExpression refused_upgrade(
        QStringLiteral(R"(Unhandled http status code: (\d+) \((.*)\)\.?\s*$)"));
    const auto match = refused_upgrade.match(progress.error_text);
    if (match.hasMatch()) {
        std::string reason = match.captured(2).trimmed().toStdString();
        if (reason.empty()) reason = "No reason provided";
        VLOG_ERROR(logger, "Failed to connect to {} for ping (Invalid Status): {} - {}", address,
                   match.captured(1).toStdString(), reason);
    } else if (progress.error == QAbstractSocket::ConnectionRefusedError) {
        VLOG_ERROR(logger, "Connection refused by server at {} during ping.", address);
    } else if (progress.error == QAbstractSocket::SocketTimeoutError) {
        VLOG_ERROR(logger, "Timeout during ping connection/disconnection to {}.", address);
    } else if (progress.failed) {
        VLOG_ERROR(logger, "WebSocket error during ping to {}: {}", address,
                   progress.error_text.toStdString());
    } else {
        VLOG_ERROR(logger, "WebSocket error during ping to {}: {}", address,
                   "the connection closed during the opening handshake");
    }
}

}  // namespace

Task<bool> ping_websocket_server(std::chrono::milliseconds open_timeout,
                                 std::chrono::milliseconds close_timeout) {
    auto logger = logging::get_logger("Diagnostics");
    std::string address;
    try {
        address = config::transcription_url();
        VLOG_INFO(logger, "Attempting to ping WebSocket server at {}", address);

        PingProgress progress;
        QWebSocket socket;
        // Destroyed before the socket, so nothing the socket emits while it is torn down reaches
        // `progress`.
        QObject hooks;
        QObject::connect(&socket, &QWebSocket::connected, &hooks, [&progress] {
            progress.connected = true;
            progress.changed.set();
        });
        QObject::connect(&socket, &QWebSocket::disconnected, &hooks, [&progress] {
            progress.disconnected = true;
            progress.changed.set();
        });
        // Qt 6.4 names the error signal error(), overloaded with the getter.
        QObject::connect(&socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error),
                         &hooks, [&progress, &socket](QAbstractSocket::SocketError error) {
                             if (progress.failed) return;  // the first error says why
                             progress.failed = true;
                             progress.error = error;
                             progress.error_text = socket.errorString();
                             progress.changed.set();
                         });
        socket.setSslConfiguration(net::tls_configuration());

        // Subscribed before opening: an address Qt rejects outright reports it synchronously.
        socket.open(QUrl(QString::fromStdString(address)));
        try {
            co_await velmora::async::wait_for(wait_until_set(&progress.changed), open_timeout);
        } catch (const velmora::async::TimeoutError&) {
            socket.abort();
            VLOG_ERROR(logger, "Timeout during ping connection/disconnection to {}.", address);
            co_return false;
        }
        if (!progress.connected || progress.failed) {
            socket.abort();
            log_failure(logger, address, progress);
            co_return false;
        }

        progress.changed.clear();
        socket.close();
        if (!progress.disconnected && socket.state() != QAbstractSocket::UnconnectedState) {
            try {
                co_await velmora::async::wait_for(wait_until_set(&progress.changed), close_timeout);
            } catch (const velmora::async::TimeoutError&) {
                socket.abort();
                VLOG_ERROR(logger, "Timeout during ping connection/disconnection to {}.", address);
                co_return false;
            }
        }
        VLOG_INFO(logger, "Ping to WebSocket server at {} succeeded.", address);
        co_return true;
    } catch (const std::exception&) {
        VLOG_EXCEPTION(logger, "Unexpected error during ping to {}", address);
    }
    co_return false;
}

}  // namespace velmora::diagnostics
