# Unity batches: the sources of each target compile as a few larger units
# (UNITY_BUILD_BATCH_SIZE files each), so the Asio, GoogleTest, JSON and fmt
# headers and their shared template instantiations are parsed and compiled
# once per batch rather than once per file; most of a unit's compile time is
# those headers. Set here, before any target exists, so every target of the
# tree gets it (plain add_library/add_executable ones too). Names at
# namespace scope in a .cpp must therefore be unique within their target;
# a source that truly cannot share a unit sets SKIP_UNITY_BUILD_INCLUSION
# beside its target. Off by default, where a developer's edit should
# recompile one file; `make build`/`make test` and the fuzz smoke (one-shot
# builds, CI's among them) turn it on.
option(SKARN_UNITY "Compile each target's sources in unity batches" OFF)
set(SKARN_UNITY_BATCH_SIZE 16 CACHE STRING "Source files per unity batch")
set(CMAKE_UNITY_BUILD ${SKARN_UNITY})
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${SKARN_UNITY_BATCH_SIZE})
# g++ takes a type from an anonymous namespace of an included file for one
# without linkage and warns on every coroutine frame holding one; in a unity
# unit every source is an included file.
if(SKARN_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# The engine's libraries as shared objects in one folder of the tree
# (SKARN_SHARED_LIBS, on in the sanitized tree): a sanitized program that
# links the engine statically is close to 1 GB (most of it UndefinedBehavior-
# Sanitizer's check records and their relocations), and the suite has some
# two hundred of them: the whole tree did not fit on a CI machine's disk,
# and linking them was a tenth of its CPU time. Shared, each library is
# linked once and a test program holds its own code only. The programs the
# tree installs keep finding them there (their install RPATH), so the
# install and package tests run in that tree too.
option(SKARN_SHARED_LIBS "Build the engine's libraries as shared objects" OFF)
set(SKARN_SHARED_LIB_DIR ${CMAKE_BINARY_DIR}/lib)
if(SKARN_SHARED_LIBS)
  set(CMAKE_INSTALL_RPATH ${SKARN_SHARED_LIB_DIR})
endif()

# The sanitized trees run every program several times slower than Release
# (ASan and UBSan at -O0, TSan at -O1), so each test's time-out, written for
# a Release run beside a loaded suite, is scaled there. A time-out only
# guards against a hang: no test measures time with it. Every call in the
# tree goes through this override, skarn_test's own included.
set(SKARN_TEST_TIMEOUT_SCALE 1)
if(SKARN_SANITIZE OR SKARN_TSAN)
  set(SKARN_TEST_TIMEOUT_SCALE 3)
endif()
function(set_tests_properties)
  # Rebuilt from ARGV<n>: a value such as ENVIRONMENT's keeps its semicolons.
  set(args "")
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE ${last})
    string(REPLACE ";" "\\;" arg "${ARGV${i}}")
    list(APPEND args "${arg}")
  endforeach()
  list(FIND args TIMEOUT at)
  if(at GREATER_EQUAL 0 AND SKARN_TEST_TIMEOUT_SCALE GREATER 1)
    math(EXPR value_at "${at} + 1")
    list(GET args ${value_at} seconds)
    math(EXPR seconds "${seconds} * ${SKARN_TEST_TIMEOUT_SCALE}")
    list(REMOVE_AT args ${value_at})
    list(INSERT args ${value_at} ${seconds})
  endif()
  _set_tests_properties(${args})
endfunction()

# skarn_library(NAME SOURCES ... [DEPS ...])
#   A static library of the engine; its include root is the repository root,
#   so headers are included as "skarn-lib/common/error.h".
#   Shared in a tree built with SKARN_SHARED_LIBS (the sanitized one).
function(skarn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(SKARN_SHARED_LIBS AND NOT CMAKE_CURRENT_SOURCE_DIR MATCHES "^${CMAKE_SOURCE_DIR}/desktop/")
    add_library(${name} SHARED ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${SKARN_SHARED_LIB_DIR})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  skarn_use_pch(${name} library)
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
  skarn_use_pch(${name} test)
  skarn_test_optimisation(${name})
  set_property(GLOBAL APPEND PROPERTY skarn_tests ${name})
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
