# The broken-image table once more under AddressSanitizer: the loader and the
# memory layer are compiled into this program with the sanitizer, so any read
# or write of the loader outside what it owns is reported. The thread-block
# tests bring a stand-in guest heap of their own and live only here.
set(asan_target guest_test_memory_layout_asan)
add_executable(${asan_target}
  ${CMAKE_CURRENT_LIST_DIR}/test_memory_layout_broken.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_layout_thread_blocks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asan_neighbours.cpp
  ${CMAKE_SOURCE_DIR}/guest/xbox_memory_layout.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_vmem.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_log.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/xbe_tool.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/program_run.cpp)
target_include_directories(${asan_target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(${asan_target} PRIVATE -fsanitize=address -fno-omit-frame-pointer)
target_link_options(${asan_target} PRIVATE -fsanitize=address)
target_compile_definitions(${asan_target} PRIVATE
  MARLUNE_SHARED_DIR="${MARLUNE_SHARED_DIR}"
  MARLUNE_BINARY_DIR="${CMAKE_BINARY_DIR}"
  MARLUNE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  STANDIN_GAME_DIR="${STANDIN_GAME_DIR}")
target_link_libraries(${asan_target} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
add_dependencies(${asan_target} xbe_write)
gtest_discover_tests(${asan_target} TEST_PREFIX "asan." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
  ENVIRONMENT "ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1")

# ---- The CRI lock under ThreadSanitizer -----------------------------------------------------------
# The CRI lock's threaded tests once more under ThreadSanitizer. The lock and
# the tests are compiled with the sanitizer (the rest of the runtime is linked
# as it is), so a data race on the lock's state, its counters, statistics,
# server slots or scope masks is reported, and halt_on_error makes that test
# fail. ./test.sh runs it with every other test; alone:
#   ninja -C build guest_test_cri_lock_tsan && ctest --test-dir build -R guest_test_cri_lock_tsan
set(tsan_target guest_test_cri_lock_tsan)
add_executable(${tsan_target}
  ${CMAKE_CURRENT_LIST_DIR}/test_cri_lock.cpp
  ${CMAKE_SOURCE_DIR}/guest/cri_lock.cpp
  $<TARGET_OBJECTS:standin_title> $<TARGET_OBJECTS:marlune_plugs_at_load>)
target_compile_options(${tsan_target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
target_link_options(${tsan_target} PRIVATE -fsanitize=thread)
target_link_libraries(${tsan_target} PRIVATE marlune_test_support marlune_runtime GTest::gtest_main)
# One ctest entry runs every case in one process (the cases keep the lock balanced).
add_test(NAME ${tsan_target} COMMAND ${tsan_target})
set_tests_properties(${tsan_target} PROPERTIES TIMEOUT 300
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 exitcode=66;LOCALAPPDATA=${CMAKE_BINARY_DIR}/test-appdata;MARLUNE_LOG_CONSOLE=1")
