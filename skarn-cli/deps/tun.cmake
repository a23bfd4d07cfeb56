# `skarn run` with a system TUN device in a private network namespace
# (skipped without root).
add_test(NAME skarn_tun_namespace_test
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tun_namespace_test.sh $<TARGET_FILE:skarn>)
set_tests_properties(skarn_tun_namespace_test PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77 LABELS netns)
