# Offline recognition and the WebSocket transcription service built on it.
target_sources(velmora_localcloud PRIVATE recognizer.cpp transcription_server.cpp)
