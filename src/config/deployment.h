#pragma once

// Where the program's cloud services live. Each setting is a compile-time default that an
// environment variable of the same name overrides when it is set and not empty, so a local
// stand-in (or a test) can take the place of the real services without a rebuild.

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::config {

// Backend base URL (CLOUD_FUNCTION_URL).
std::string cloud_function_url();
// Update information endpoint (VELMORA_UPDATE_URL).
std::string update_url();
// The transcription service's secure WebSocket address, WEBSOCKET_SERVER_URI
// (VELMORA_TRANSCRIPTION_URL).
std::string transcription_url();
// Origin of the product web site (VELMORA_WEBSITE_ORIGIN).
std::string website_origin();
// Base URL of the IP-geolocation service; its JSON endpoint is "/json" (VELMORA_GEOLOCATION_URL).
std::string geolocation_url();
// Base URL of the storage API the log is uploaded to (VELMORA_LOG_UPLOAD_URL).
std::string log_upload_url();
// One more trusted root certificate file (PEM), for a local TLS stand-in; empty when unset
// (VELMORA_EXTRA_CA_FILE).
std::string extra_ca_file();

// Whether the sign-in page hands the application's one-time state back with the token
// (VELMORA_SIGN_IN_STATE "required"): then only a callback with that state signs in, and no other
// program on this computer can sign the application into an account of its choosing. A
// deployment whose page does not ("optional") keeps the plain callback.
bool sign_in_state_required();

// The public CA roots shipped with the program (certs/cacert.pem in the resource directory).
std::filesystem::path ca_bundle_path();

// What is wrong with the settings as they stand, one sentence each for the person who set them,
// naming the setting and its value: an address that is not a web address of the kind its
// service speaks (http or https; ws or wss for the transcription service), or an extra
// certificate file that does not exist or cannot be read. Empty when every setting can work.
// Nothing here reaches a server.
std::vector<std::string> deployment_problems();

}  // namespace velmora::config
