if(TARGET velmora-localcloud)
  velmora_test(test_localcloud_process SOURCES test_localcloud_process.cpp
    LIBS velmora_backend PkgConfig::HTTPLIB Qt6::Network Qt6::WebSockets
    LABELS localcloud integration TIMEOUT 300)
  add_dependencies(test_localcloud_process velmora-localcloud velmora_localcloud_speech)
  target_compile_definitions(test_localcloud_process PRIVATE
    VELMORA_LOCALCLOUD_PROGRAM="$<TARGET_FILE:velmora-localcloud>"
    VELMORA_SPEECH_DIR="${_speech_dir}")
  # Sign-in through a real headless Chromium on the real page. It listens on the application's
  # fixed callback ports, so it never runs beside another sign-in test.
  velmora_test(test_localcloud_sign_in SOURCES test_localcloud_sign_in.cpp
    LIBS velmora_core PkgConfig::HTTPLIB Qt6::WebSockets
    LABELS localcloud e2e signin TIMEOUT 240
    ENV "HOME=${CMAKE_CURRENT_BINARY_DIR}/home/test_localcloud_sign_in")
  add_dependencies(test_localcloud_sign_in velmora-localcloud)
  target_compile_definitions(test_localcloud_sign_in PRIVATE
    VELMORA_LOCALCLOUD_PROGRAM="$<TARGET_FILE:velmora-localcloud>")
  set_tests_properties(test_localcloud_sign_in PROPERTIES RESOURCE_LOCK velmora_sign_in_ports)
  velmora_test(test_localcloud_inputs SOURCES test_localcloud_inputs.cpp
    LIBS velmora_localcloud LABELS localcloud unit)
endif()
