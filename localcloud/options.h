#pragma once

// The command line of velmora-localcloud. Parsing is a pure function so that every option and
// every refusal is testable without starting the program.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::localcloud {

// Ports used when --ports is not given; documented in --help and the README.
inline constexpr std::uint16_t DEFAULT_HTTPS_PORT = 18443;
inline constexpr std::uint16_t DEFAULT_WSS_PORT = 18444;
// An ID token's lifetime when --token-lifetime is not given, in seconds.
inline constexpr int DEFAULT_ID_TOKEN_LIFETIME = 3600;

// The command line is wrong; the text says what and is shown to the operator with the usage.
class OptionsError : public base::Error {
  public:
    using Error::Error;
};

struct Options {
    bool help = false;
    bool version = false;
    std::filesystem::path data_dir;                 // empty: default_data_dir()
    std::uint16_t https_port = DEFAULT_HTTPS_PORT;  // 0: any free port
    std::uint16_t wss_port = DEFAULT_WSS_PORT;      // 0: any free port
    std::string llm_url;                 // empty: the offline formatter answers /generate
    std::string llm_model;               // the model name sent to the chat server
    std::filesystem::path updates_file;  // empty: no newer version is offered
    std::filesystem::path packages_dir;  // empty: <data dir>/packages
    std::filesystem::path env_file;      // empty: the environment lines go to standard output
    int id_token_lifetime = DEFAULT_ID_TOKEN_LIFETIME;
    // Accounts (by name) whose beta admission is switched on or off at start; an account that
    // does not exist yet is created.
    std::vector<std::string> admit_accounts;
    std::vector<std::string> refuse_accounts;
};

// Parses the arguments after the program name. `environment` supplies the defaults that may come
// from the environment (VELMORA_LOCALCLOUD_LLM_URL, VELMORA_LOCALCLOUD_LLM_MODEL); pass
// getenv-like lookups, or nothing in tests. Throws OptionsError.
using EnvironmentLookup = std::optional<std::string> (*)(const char* name);
Options parse_options(const std::vector<std::string>& arguments,
                      EnvironmentLookup environment = nullptr);

// $XDG_DATA_HOME/velmora-localcloud, else ~/.local/share/velmora-localcloud.
std::filesystem::path default_data_dir();

// The --help text: every option, its default and the environment it reads.
std::string help_text();

}  // namespace velmora::localcloud
