#pragma once

// Settings the user saved that the backend has not taken yet, kept on this computer for the
// account they belong to until it does: a crash, a restart or a sign-in of someone else in
// between must not lose them, nor hand them to another account. One private file per account in
// the per-user data folder; the account's id is hashed, never used as a name itself.

#include <cstddef>
#include <filesystem>
#include <string>

#include "backend/api_request_handler.h"

namespace velmora::backend {

inline constexpr const char* PENDING_SETTINGS_FOLDER = "pending_settings";

// Far above the few keys the program writes; a larger file is not ours and is not read.
inline constexpr std::size_t MAX_PENDING_SETTINGS_BYTES = std::size_t{64} * 1024;

// <data folder>/pending_settings/<hex SHA-256 of the account id>.json
std::filesystem::path pending_settings_path(const std::string& account_id);

// The flat values kept for the account (an empty object when there are none). A file that is
// not an object of flat values is ignored as a whole. Throws platform::UnusableFileError or
// std::filesystem::filesystem_error when the file cannot be read.
Json read_pending_settings(const std::string& account_id);

// Replaces the account's file with `values` (flat values only), atomically, mode 0600 in a 0700
// folder; an empty object removes the file. Throws like read_pending_settings.
void write_pending_settings(const std::string& account_id, const Json& values);

}  // namespace velmora::backend
