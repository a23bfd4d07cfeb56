target_link_libraries(skarn PRIVATE skarn_config_proxy)

# `skarn check --outbounds`: converted entries as JSON with secrets masked,
# and the loader's line for an entry left out.
add_test(NAME skarn_check_outbounds_test
  COMMAND sh -c "out=$($<TARGET_FILE:skarn> check -f '${CMAKE_SOURCE_DIR}/skarn-lib/config/proxy/testdata/outbounds.yaml' --outbounds 2>/dev/null) && \
    echo \"$out\" | grep -q '\"error\": \"failed to load trojan outbound tr: invalid config: unsupported trojan network: h2\"' && \
    echo \"$out\" | grep -q '\"uuid\": \"\\*\\*\\*\\*\\*\\*\\*\\*\"' && \
    ! echo \"$out\" | grep -q -e hunter2 -e b831381d")
set_tests_properties(skarn_check_outbounds_test PROPERTIES TIMEOUT 30)

# The plain check logs the entries the engine would leave out at start.
add_test(NAME skarn_check_logs_skipped_outbounds_test
  COMMAND sh -c "$<TARGET_FILE:skarn> check -f '${CMAKE_SOURCE_DIR}/skarn-lib/config/proxy/testdata/outbounds.yaml' 2>&1 >/dev/null | \
    grep -q 'failed to load trojan outbound tr: invalid config: unsupported trojan network: h2'")
set_tests_properties(skarn_check_logs_skipped_outbounds_test PROPERTIES TIMEOUT 30)

# The lines a plain check logs for a list converted on several threads come
# in entry order.
add_test(NAME skarn_check_log_order_test
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/check_log_order_test.sh $<TARGET_FILE:skarn>)
set_tests_properties(skarn_check_log_order_test PROPERTIES TIMEOUT 60)
