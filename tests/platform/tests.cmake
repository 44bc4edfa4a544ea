# The waitable objects again, built with ThreadSanitizer: the test and the
# platform sources it needs are compiled into one instrumented program (the
# runtime library itself is not instrumented).
set(plat_sync_tsan_sources
  ${CMAKE_CURRENT_LIST_DIR}/test_plat_sync.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_sync.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_thread.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_fault.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_vmem.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_time.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_log.cpp)
add_executable(platform_test_plat_sync_tsan ${plat_sync_tsan_sources})
target_include_directories(platform_test_plat_sync_tsan PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(platform_test_plat_sync_tsan PRIVATE -fsanitize=thread -O1 -g)
target_link_options(platform_test_plat_sync_tsan PRIVATE -fsanitize=thread)
target_link_libraries(platform_test_plat_sync_tsan PRIVATE GTest::gtest_main Threads::Threads)
add_test(NAME platform_test_plat_sync_tsan COMMAND platform_test_plat_sync_tsan)
set_tests_properties(platform_test_plat_sync_tsan PROPERTIES TIMEOUT 300
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 exitcode=66")
