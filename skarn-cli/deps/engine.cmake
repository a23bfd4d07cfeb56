# skarn run: the engine through its C interface.
target_link_libraries(skarn PRIVATE skarn_ffi skarn_engine)

# The host program end to end: start-up lines, reloads by SIGHUP, shutdown
# (two minutes on a loaded machine: the default guard against a hang).
skarn_test(skarn_run_command_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/run_command_test.cpp
  DEPS skarn_config skarn_asio fmt::fmt)
add_dependencies(skarn_run_command_test skarn)
target_compile_definitions(skarn_run_command_test PRIVATE SKARN_CLI_PATH="$<TARGET_FILE:skarn>")
