# velmora_test(name SOURCES ... LIBS ... LABELS ... [ENV ...] [FIXTURES ...] [TIMEOUT s])
# Every test gets private XDG directories so that it never touches the developer's own files.
function(velmora_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV;FIXTURES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE velmora_flags Qt6::Test ${T_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  set(_home ${CMAKE_CURRENT_BINARY_DIR}/home/${name})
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
    ${T_ENV})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES
    LABELS "${T_LABELS}"
    ENVIRONMENT "${_env}"
    TIMEOUT ${T_TIMEOUT}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
  if(T_FIXTURES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
endfunction()
