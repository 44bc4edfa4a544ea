# ---- The interpreter and the combiners under AddressSanitizer ------------------------------------
# test_vsh.cpp and test_combiner.cpp once more, each with its module compiled
# in and instrumented for address and undefined-behaviour faults (float-to-int
# conversions included): a relative constant read outside the array, an
# address-register conversion of NaN or a huge value, or a register index past
# the combiners' file stops the program with a report.
#   ninja -C build nv2a_test_vsh_asan && ctest --test-dir build -R nv2a_test_vsh_asan
set(nv2a_asan_flags -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all
  -fno-omit-frame-pointer -O1 -g)
function(nv2a_asan_test target test_source module_source)
  add_executable(${target} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${test_source} ${CMAKE_SOURCE_DIR}/${module_source})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${target} PRIVATE ${nv2a_asan_flags})
  target_link_options(${target} PRIVATE ${nv2a_asan_flags})
  target_link_libraries(${target} PRIVATE GTest::gtest_main Threads::Threads)
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES TIMEOUT 300
    ENVIRONMENT "ASAN_OPTIONS=halt_on_error=1 detect_leaks=1;UBSAN_OPTIONS=halt_on_error=1 print_stacktrace=1")
endfunction()
nv2a_asan_test(nv2a_test_vsh_asan test_vsh.cpp nv2a/nv2a_vsh.cpp)
nv2a_asan_test(nv2a_test_combiner_asan test_combiner.cpp nv2a/nv2a_combiner.cpp)

# ---- The combiners against OSMesa's fixed-function texturing -------------------------------------
# OSMesa (Debian's libosmesa6-dev) renders the texture environments that the
# combiner set-ups in test_combiner_texenv.cpp express.
pkg_check_modules(OSMESA REQUIRED IMPORTED_TARGET osmesa)
target_link_libraries(nv2a_test_combiner_texenv PRIVATE PkgConfig::OSMESA)

# The texture tests compare with libsquish and libyuv; the rasteriser tests
# with OSMesa (test-only packages, see scripts/deps.sh).
find_library(SQUISH_LIBRARY squish REQUIRED)
find_library(YUV_LIBRARY yuv REQUIRED)
target_link_libraries(nv2a_test_texture PRIVATE ${SQUISH_LIBRARY} ${YUV_LIBRARY})
find_library(OSMESA_LIBRARY OSMesa REQUIRED)
target_link_libraries(nv2a_test_raster PRIVATE ${OSMESA_LIBRARY})

# The worker pool and the block cache once more under ThreadSanitizer: the test,
# the rasteriser and the texture sampler are compiled with the sanitizer (the
# rest of the runtime is linked as it is), so a data race between the raster
# workers, or between them and a concurrent whole-texture decode, fails the test.
#   ninja -C build nv2a_test_raster_threads_tsan && ctest --test-dir build -R nv2a_test_raster_threads_tsan
set(raster_tsan_target nv2a_test_raster_threads_tsan)
add_executable(${raster_tsan_target}
  ${CMAKE_CURRENT_LIST_DIR}/test_raster_threads.cpp
  ${CMAKE_SOURCE_DIR}/nv2a/nv2a_raster.cpp
  ${CMAKE_SOURCE_DIR}/nv2a/nv2a_texture.cpp
  $<TARGET_OBJECTS:standin_title> $<TARGET_OBJECTS:marlune_plugs_at_load>)
target_compile_options(${raster_tsan_target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer -O1 -g)
target_link_options(${raster_tsan_target} PRIVATE -fsanitize=thread)
target_link_libraries(${raster_tsan_target} PRIVATE marlune_test_support marlune_runtime GTest::gtest_main)
add_test(NAME ${raster_tsan_target} COMMAND ${raster_tsan_target})
set_tests_properties(${raster_tsan_target} PROPERTIES TIMEOUT 300
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 exitcode=66;LOCALAPPDATA=${CMAKE_BINARY_DIR}/test-appdata;MARLUNE_LOG_CONSOLE=1")

# ---- The deferred-submission ring under ThreadSanitizer and AddressSanitizer -------------------
# test_defer.cpp again, with the ring and the recording back end compiled with
# the sanitizer (the rest of the runtime is linked as it is). A data race
# between the exec side and the "nv2a submit" thread, or a record replayed
# into a back end that was already freed, fails the test.
#   ninja -C build nv2a_test_defer_tsan nv2a_test_defer_asan && ctest --test-dir build -R defer
set(defer_sans thread address)
if(MARLUNE_SANITIZE)
  set(defer_sans address)  # the whole build is under AddressSanitizer already
endif()
foreach(san ${defer_sans})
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
    $<TARGET_OBJECTS:standin_title> $<TARGET_OBJECTS:marlune_plugs_at_load>)
  target_compile_options(${defer_san_target} PRIVATE -fsanitize=${san} -fno-omit-frame-pointer -O1 -g)
  target_link_options(${defer_san_target} PRIVATE -fsanitize=${san})
  target_link_libraries(${defer_san_target} PRIVATE marlune_test_support marlune_runtime GTest::gtest_main)
  gtest_discover_tests(${defer_san_target} TEST_PREFIX "${defer_san_prefix}" DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
  marlune_test_environment(${defer_san_target} "${defer_san_env}" "LOCALAPPDATA=${CMAKE_BINARY_DIR}/test-appdata"
    "MARLUNE_LOG_CONSOLE=1")
endforeach()

# The CPU transform against OSMesa's fixed-function transform, lighting,
# texture generation, clipping and rendering.
target_link_libraries(nv2a_test_draw_gl PRIVATE ${OSMESA_LIBRARY})
