# The install-location check, part of the application shell's library.
target_sources(velmora_app PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/install_location.cpp)
