#pragma once

// A headless Chromium driven through its DevTools protocol, as the sign-in tests use it: the
// browser runs with --remote-debugging-port=0 and a profile folder of its own, where it writes
// the port it chose (DevToolsActivePort).

#include <httplib.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QWebSocket>
#include <QtTest>
#include <chrono>

namespace devtools {

// The DevTools WebSocket address of the first page whose address contains `part`, once the
// browser has written its port and opened the page; empty when that did not happen in time.
inline QString page_address(const QString& profile, const QString& part,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    QString address;
    (void)QTest::qWaitFor(
        [&] {
            QFile port_file(profile + "/DevToolsActivePort");
            if (!port_file.open(QIODevice::ReadOnly)) return false;
            const int port = QString::fromUtf8(port_file.readLine()).trimmed().toInt();
            if (port <= 0) return false;
            httplib::Client client("127.0.0.1", port);
            client.set_connection_timeout(2, 0);
            const auto list = client.Get("/json/list");
            if (!list || list->status != 200) return false;
            const auto targets =
                QJsonDocument::fromJson(QByteArray::fromStdString(list->body)).array();
            for (const auto& target : targets) {
                const auto object = target.toObject();
                if (object["type"].toString() == "page" &&
                    object["url"].toString().contains(part)) {
                    address = object["webSocketDebuggerUrl"].toString();
                    return true;
                }
            }
            return false;
        },
        static_cast<int>(timeout.count()));
    return address;
}

// Runs `expression` in the page; the DevTools answer as JSON text, empty when none came.
inline QString evaluate(const QString& page, const QString& expression) {
    QWebSocket socket;
    QString answer;
    QObject::connect(&socket, &QWebSocket::textMessageReceived,
                     [&answer](const QString& message) { answer = message; });
    socket.open(QUrl(page));
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; },
                         10000)) {
        return {};
    }
    const QJsonObject call{{"id", 1},
                           {"method", "Runtime.evaluate"},
                           {"params", QJsonObject{{"expression", expression}}}};
    socket.sendTextMessage(QString::fromUtf8(QJsonDocument(call).toJson(QJsonDocument::Compact)));
    (void)QTest::qWaitFor([&] { return !answer.isEmpty(); }, 10000);
    return answer;
}

}  // namespace devtools
