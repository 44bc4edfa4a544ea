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

# The combiner evaluator's hand tables under the same sanitizers.
set(combiner_asan_target nv2a_test_combiner_asan)
add_executable(${combiner_asan_target}
  ${CMAKE_CURRENT_LIST_DIR}/test_combiner.cpp
  ${CMAKE_SOURCE_DIR}/nv2a/nv2a_combiner.cpp)
target_include_directories(${combiner_asan_target} PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(${combiner_asan_target} PRIVATE ${vsh_asan_flags})
target_link_options(${combiner_asan_target} PRIVATE ${vsh_asan_flags})
target_link_libraries(${combiner_asan_target} PRIVATE GTest::gtest_main Threads::Threads)
add_test(NAME ${combiner_asan_target} COMMAND ${combiner_asan_target})
set_tests_properties(${combiner_asan_target} PROPERTIES TIMEOUT 300
  ENVIRONMENT "ASAN_OPTIONS=halt_on_error=1 detect_leaks=1;UBSAN_OPTIONS=halt_on_error=1 print_stacktrace=1")

# ---- The combiners against OSMesa's fixed-function texturing -------------------------------------
# OSMesa (Debian's libosmesa6-dev) renders the texture environments that the
# combiner set-ups in test_combiner_texenv.cpp express.
pkg_check_modules(OSMESA REQUIRED IMPORTED_TARGET osmesa)
target_link_libraries(nv2a_test_combiner_texenv PRIVATE PkgConfig::OSMESA)
