#include "localcloud/options.h"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace velmora::localcloud {
namespace {

std::uint16_t port_number(std::string_view text) {
    unsigned value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value > 65535) {
        throw OptionsError("--ports: \"" + std::string(text) +
                           "\" is not a port number (0 to 65535)");
    }
    return static_cast<std::uint16_t>(value);
}

int positive_seconds(std::string_view option, std::string_view text) {
    int value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value <= 0) {
        throw OptionsError(std::string(option) + ": \"" + std::string(text) +
                           "\" is not a positive number of seconds");
    }
    return value;
}

}  // namespace

Options parse_options(const std::vector<std::string>& arguments, EnvironmentLookup environment) {
    Options options;
    if (environment) {
        if (auto url = environment("VELMORA_LOCALCLOUD_LLM_URL")) options.llm_url = *url;
        if (auto model = environment("VELMORA_LOCALCLOUD_LLM_MODEL")) options.llm_model = *model;
    }
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        // "--name=value" carries its value inline; plain strings keep the checks simple.
        bool has_inline = false;
        std::string inline_value;
        if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
            has_inline = true;
            inline_value = name.substr(eq + 1);
            name.resize(eq);
        }
        auto value = [&]() -> std::string {
            if (has_inline) return inline_value;
            if (i + 1 >= arguments.size()) throw OptionsError(name + " needs a value");
            return arguments[++i];
        };
        auto no_value = [&] {
            if (has_inline) throw OptionsError(name + " takes no value");
        };
        if (name == "--help" || name == "-h") {
            no_value();
            options.help = true;
        } else if (name == "--version") {
            no_value();
            options.version = true;
        } else if (name == "--data-dir") {
            options.data_dir = value();
            if (options.data_dir.empty()) throw OptionsError("--data-dir needs a folder");
        } else if (name == "--ports") {
            const std::string ports = value();
            const auto comma = ports.find(',');
            if (comma == std::string::npos) {
                throw OptionsError("--ports needs two ports, HTTPS,WSS (for example 18443,18444)");
            }
            options.https_port = port_number(std::string_view(ports).substr(0, comma));
            options.wss_port = port_number(std::string_view(ports).substr(comma + 1));
            if (options.https_port != 0 && options.https_port == options.wss_port) {
                throw OptionsError("--ports: the HTTPS and WSS ports must differ");
            }
        } else if (name == "--llm-url") {
            options.llm_url = value();
        } else if (name == "--llm-model") {
            options.llm_model = value();
        } else if (name == "--updates") {
            options.updates_file = value();
        } else if (name == "--packages") {
            options.packages_dir = value();
        } else if (name == "--env-file") {
            options.env_file = value();
        } else if (name == "--admit") {
            options.admit_accounts.push_back(value());
        } else if (name == "--refuse") {
            options.refuse_accounts.push_back(value());
        } else if (name == "--token-lifetime") {
            options.id_token_lifetime = positive_seconds(name, value());
        } else {
            throw OptionsError("unknown option \"" + name + "\"");
        }
    }
    return options;
}

std::filesystem::path default_data_dir() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read once at start, before any thread exists
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        return std::filesystem::path(xdg) / "velmora-localcloud";
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read once at start, before any thread exists
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : ".") / ".local/share/velmora-localcloud";
}

std::string help_text() {
    return R"(Usage: velmora-localcloud [OPTION]...
A local stand-in of Velmora's cloud side for one person on this machine: the backend API, the
sign-in page, the transcription service (offline English recognition), the log bucket, the
geolocation answer and the update feed, on 127.0.0.1 only, over TLS from a local certificate
authority kept in the data folder.

Options:
  --data-dir DIR       where the database, the certificate authority, uploaded logs and
                       packages live (default: $XDG_DATA_HOME/velmora-localcloud, else
                       ~/.local/share/velmora-localcloud)
  --ports HTTPS,WSS    the HTTPS port (API, sign-in page, uploads, downloads) and the secure
                       WebSocket port (transcription); 0 picks any free port
                       (default: 18443,18444)
  --llm-url URL        base address of an OpenAI-compatible chat-completions server (for
                       example http://127.0.0.1:8080/v1); /generate then forwards to it.
                       Without it a built-in offline formatter answers.
                       Environment: VELMORA_LOCALCLOUD_LLM_URL
  --llm-model NAME     the model name sent to that server (default: its own default)
                       Environment: VELMORA_LOCALCLOUD_LLM_MODEL
                       An API key, if the server needs one, is read from the environment
                       variable VELMORA_LOCALCLOUD_LLM_KEY only, never from the command line.
  --updates FILE       a JSON object mapping a system identifier ("Linux", "macOS-arm64", ...
                       or "*" for any) to the update information to offer; without it no newer
                       version is offered
  --packages DIR       folder served at /downloads/<file> (default: <data dir>/packages)
  --env-file FILE      write the application's environment lines to FILE (mode 0600) instead
                       of standard output
  --token-lifetime S   seconds an ID token stays valid (default: 3600)
  --admit NAME         admit the account NAME to the beta (created if missing); repeatable
  --refuse NAME        take the account NAME out of the beta: its token refresh is answered
                       403 with a message the application shows; repeatable. The switch is
                       kept in the database until changed again.
  --version            print the version and exit
  -h, --help           print this help and exit

At start the program prints one line
  velmora-localcloud ready https=PORT wss=PORT ca=PATH
and the environment lines (CLOUD_FUNCTION_URL=... and the others) that point the application
at it. It stops cleanly on SIGINT or SIGTERM.
)";
}

}  // namespace velmora::localcloud
