# The CRI lock's threaded tests once more under ThreadSanitizer. The lock and
# the tests are compiled with the sanitizer (the rest of the runtime is linked
# as it is), so a data race on the lock's state, its counters, statistics,
# server slots or scope masks is reported, and halt_on_error makes that test
# fail. ./test.sh runs it with every other test; alone:
#   ninja -C build cri_test_cri_lock_tsan && ctest --test-dir build -R cri_test_cri_lock_tsan
set(tsan_target cri_test_cri_lock_tsan)
add_executable(${tsan_target}
  ${CMAKE_CURRENT_LIST_DIR}/test_cri_lock.cpp
  ${CMAKE_SOURCE_DIR}/guest/cri_lock.cpp
  $<TARGET_OBJECTS:standin_title>)
target_compile_options(${tsan_target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
target_link_options(${tsan_target} PRIVATE -fsanitize=thread)
target_link_libraries(${tsan_target} PRIVATE marlune_test_support marlune_runtime GTest::gtest_main)
# One ctest entry runs every case in one process (the cases keep the lock balanced).
add_test(NAME ${tsan_target} COMMAND ${tsan_target})
set_tests_properties(${tsan_target} PROPERTIES TIMEOUT 300
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 exitcode=66;LOCALAPPDATA=${CMAKE_BINARY_DIR}/test-appdata;MARLUNE_LOG_CONSOLE=1")
