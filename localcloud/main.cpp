// velmora-localcloud: the local stand-in of the cloud side. Parses its command line, prepares
// the data folder (certificate authority, database, signing key), serves HTTPS from a worker
// pool and the transcription WebSocket from the Qt event loop, and stops in order on SIGINT or
// SIGTERM.

#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json_limits.h"
#include "localcloud/generate_engine.h"
#include "localcloud/http_service.h"
#include "localcloud/id_tokens.h"
#include "localcloud/local_ca.h"
#include "localcloud/options.h"
#include "localcloud/private_files.h"
#include "localcloud/store.h"
#include "localcloud/transcription_server.h"

namespace {

using namespace velmora::localcloud;

constexpr std::size_t MAX_UPDATES_FILE = std::size_t{1024} * 1024;
// How long a stop waits for the requests in progress.
constexpr std::chrono::milliseconds STOP_GRACE{800};

std::mutex log_mutex;

// One line on standard error with the time: the program's log.
void log_line(const std::string& line) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::array<char, 32> stamp{};
    std::strftime(stamp.data(), stamp.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    const std::lock_guard lock(log_mutex);
    std::fprintf(stderr, "%s %s\n", stamp.data(), line.c_str());
    std::fflush(stderr);
}

std::optional<std::string> environment(const char* name) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read at start, before any thread exists
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

class StartError : public velmora::base::Error {
  public:
    using Error::Error;
};

// The update table of --updates: an object of system identifier -> information object.
std::map<std::string, std::string> read_updates_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw StartError("--updates: cannot read " + file.string());
    std::string text(MAX_UPDATES_FILE + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > MAX_UPDATES_FILE) throw StartError("--updates: the file is over 1 MiB");
    const auto parsed = velmora::base::parse_json_limited(text);
    if (!parsed || !parsed->is_object()) {
        throw StartError("--updates: the file is not a JSON object of system identifiers");
    }
    std::map<std::string, std::string> table;
    for (const auto& [system, info] : parsed->items()) {
        const auto version = info.is_object() ? info.find("latest_version") : info.end();
        if (!info.is_object() || version == info.end() || !version->is_string()) {
            throw StartError("--updates: \"" + system +
                             "\" is not an object with a \"latest_version\" text");
        }
        table[system] = info.dump();
    }
    return table;
}

void set_admission(Store& store, const std::string& name, bool admitted) {
    auto account = store.account_by_name(name);
    if (!account) account = store.create_account(name);
    store.set_admitted(account->user_id, admitted);
    log_line("account \"" + account->name +
             "\": " + (admitted ? "admitted to the beta" : "not admitted to the beta"));
}

QSslConfiguration wss_tls(const TlsFiles& tls) {
    QFile cert_file(QString::fromStdString(tls.server_certificate.string()));
    QFile key_file(QString::fromStdString(tls.server_key.string()));
    if (!cert_file.open(QIODevice::ReadOnly) || !key_file.open(QIODevice::ReadOnly)) {
        throw StartError("cannot read the server certificate or key");
    }
    const QSslCertificate certificate(&cert_file, QSsl::Pem);
    const QSslKey key(&key_file, QSsl::Ec, QSsl::Pem);
    if (certificate.isNull() || key.isNull()) {
        throw StartError("the server certificate or key in the data folder is not usable");
    }
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificate(certificate);
    conf.setPrivateKey(key);
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    return conf;
}

// SIGINT and SIGTERM reach the event loop through a socket pair: the handler only writes a byte.
int signal_fds[2] = {-1, -1};

extern "C" void on_stop_signal(int /*signal*/) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signal_fds[1], &byte, 1);
}

