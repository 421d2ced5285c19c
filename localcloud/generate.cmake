# /generate: the offline dictation formatter and the chat-completions client behind it.
target_sources(velmora_localcloud PRIVATE dictation_formatter.cpp generate_engine.cpp generate.cpp)
