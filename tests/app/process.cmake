# The real executable in a process of its own (offscreen, the cloud out of reach unless the test
# starts the real local cloud): one instance per user, the quit signals, and what a start says
# about a server out of reach or a wrong setting.
velmora_test(test_velmora_process SOURCES test_velmora_process.cpp LIBS velmora_app LABELS app
  TIMEOUT 240)
target_compile_definitions(test_velmora_process PRIVATE VELMORA_PROGRAM="$<TARGET_FILE:velmora>"
  VELMORA_LOCALCLOUD_PROGRAM="$<TARGET_FILE:velmora-localcloud>")
add_dependencies(test_velmora_process velmora velmora-localcloud)
