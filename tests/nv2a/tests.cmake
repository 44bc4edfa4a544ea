# ---- The vertex-program interpreter under AddressSanitizer ---------------------------------------
# test_vsh.cpp once more, with the store compiled in and instrumented for
# address and undefined-behaviour faults (float-to-int conversions included):
# a relative constant read outside the array, or an address-register
# conversion of NaN or a huge value, stops the program with a report.
#   ninja -C build nv2a_test_vsh_asan && ctest --test-dir build -R nv2a_test_vsh_asan
set(vsh_asan_target nv2a_test_vsh_asan)
add_executable(${vsh_asan_target}
  ${CMAKE_CURRENT_LIST_DIR}/test_vsh.cpp
  ${CMAKE_SOURCE_DIR}/nv2a/nv2a_vsh.cpp)
target_include_directories(${vsh_asan_target} PRIVATE ${CMAKE_SOURCE_DIR})
set(vsh_asan_flags -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all
  -fno-omit-frame-pointer -O1 -g)
target_compile_options(${vsh_asan_target} PRIVATE ${vsh_asan_flags})
target_link_options(${vsh_asan_target} PRIVATE ${vsh_asan_flags})
target_link_libraries(${vsh_asan_target} PRIVATE GTest::gtest_main Threads::Threads)
add_test(NAME ${vsh_asan_target} COMMAND ${vsh_asan_target})
set_tests_properties(${vsh_asan_target} PROPERTIES TIMEOUT 300
  ENVIRONMENT "ASAN_OPTIONS=halt_on_error=1 detect_leaks=1;UBSAN_OPTIONS=halt_on_error=1 print_stacktrace=1")
