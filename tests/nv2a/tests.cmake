# ---- The deferred-submission ring under ThreadSanitizer and AddressSanitizer -------------------
# test_defer.cpp again, with the ring and the recording back end compiled with
# the sanitizer (the rest of the runtime is linked as it is). A data race
# between the exec side and the "nv2a submit" thread, or a record replayed
# into a back end that was already freed, fails the test.
#   ninja -C build nv2a_test_defer_tsan nv2a_test_defer_asan && ctest --test-dir build -R defer
foreach(san thread address)
  if(san STREQUAL "thread")
    set(defer_san_target nv2a_test_defer_tsan)
    set(defer_san_env "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 exitcode=66")
    set(defer_san_prefix "tsan.")
  else()
    set(defer_san_target nv2a_test_defer_asan)
    set(defer_san_env "ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=0")
    set(defer_san_prefix "asan.")
  endif()
  add_executable(${defer_san_target}
    ${CMAKE_CURRENT_LIST_DIR}/test_defer.cpp
    ${CMAKE_SOURCE_DIR}/nv2a/nv2a_pb_defer.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/backend_recorder.cpp
    $<TARGET_OBJECTS:standin_title>)
  target_compile_options(${defer_san_target} PRIVATE -fsanitize=${san} -fno-omit-frame-pointer -O1 -g)
  target_link_options(${defer_san_target} PRIVATE -fsanitize=${san})
  target_link_libraries(${defer_san_target} PRIVATE marlune_test_support marlune_runtime GTest::gtest_main)
  gtest_discover_tests(${defer_san_target} TEST_PREFIX "${defer_san_prefix}" DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300
    ENVIRONMENT "${defer_san_env};LOCALAPPDATA=${CMAKE_BINARY_DIR}/test-appdata;MARLUNE_LOG_CONSOLE=1")
endforeach()
