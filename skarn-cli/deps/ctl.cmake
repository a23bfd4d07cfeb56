# `skarn ctl` reads the engine's answers with the application's decoders.
target_link_libraries(skarn PRIVATE kit_codecs)

# `skarn ctl` driving `skarn run` end to end.
add_test(NAME skarn_ctl_test COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/ctl_test.sh $<TARGET_FILE:skarn>)
# About a dozen programs run one after another: under the sanitizers each
# start of skarn costs seconds (34 s for the whole script alone on a busy
# machine, over 60 s beside the rest of the suite).
set_tests_properties(skarn_ctl_test PROPERTIES TIMEOUT 180)

# A select group switched by `skarn ctl`, seen by curl, kept over a restart.
add_test(NAME skarn_select_group_test COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/select_group_test.sh $<TARGET_FILE:skarn>)
# Two engine starts and their ctl and curl calls: 48 s under the sanitizers
# beside the rest of the suite.
set_tests_properties(skarn_select_group_test PROPERTIES TIMEOUT 180)
