#pragma once

// A running velmora-localcloud for tests: started on free ports with its own data folder, its
// ready line and printed environment read, stopped with SIGTERM; and a sign-in through its page
// the way a browser makes it.

#include <httplib.h>
#include <signal.h>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QUrl>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace localcloud_test {

using namespace std::chrono_literals;

inline const QString PROGRAM = QStringLiteral(VELMORA_LOCALCLOUD_PROGRAM);

// Percent-encoding for a query value or a form field.
inline std::string url_encode(const std::string& text) {
    return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One running velmora-localcloud with its own data folder; stopped with SIGTERM on destruction.
class LocalCloud {
  public:
    // `program`: another build of the local cloud (an installed one) instead of this tree's.
    explicit LocalCloud(const QString& data_dir, QStringList extra = {},
                        const QString& program = PROGRAM)
        : _data_dir(data_dir) {
        _env_file = data_dir + "/app.env";
        QStringList args{"--data-dir", data_dir, "--ports", "0,0", "--env-file", _env_file};
        args += extra;
        _process.setProgram(program);
        _process.setArguments(args);
        _process.start();
    }
    ~LocalCloud() { stop(); }
    LocalCloud(const LocalCloud&) = delete;
    LocalCloud& operator=(const LocalCloud&) = delete;

    // Waits for the ready line; false when the program ended or stayed silent.
    bool wait_ready() {
        const QRegularExpression ready(
            QStringLiteral("^velmora-localcloud ready https=(\\d+) wss=(\\d+) ca=(\\S+)$"));
        QByteArray out;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (_process.state() == QProcess::NotRunning) return false;
            _process.waitForReadyRead(200);
            out += _process.readAllStandardOutput();
            for (const QByteArray& line : out.split('\n')) {
                const auto match = ready.match(QString::fromUtf8(line));
                if (!match.hasMatch()) continue;
                https_port = match.captured(1).toInt();
                wss_port = match.captured(2).toInt();
                ca_file = match.captured(3).toStdString();
                read_env();
                return true;
            }
        }
        return false;
    }

    // SIGTERM; the milliseconds until the process ended, -1 when it had to be killed.
    double stop() {
        if (_process.state() == QProcess::NotRunning) return 0;
        const auto start = std::chrono::steady_clock::now();
        ::kill(static_cast<pid_t>(_process.processId()), SIGTERM);
        if (!_process.waitForFinished(10000)) {
            _process.kill();
            _process.waitForFinished();
            return -1;
        }
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    }

    QString log() { return QString::fromUtf8(_process.readAllStandardError()); }
    QProcess& process() { return _process; }

    std::unique_ptr<httplib::SSLClient> client() const {
        auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", https_port);
        c->set_ca_cert_path(ca_file.c_str());
        c->enable_server_certificate_verification(true);
        c->set_read_timeout(30, 0);
        return c;
    }

    int https_port = 0;
    int wss_port = 0;
    std::string ca_file;
    std::map<std::string, std::string> env;

  private:
    void read_env() {
        std::ifstream in(_env_file.toStdString());
        std::string line;
        while (std::getline(in, line)) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }

    QString _data_dir;
    QString _env_file;
    QProcess _process;
};

// Signs in through the page as a browser would: load the page (cookie and form token), post the
// form, and read the refresh token from the address the answer sends the browser to.
inline std::string sign_in(const LocalCloud& cloud, const std::string& name) {
    auto client = cloud.client();
    const std::string callback = "http://localhost:8551/callback";
    auto page = client->Get("/app_login?callback_url=" + url_encode(callback));
    if (!page || page->status != 200) return {};
    const std::string cookie = page->get_header_value("Set-Cookie");
    const auto token_at = page->body.find("name=\"form_token\" value=\"");
    if (token_at == std::string::npos) return {};
    const std::string form_token = page->body.substr(token_at + 25, 32);
    httplib::Headers headers{{"Cookie", cookie.substr(0, cookie.find(';'))},
                             {"Sec-Fetch-Site", "same-origin"}};
    auto done = client->Post("/app_login", headers,
                             "callback_url=" + url_encode(callback) + "&form_token=" + form_token +
                                 "&name=" + url_encode(name),
                             "application/x-www-form-urlencoded");
    if (!done || done->status != 303) return {};
    const std::string location = done->get_header_value("Location");
    const std::string prefix = callback + "?token=";
    if (!location.starts_with(prefix)) return {};
    return location.substr(prefix.size());
}

}  // namespace localcloud_test
