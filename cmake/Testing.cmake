# Shared test environment, started by CTest fixtures so that a bare `ctest` works like ./check.
# Names derive from the build tree, so two build trees can run their tests side by side.
string(MD5 _velmora_build_hash "${PROJECT_BINARY_DIR}")
string(SUBSTRING "${_velmora_build_hash}" 0 8 _velmora_build_hash)
set(VELMORA_JACK_SERVER "velmora_${_velmora_build_hash}")
set(VELMORA_TEST_STATE "${PROJECT_BINARY_DIR}/test-env")
set(_test_env "${PROJECT_SOURCE_DIR}/tests/support/test-env")
add_test(NAME jack_start COMMAND ${_test_env} jack start ${VELMORA_JACK_SERVER} ${VELMORA_TEST_STATE})
add_test(NAME jack_stop COMMAND ${_test_env} jack stop ${VELMORA_JACK_SERVER} ${VELMORA_TEST_STATE})
set_tests_properties(jack_start PROPERTIES FIXTURES_SETUP jack)
set_tests_properties(jack_stop PROPERTIES FIXTURES_CLEANUP jack)

# A virtual X display for tests that need a real window system (velmora_test(... XVFB)).
string(SUBSTRING "${_velmora_build_hash}" 0 2 _hex)
math(EXPR VELMORA_XVFB_DISPLAY "100 + 0x${_hex}" OUTPUT_FORMAT DECIMAL)
add_test(NAME xvfb_start COMMAND ${_test_env} xvfb start ${VELMORA_XVFB_DISPLAY} ${VELMORA_TEST_STATE})
add_test(NAME xvfb_stop COMMAND ${_test_env} xvfb stop ${VELMORA_XVFB_DISPLAY} ${VELMORA_TEST_STATE})
set_tests_properties(xvfb_start PROPERTIES FIXTURES_SETUP xvfb)
set_tests_properties(xvfb_stop PROPERTIES FIXTURES_CLEANUP xvfb)

# The speech the microphone tests capture: espeak-ng, resampled to the capture format.
set(VELMORA_TEST_SPEECH "${PROJECT_BINARY_DIR}/testdata/speech_16k_s16le.raw")
add_custom_command(
  OUTPUT ${VELMORA_TEST_SPEECH}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/testdata
  COMMAND espeak-ng -v en-us -w ${PROJECT_BINARY_DIR}/testdata/speech.wav "testing one two three"
  COMMAND sox -R ${PROJECT_BINARY_DIR}/testdata/speech.wav -t raw -r 16000 -c 1 -b 16
          -e signed-integer ${VELMORA_TEST_SPEECH} pad 0.2 0.5
  VERBATIM)
add_custom_target(velmora_test_speech DEPENDS ${VELMORA_TEST_SPEECH})

# velmora_test(name SOURCES ... LIBS ... LABELS ... [ENV ...] [FIXTURES ...] [TIMEOUT s] [XVFB]
#              [COMMAND ...])
# XVFB runs the test on the shared virtual X display instead of Qt's offscreen platform. COMMAND
# runs that command in the test's environment instead of an executable built from SOURCES.
# Every test gets private XDG directories so that it never touches the developer's own files.
function(velmora_test name)
  cmake_parse_arguments(T "XVFB" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV;FIXTURES;COMMAND" ${ARGN})
  if(T_XVFB)
    list(APPEND T_FIXTURES xvfb)
    set(_platform "QT_QPA_PLATFORM=xcb" "DISPLAY=:${VELMORA_XVFB_DISPLAY}")
  else()
    set(_platform "QT_QPA_PLATFORM=offscreen")
  endif()
  if(T_COMMAND)
    add_test(NAME ${name} COMMAND ${T_COMMAND})
  else()
    add_executable(${name} ${T_SOURCES})
    # cpp-httplib is the fakes' server (tests/fakes), not a dependency of the program.
    target_link_libraries(${name} PRIVATE velmora_flags Qt6::Test ${T_LIBS} PkgConfig::HTTPLIB)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set(_home ${CMAKE_CURRENT_BINARY_DIR}/home/${name})
  file(MAKE_DIRECTORY ${_home}/runtime ${PROJECT_BINARY_DIR}/resources)
  file(CHMOD ${_home}/runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set(_env
    "XDG_DATA_HOME=${_home}/data"
    "XDG_STATE_HOME=${_home}/state"
    "XDG_CONFIG_HOME=${_home}/config"
    "XDG_CACHE_HOME=${_home}/cache"
    "XDG_RUNTIME_DIR=${_home}/runtime"
    "VELMORA_TEST_HOME=${_home}"
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan.supp"
    "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/tsan.supp halt_on_error=1 second_deadlock_stack=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "JACK_DEFAULT_SERVER=${VELMORA_JACK_SERVER}"
    "JACK_NO_START_SERVER=1"
    ${_platform}
    # No test may reach the outside world by accident: the cloud addresses point at a closed
    # local port unless a test sets its own fake.
    "VELMORA_LOG_UPLOAD_URL=http://127.0.0.1:9"
    "VELMORA_GEOLOCATION_URL=http://127.0.0.1:9"
    "CLOUD_FUNCTION_URL=http://127.0.0.1:9"
    "VELMORA_TRANSCRIPTION_URL=wss://127.0.0.1:9/"
    ${T_ENV})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES
    LABELS "${T_LABELS}"
    ENVIRONMENT "${_env}"
    TIMEOUT ${T_TIMEOUT}
    # Tests run as from a development tree, whose working directory is the resource directory.
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/resources)
  if(T_FIXTURES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
endfunction()
