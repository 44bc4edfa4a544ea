# ---- The rifle-scope module under ThreadSanitizer ---------------------------------------------
# test_scope_threads.cpp again with the module compiled with the sanitizer:
# the guest thread runs every hook of a scoped title's frames while a host
# thread drives the rifle, the cull angle, the lens aim and the flat-window
# query. A data race on the rifle word, the shared hook words, the mark ring
# or the flat windows fails the test.
#   ninja -C build views_test_scope_threads_tsan && ctest --test-dir build -R views_test_scope_threads_tsan
set(scope_tsan_target views_test_scope_threads_tsan)
add_executable(${scope_tsan_target}
  ${CMAKE_CURRENT_LIST_DIR}/test_scope_threads.cpp
  ${CMAKE_SOURCE_DIR}/views/scope_game.cpp
  $<TARGET_OBJECTS:standin_title>)
target_compile_options(${scope_tsan_target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
target_link_options(${scope_tsan_target} PRIVATE -fsanitize=thread)
target_link_libraries(${scope_tsan_target} PRIVATE marlune_test_support marlune_runtime GTest::gtest_main)
add_test(NAME ${scope_tsan_target} COMMAND ${scope_tsan_target})
set_tests_properties(${scope_tsan_target} PROPERTIES TIMEOUT 300
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 exitcode=66;LOCALAPPDATA=${CMAKE_BINARY_DIR}/test-appdata;MARLUNE_LOG_CONSOLE=1")
