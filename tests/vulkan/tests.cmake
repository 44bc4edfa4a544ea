# ---- The guest write watch under ThreadSanitizer --------------------------------------------------
# test_guest_write_watch.cpp once more, built only from the watch, the
# memory-write observer and the platform sources they use, all instrumented:
# a data race on a page record, a lease, the epoch or the counters between the
# checking thread, the writers' fault entries and the brackets fails the test.
# The sanitizer leaves the fault signals to the platform layer's handler. The
# case that fills the kernel's table of mappings is left to the plain build.
#   ninja -C build vulkan_test_guest_write_watch_tsan && ctest --test-dir build -R vulkan_test_guest_write_watch_tsan
set(watch_tsan_target vulkan_test_guest_write_watch_tsan)
add_executable(${watch_tsan_target}
  ${CMAKE_CURRENT_LIST_DIR}/test_guest_write_watch.cpp
  ${CMAKE_SOURCE_DIR}/vulkan/guest_write_watch.cpp
  ${CMAKE_SOURCE_DIR}/guest/memory_observer.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_vmem.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_fault.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_time.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_log.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/proc_maps.cpp)
target_include_directories(${watch_tsan_target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(${watch_tsan_target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer -O1 -g)
target_link_options(${watch_tsan_target} PRIVATE -fsanitize=thread)
target_link_libraries(${watch_tsan_target} PRIVATE GTest::gtest_main Threads::Threads)
add_test(NAME ${watch_tsan_target} COMMAND ${watch_tsan_target} --gtest_filter=-*MappingLimit*)
set_tests_properties(${watch_tsan_target} PROPERTIES TIMEOUT 300
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 exitcode=66 handle_segv=0 allow_user_segv_handler=1")

# ---- The guest write watch under AddressSanitizer -------------------------------------------------
# The same cases with the watch and the platform sources compiled with the
# sanitizer: a lease or page record read or written past its end, or a
# tracker or lease left unfreed, fails the test. The sanitizer must leave the
# fault signals to the platform layer (handle_segv=0, allow_user_segv_handler=1).
#   ninja -C build vulkan_test_guest_write_watch_asan && ctest --test-dir build -R vulkan_test_guest_write_watch_asan
set(watch_asan_target vulkan_test_guest_write_watch_asan)
add_executable(${watch_asan_target}
  ${CMAKE_CURRENT_LIST_DIR}/test_guest_write_watch.cpp
  ${CMAKE_SOURCE_DIR}/vulkan/guest_write_watch.cpp
  ${CMAKE_SOURCE_DIR}/guest/memory_observer.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_vmem.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_fault.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_time.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_log.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/proc_maps.cpp)
target_include_directories(${watch_asan_target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(${watch_asan_target} PRIVATE -fsanitize=address -fno-omit-frame-pointer)
target_link_options(${watch_asan_target} PRIVATE -fsanitize=address)
target_link_libraries(${watch_asan_target} PRIVATE GTest::gtest_main Threads::Threads)
add_test(NAME ${watch_asan_target} COMMAND ${watch_asan_target} --gtest_filter=-*MappingLimit*)
set_tests_properties(${watch_asan_target} PROPERTIES TIMEOUT 300
  ENVIRONMENT "ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:halt_on_error=1:exitcode=66")
