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
