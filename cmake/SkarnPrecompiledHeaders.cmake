# Shared precompiled headers (SKARN_PCH, on in the sanitized tree): each
# kind of unit gets one precompiled copy of the headers most units include
# (cmake/pch/engine.h; the tests' adds GoogleTest), made once by a donor
# target and reused by every library and test program. A unit at -O0
# under the sanitizers spent 4-6 s of CPU parsing Asio, fmt, the JSON
# library and GoogleTest, more than compiling its own code.
#
# A precompiled header serves only compiles with the same code model:
# libraries build position-independent (-fPIC), programs as PIE (-fPIE),
# and the desktop's programs -fPIC as Qt asks; so there is one donor per
# kind. A unit whose flags still differ (another macro the headers read)
# parses the headers itself under g++, as without SKARN_PCH (-Winvalid-pch
# names the mismatch); clang refuses such a unit outright.
option(SKARN_PCH "Precompile the headers most units include, once per kind of unit" OFF)

if(SKARN_PCH)
  set(_skarn_pch_deps Boost::headers fmt::fmt nlohmann_json::nlohmann_json)
  set(_skarn_pch_engine "$<$<COMPILE_LANGUAGE:CXX>:${CMAKE_SOURCE_DIR}/cmake/pch/engine.h>")
  set(_skarn_pch_test "$<$<COMPILE_LANGUAGE:CXX>:${CMAKE_SOURCE_DIR}/cmake/pch/test.h>")

  # Some units get -pthread from their libraries' flags, which defines
  # _REENTRANT, a macro the headers read; every unit gets it here, so that
  # one copy serves them all.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-pthread>)

  # Object libraries: nothing of a donor is linked.
  add_library(skarn_pch_library OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/donor.cpp)
  target_link_libraries(skarn_pch_library PRIVATE ${_skarn_pch_deps})
  target_include_directories(skarn_pch_library PRIVATE ${CMAKE_SOURCE_DIR})
  target_precompile_headers(skarn_pch_library PRIVATE ${_skarn_pch_engine})

  add_library(skarn_pch_test OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/donor.cpp)
  set_target_properties(skarn_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(skarn_pch_test PRIVATE -fPIE)
  target_link_libraries(skarn_pch_test PRIVATE ${_skarn_pch_deps} GTest::gtest)
  target_include_directories(skarn_pch_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_precompile_headers(skarn_pch_test PRIVATE ${_skarn_pch_test})

  add_library(skarn_pch_test_pic OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/donor.cpp)
  target_link_libraries(skarn_pch_test_pic PRIVATE ${_skarn_pch_deps} GTest::gtest)
  target_include_directories(skarn_pch_test_pic PRIVATE ${CMAKE_SOURCE_DIR})
  target_precompile_headers(skarn_pch_test_pic PRIVATE ${_skarn_pch_test})

  # The fuzzed libraries and the libFuzzer programs of the sanitized tree
  # compile with SKARN_FUZZ_FLAGS, which clang's precompiled headers must
  # share: one donor for each.
  if(SKARN_FUZZ_FLAGS)
    add_library(skarn_pch_fuzzed_library OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/donor.cpp)
    target_compile_options(skarn_pch_fuzzed_library PRIVATE ${SKARN_FUZZ_FLAGS})
    target_link_libraries(skarn_pch_fuzzed_library PRIVATE ${_skarn_pch_deps})
    target_include_directories(skarn_pch_fuzzed_library PRIVATE ${CMAKE_SOURCE_DIR})
    target_precompile_headers(skarn_pch_fuzzed_library PRIVATE ${_skarn_pch_engine})

    add_library(skarn_pch_fuzz_program OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/donor.cpp)
    set_target_properties(skarn_pch_fuzz_program PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(skarn_pch_fuzz_program PRIVATE -fPIE ${SKARN_FUZZ_FLAGS})
    target_link_libraries(skarn_pch_fuzz_program PRIVATE ${_skarn_pch_deps} GTest::gtest)
    target_include_directories(skarn_pch_fuzz_program PRIVATE ${CMAKE_SOURCE_DIR})
    target_precompile_headers(skarn_pch_fuzz_program PRIVATE ${_skarn_pch_test})
  endif()
endif()

# skarn_fuzz_instrument(TARGET library|program)
#   In the sanitized tree with SKARN_FUZZ, the target compiles for the
#   fuzzer's coverage and with the checks the fuzz targets keep
#   (SKARN_FUZZ_FLAGS), from the precompiled headers of its kind built
#   alike. Once per target; elsewhere it does nothing.
function(skarn_fuzz_instrument target kind)
  if(NOT SKARN_FUZZ_FLAGS)
    return()
  endif()
  get_target_property(done ${target} SKARN_FUZZ_INSTRUMENTED)
  if(done)
    return()
  endif()
  set_property(TARGET ${target} PROPERTY SKARN_FUZZ_INSTRUMENTED ON)
  target_compile_options(${target} PRIVATE ${SKARN_FUZZ_FLAGS})
  get_target_property(donor ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(donor)
    if(kind STREQUAL "library")
      set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM skarn_pch_fuzzed_library)
    else()
      set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM skarn_pch_fuzz_program)
    endif()
  endif()
endfunction()

# skarn_use_pch(TARGET library|test)
#   The target's units start from the shared precompiled headers of its kind.
#   Every unit then sees Asio, whose error header makes each unit that
#   includes it call into the compiled Asio at start-up, and fmt's
#   declarations as a shared library: the target links both.
function(skarn_use_pch target kind)
  if(NOT SKARN_PCH)
    return()
  endif()
  target_link_libraries(${target} PRIVATE ${_skarn_pch_deps})
  if(NOT target STREQUAL "skarn_asio")
    target_link_libraries(${target} PRIVATE skarn_asio)
  endif()
  if(kind STREQUAL "library")
    target_precompile_headers(${target} REUSE_FROM skarn_pch_library)
  elseif(CMAKE_CURRENT_SOURCE_DIR MATCHES "^${CMAKE_SOURCE_DIR}/desktop/")
    # A desktop test that links no Qt would compile -fPIE; clang refuses a
    # header precompiled for another code model, so it compiles -fPIC too.
    target_compile_options(${target} PRIVATE -fPIC)
    target_precompile_headers(${target} REUSE_FROM skarn_pch_test_pic)
  else()
    target_precompile_headers(${target} REUSE_FROM skarn_pch_test)
  endif()
endfunction()
