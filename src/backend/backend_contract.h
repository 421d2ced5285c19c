#pragma once

// Every call the program makes to its backend, in one place. Endpoint URLs are the base URL
// text followed directly by the path.
//
// | call                 | request                                              | relied on in the
// answer |
// |----------------------|------------------------------------------------------|-------------------------|
// | token refresh        | POST /refresh_id_token {"refresh_token"}, no bearer  | 200 "id_token",
// "expires_in", "user_id", optional "refresh_token"; 403 "message" | | authorization probe  | GET
// base URL                                         | 200 = may use the application | | user
// information     | POST /user_info {"app_login": true} or {"location"}  | 200 = stored | |
// settings load        | GET /settings                                        | 200 flat JSON
// object; 404 = none yet | | settings save        | POST /settings, the flat settings object | 200
// = saved | | generate             | POST /generate {"text_to_process", "highlighted_text",
// "ambiguity_level", "chat_history", "session_id"} | 200 "data" (JSON text with "content",
// "display_content"), "new_messages" (base64) | | update information   | GET <update
// URL>/get_update_info?system_identifier=  | "latest_version", "download_link",
// "release_notes_url", "mandatory_update" |
//
// Every call but the token refresh carries "Authorization: Bearer <ID token>"; a 401 makes the
// client refresh the ID token and repeat the call once.

namespace velmora::backend {

inline constexpr const char* REFRESH_ID_TOKEN_PATH = "/refresh_id_token";
inline constexpr const char* SETTINGS_PATH = "/settings";
inline constexpr const char* USER_INFO_PATH = "/user_info";
inline constexpr const char* GENERATE_PATH = "/generate";
inline constexpr const char* UPDATE_INFO_PATH = "/get_update_info";

inline constexpr long REFRESH_TIMEOUT_SECONDS = 10;
inline constexpr long SETTINGS_GET_TIMEOUT_SECONDS = 10;
inline constexpr long SETTINGS_POST_TIMEOUT_SECONDS = 15;
inline constexpr long PROBE_TIMEOUT_SECONDS = 15;
inline constexpr long USER_INFO_TIMEOUT_SECONDS = 15;
inline constexpr long GENERATE_TIMEOUT_SECONDS = 30;
inline constexpr long UPDATE_INFO_TIMEOUT_SECONDS = 10;

}  // namespace velmora::backend
