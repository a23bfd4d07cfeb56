# skarn_library(NAME SOURCES ... [DEPS ...])
#   A static library of the engine; its include root is the repository root,
#   so headers are included as "skarn-lib/common/error.h".
function(skarn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  # Test fixtures and peers (skarn_http_testing, skarn_config_test_profiles ...)
  # build like the tests themselves.
  if(name MATCHES "_test(ing)?(_|$)")
    skarn_test_optimisation(${name})
  endif()
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# skarn_test_optimisation(TARGET)
#   Release builds of tests compile at -O1: a test unit's gtest bodies and
#   Asio handlers cost 15-35% less to compile than at -O3, and test programs
#   are built on every CI run but never timed.
function(skarn_test_optimisation target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
endfunction()

# skarn_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds])
#   One GoogleTest program, registered with ctest as one test.
function(skarn_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} skarn_test_main)
  skarn_test_optimisation(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    ENVIRONMENT "SKARN_SOURCE_DIR=${CMAKE_SOURCE_DIR};SKARN_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(ARG_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  else()
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  endif()
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# skarn_benchmark(NAME SOURCES ... [DEPS ...])
#   A Google Benchmark program; not run by ctest.
function(skarn_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT SKARN_BUILD_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
