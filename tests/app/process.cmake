# The real executable in a process of its own (offscreen, the cloud out of reach): one instance
# per user, and the quit signals.
velmora_test(test_velmora_process SOURCES test_velmora_process.cpp LIBS velmora_app LABELS app
  TIMEOUT 120)
target_compile_definitions(test_velmora_process PRIVATE VELMORA_PROGRAM="$<TARGET_FILE:velmora>")
add_dependencies(test_velmora_process velmora)
