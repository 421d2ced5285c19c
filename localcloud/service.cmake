target_sources(velmora_localcloud PRIVATE options.cpp)
