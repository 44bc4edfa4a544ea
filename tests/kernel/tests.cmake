# ---- Dispatcher objects and waits under ThreadSanitizer -------------------------------------------
# The guest-thread hand-off cases again, with the object and wait layer, the
# interlocked exports and the host waitable objects compiled with the
# sanitizer (the rest of the runtime is linked as it is). A data race in the
# handle table, the shadow table, the title-built events, the wait profile or
# the dispatcher's objects is reported, and halt_on_error fails the test.
#   ninja -C build kernel_test_sync_threads_tsan && ctest --test-dir build -R kernel_test_sync_threads_tsan
set(sync_tsan_target kernel_test_sync_threads_tsan)
add_executable(${sync_tsan_target}
  ${CMAKE_CURRENT_LIST_DIR}/test_sync_threads.cpp
  ${CMAKE_SOURCE_DIR}/kernel/kernel_sync.cpp
  ${CMAKE_SOURCE_DIR}/kernel/kernel_interlocked.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_sync.cpp
  $<TARGET_OBJECTS:standin_title> $<TARGET_OBJECTS:marlune_plugs_at_load>)
target_compile_options(${sync_tsan_target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
target_link_options(${sync_tsan_target} PRIVATE -fsanitize=thread)
target_link_libraries(${sync_tsan_target} PRIVATE marlune_test_support marlune_runtime GTest::gtest_main)
add_test(NAME ${sync_tsan_target} COMMAND ${sync_tsan_target})
set_tests_properties(${sync_tsan_target} PROPERTIES TIMEOUT 300
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 exitcode=66;LOCALAPPDATA=${CMAKE_BINARY_DIR}/test-appdata;MARLUNE_LOG_CONSOLE=1")

# ---- The guest CPU lock under ThreadSanitizer ---------------------------------------------------
# test_cpu_lock.cpp once more, built only from the lock and the platform
# sources it needs, all instrumented (nothing installs fault handlers here).
# A data race on the lock's ticket state, statistics or per-thread turns, or
# two threads inside the stress case's guest code at once, fails the test.
#   ninja -C build kernel_test_cpu_lock_tsan && ctest --test-dir build -R kernel_test_cpu_lock_tsan
set(cpu_lock_tsan_target kernel_test_cpu_lock_tsan)
add_executable(${cpu_lock_tsan_target}
  ${CMAKE_CURRENT_LIST_DIR}/test_cpu_lock.cpp
  ${CMAKE_SOURCE_DIR}/kernel/kernel_cpu_lock.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_thread.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_fault.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_vmem.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_time.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_log.cpp)
target_include_directories(${cpu_lock_tsan_target} PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(${cpu_lock_tsan_target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer -O1 -g)
target_link_options(${cpu_lock_tsan_target} PRIVATE -fsanitize=thread)
target_link_libraries(${cpu_lock_tsan_target} PRIVATE GTest::gtest_main Threads::Threads)
add_test(NAME ${cpu_lock_tsan_target} COMMAND ${cpu_lock_tsan_target})
set_tests_properties(${cpu_lock_tsan_target} PROPERTIES TIMEOUT 300
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 exitcode=66")

# ---- Critical sections under ThreadSanitizer ------------------------------------------------------
# test_cs_threads.cpp in one process, with the critical-section module and the
# guest CPU lock compiled with the sanitizer: a race on the shadow table's
# keys, a slot's holder fields or a lock's owner fails the test.
#   ninja -C build kernel_test_cs_threads_tsan && ctest --test-dir build -R kernel_test_cs_threads_tsan
set(cs_tsan_target kernel_test_cs_threads_tsan)
add_executable(${cs_tsan_target}
  ${CMAKE_CURRENT_LIST_DIR}/test_cs_threads.cpp
  ${CMAKE_SOURCE_DIR}/kernel/kernel_cs.cpp
  ${CMAKE_SOURCE_DIR}/kernel/kernel_cpu_lock.cpp
  $<TARGET_OBJECTS:standin_title> $<TARGET_OBJECTS:marlune_plugs_at_load>)
target_compile_options(${cs_tsan_target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
target_link_options(${cs_tsan_target} PRIVATE -fsanitize=thread)
target_link_libraries(${cs_tsan_target} PRIVATE marlune_test_support marlune_runtime GTest::gtest_main)
# The case that fills the whole table is left to the plain build (a minute here).
add_test(NAME ${cs_tsan_target} COMMAND ${cs_tsan_target} --gtest_filter=-*TableGrows*)
set_tests_properties(${cs_tsan_target} PROPERTIES TIMEOUT 300
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 exitcode=66;LOCALAPPDATA=${CMAKE_BINARY_DIR}/test-appdata;MARLUNE_LOG_CONSOLE=1")
