#pragma once

// What the targets that fuzz a backend answer share: one in-process backend on plain HTTP over
// loopback (the tests' FakeBackend) whose routes answer with the fuzz input, and a private
// temporary home for the files the client writes on the way (a rotated refresh token).

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fakes/fake_backend.h"

namespace velmora::fuzz {

// A good refresh answer: a token that stays valid for the whole run.
inline constexpr const char* GOOD_REFRESH_ANSWER =
    R"({"id_token": "id-token", "expires_in": 3600})";
inline constexpr const char* FIRST_REFRESH_TOKEN = "refresh-token";

// The backend, created on first use and kept for the whole run.
inline FakeBackend& backend() {
    static FakeBackend* server = [] {
        // Nothing of the user's own data directory is read or written.
        const auto home =
            std::filesystem::temp_directory_path() / ("velmora-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home / "data");
        std::filesystem::create_directories(home / "config");
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        return new FakeBackend();
    }();
    return *server;
}

}  // namespace velmora::fuzz