int run(const Options& options, int argc, char** argv) {
    const std::filesystem::path data_dir =
        options.data_dir.empty() ? default_data_dir() : options.data_dir;
    std::filesystem::create_directories(data_dir);
    ::chmod(data_dir.c_str(), 0700);
    const TlsFiles tls = ensure_local_ca(data_dir / "tls");
    Store store(data_dir / "localcloud.db");
    IdTokens tokens(data_dir / "id_token.key");

    store.replace_update_info(options.updates_file.empty()
                                  ? std::map<std::string, std::string>{}
                                  : read_updates_file(options.updates_file));
    for (const auto& name : options.admit_accounts) set_admission(store, name, true);
    for (const auto& name : options.refuse_accounts) set_admission(store, name, false);

    std::unique_ptr<GenerateEngine> engine;
    if (options.llm_url.empty()) {
        engine = std::make_unique<OfflineFormatterEngine>();
        log_line("/generate: the offline dictation formatter answers");
    } else {
        engine = std::make_unique<ChatCompletionsEngine>(
            options.llm_url, options.llm_model,
            environment("VELMORA_LOCALCLOUD_LLM_KEY").value_or(""));
        log_line("/generate: forwarding to the chat-completions server at " + options.llm_url);
    }

    HttpServiceConfig config;
    config.packages_dir =
        options.packages_dir.empty() ? data_dir / "packages" : options.packages_dir;
    config.uploads_dir = data_dir / "uploads";
    config.id_token_lifetime = std::chrono::seconds(options.id_token_lifetime);
    std::filesystem::create_directories(config.packages_dir);
    HttpService service(config, store, tokens, *engine, log_line);

    QCoreApplication app(argc, argv);

    httplib::SSLServer https(tls.server_certificate.c_str(), tls.server_key.c_str());
    if (!https.is_valid()) throw StartError("the HTTPS server could not load its certificate");
    service.install(https);
    int https_port = options.https_port;
    if (https_port == 0) {
        https_port = https.bind_to_any_port("127.0.0.1");
    } else if (!https.bind_to_port("127.0.0.1", https_port)) {
        https_port = -1;
    }
    if (https_port <= 0) {
        throw StartError("cannot listen on 127.0.0.1:" + std::to_string(options.https_port) +
                         " (in use?); choose other ports with --ports");
    }
    const std::string origin = "https://127.0.0.1:" + std::to_string(https_port);
    service.set_origin(origin);

    TranscriptionServer transcription(
        wss_tls(tls),
        [&tokens](const std::string& token) { return tokens.verify(token).has_value(); },
        "/usr/share/pocketsphinx/model/en-us");
    if (!transcription.listen(options.wss_port)) {
        throw StartError("cannot listen on 127.0.0.1:" + std::to_string(options.wss_port) +
                         " (in use?); choose other ports with --ports");
    }
    QObject::connect(&transcription, &TranscriptionServer::request_logged,
                     [](const QString& line) { log_line(line.toStdString()); });

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_fds) != 0) {
        throw StartError("cannot set up the signal handling");
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    QSocketNotifier stop_notifier(signal_fds[0], QSocketNotifier::Read);
    QObject::connect(&stop_notifier, &QSocketNotifier::activated, &app, [&app] {
        char byte = 0;
        [[maybe_unused]] const auto got = ::read(signal_fds[0], &byte, 1);
        app.quit();
    });

    // The server's thread says when it has ended: its end waits for every request in progress.
    std::promise<void> https_ended;
    std::future<void> https_done = https_ended.get_future();
    std::thread https_thread([&https, &https_ended] {
        https.listen_after_bind();
        https_ended.set_value();
    });

    const std::string ca = tls.ca_certificate.string();
    std::ostringstream env;
    env << "CLOUD_FUNCTION_URL=" << origin << "\n"
        << "VELMORA_UPDATE_URL=" << origin << "/get_update_info\n"
        << "VELMORA_TRANSCRIPTION_URL=wss://127.0.0.1:" << transcription.port() << "/ws\n"
        << "VELMORA_WEBSITE_ORIGIN=" << origin << "\n"
        << "VELMORA_GEOLOCATION_URL=" << origin << "\n"
        << "VELMORA_LOG_UPLOAD_URL=" << origin << "\n"
        << "VELMORA_EXTRA_CA_FILE=" << ca
        << "\n"
        // The sign-in page hands the application's one-time state back with the token.
        << "VELMORA_SIGN_IN_STATE=required\n";
    if (options.env_file.empty()) {
        std::fputs(env.str().c_str(), stdout);
    } else {
        // Readable by its owner only, replaced whole.
        write_file_atomically(options.env_file, env.str());
    }
    std::printf("velmora-localcloud ready https=%d wss=%u ca=%s\n", https_port,
                static_cast<unsigned>(transcription.port()), ca.c_str());
    std::fflush(stdout);
    log_line("serving " + origin + " and wss://127.0.0.1:" + std::to_string(transcription.port()) +
             "; data in " + data_dir.string());

    const int status = QCoreApplication::exec();

    log_line("stopping");
    transcription.close();
    https.stop();
    // Writes to the database and the bucket take milliseconds and always finish; what can hold a
    // worker for long is a /generate waiting on a chat server. The stop does not wait for that:
    // nothing of it is stored, and the database and files are consistent at every moment.
    if (https_done.wait_for(STOP_GRACE) == std::future_status::timeout) {
        log_line(
            "stopped; what was still open after the grace time (a request waiting on the chat "
            "server, a connection that sends nothing) was abandoned");
        std::fflush(stdout);
        std::_Exit(status);
    }
    https_thread.join();
    log_line("stopped");
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    Options options;
    try {
        options = parse_options(arguments, environment);
    } catch (const OptionsError& e) {
        std::fprintf(stderr, "velmora-localcloud: %s\nTry 'velmora-localcloud --help'.\n",
                     e.what());
        return 2;
    }
    if (options.help) {
        std::fputs(help_text().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("velmora-localcloud %s\n", VELMORA_APP_VERSION);
        return 0;
    }
    try {
        return run(options, argc, argv);
    } catch (const std::exception& e) {
        log_line(std::string("cannot start: ") + e.what());
        return 1;
    }
}
