# Deployment settings: compile-time defaults that the environment may override at run time.
set(CLOUD_FUNCTION_URL "https://api.velmora.app" CACHE STRING "Backend base URL")
set(VELMORA_UPDATE_URL "https://api.velmora.app/get_update_info" CACHE STRING "Update information endpoint")
set(VELMORA_TRANSCRIPTION_URL "wss://transcribe.velmora.app/ws" CACHE STRING "Transcription service")
set(VELMORA_WEBSITE_ORIGIN "https://velmora.app" CACHE STRING "Product web site origin")
set(VELMORA_GEOLOCATION_URL "https://ipinfo.io" CACHE STRING "IP geolocation service base URL")
set(VELMORA_LOG_UPLOAD_URL "https://storage.googleapis.com" CACHE STRING "Storage API base URL for log uploads")
# "required": the deployment's sign-in page hands the application's one-time state back with the
# token, and a callback without it is refused; "optional": a page that knows nothing of it.
set(VELMORA_SIGN_IN_STATE "optional" CACHE STRING "Whether the sign-in page echoes the state")
set(VELMORA_CA_BUNDLE_SOURCE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "Public CA roots copied into the shipped resources")
