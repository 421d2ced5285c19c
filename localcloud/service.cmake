target_sources(velmora_localcloud PRIVATE options.cpp sign_in_page.cpp http_service.cpp)

add_executable(velmora-localcloud main.cpp)
target_link_libraries(velmora-localcloud PRIVATE velmora_localcloud)
target_compile_definitions(velmora-localcloud PRIVATE VELMORA_APP_VERSION="${PROJECT_VERSION}")
