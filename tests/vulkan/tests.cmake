# ---- Vulkan tests -------------------------------------------------------------------------------------
# Every Vulkan test runs on lavapipe with the validation layer (tests/support/vk_fixture.h).
# The shader test reads the .spv files the build wrote and reflects them with
# spirv-cross's C library; spirv-val comes from spirv-tools.
pkg_check_modules(SPIRV_CROSS_C REQUIRED IMPORTED_TARGET spirv-cross-c-shared)
find_program(SPIRV_VAL spirv-val REQUIRED)
target_link_libraries(vulkan_test_vk_shaders PRIVATE PkgConfig::SPIRV_CROSS_C)
target_compile_definitions(vulkan_test_vk_shaders PRIVATE MARLUNE_SHADER_DIR="${MARLUNE_SHADER_DIR}"
  SPIRV_VAL="${SPIRV_VAL}")

# ---- The guest write watch under the sanitizers ---------------------------------------------------
# test_guest_write_watch.cpp twice more, each built only from the watch, the
# memory-write observer and the platform sources they use, all instrumented.
# Both sanitizers must leave the fault signals to the platform layer's
# handler (handle_segv=0, allow_user_segv_handler=1). The case that fills the
# kernel's table of mappings is left to the plain build.
# - ThreadSanitizer: a data race on a page record, a lease, the epoch or the
#   counters between the checking thread, the writers' fault entries and the
#   brackets fails the test.
# - AddressSanitizer: a lease or page record read or written past its end, or
#   a tracker or lease left unfreed, fails the test.
#   ninja -C build vulkan_test_guest_write_watch_tsan vulkan_test_guest_write_watch_asan
#   ctest --test-dir build -R 'vulkan_test_guest_write_watch_(tsan|asan)'
set(watch_sanitized_sources
  ${CMAKE_CURRENT_LIST_DIR}/test_guest_write_watch.cpp
  ${CMAKE_SOURCE_DIR}/vulkan/guest_write_watch.cpp
  ${CMAKE_SOURCE_DIR}/guest/memory_observer.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_vmem.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_fault.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_proc.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_time.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_log.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/proc_maps.cpp)
foreach(kind tsan asan)
  set(target vulkan_test_guest_write_watch_${kind})
  if(kind STREQUAL "tsan")
    set(flags -fsanitize=thread -O1 -g)
    set(env "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 exitcode=66 handle_segv=0 allow_user_segv_handler=1")
  else()
    set(flags -fsanitize=address)
    set(env "ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:halt_on_error=1:exitcode=66")
  endif()
  add_executable(${target} ${watch_sanitized_sources})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${target} PRIVATE ${flags} -fno-omit-frame-pointer)
  target_link_options(${target} PRIVATE ${flags})
  target_link_libraries(${target} PRIVATE GTest::gtest_main Threads::Threads)
  add_test(NAME ${target} COMMAND ${target} --gtest_filter=-*MappingLimit*)
  set_tests_properties(${target} PROPERTIES TIMEOUT 300 ENVIRONMENT "${env}")
endforeach()

# ---- The recipe threads under ThreadSanitizer ------------------------------------------------------
# tsan_vk_recipes.cpp with the recipe modules, the pipeline builder and the
# platform sources they use, all instrumented, on a stand-in device (no
# driver): a data race between the 16 precompile threads, the background
# builder and the drawing threads' appends and deferrals fails the test.
#   ninja -C build vulkan_test_vk_recipes_tsan && ctest --test-dir build -R vulkan_test_vk_recipes_tsan
add_executable(vulkan_test_vk_recipes_tsan
  ${CMAKE_CURRENT_LIST_DIR}/tsan_vk_recipes.cpp
  ${CMAKE_SOURCE_DIR}/vulkan/vk_recipes.cpp
  ${CMAKE_SOURCE_DIR}/vulkan/vk_recipe_file.cpp
  ${CMAKE_SOURCE_DIR}/vulkan/vk_pipeline_cache_file.cpp
  ${CMAKE_SOURCE_DIR}/vulkan/vk_pipeline.cpp ${CMAKE_SOURCE_DIR}/vulkan/vk_raw.cpp
  ${CMAKE_SOURCE_DIR}/vulkan/vk_fn.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_thread.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_fault.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_vmem.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_proc.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_time.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_log.cpp)
target_include_directories(vulkan_test_vk_recipes_tsan PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(vulkan_test_vk_recipes_tsan PRIVATE -fsanitize=thread -O1 -g -fno-omit-frame-pointer)
target_link_options(vulkan_test_vk_recipes_tsan PRIVATE -fsanitize=thread)
target_link_libraries(vulkan_test_vk_recipes_tsan PRIVATE GTest::gtest_main Threads::Threads Vulkan::Vulkan)
add_test(NAME vulkan_test_vk_recipes_tsan COMMAND vulkan_test_vk_recipes_tsan)
set_tests_properties(vulkan_test_vk_recipes_tsan PROPERTIES TIMEOUT 300
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 exitcode=66 handle_segv=0 allow_user_segv_handler=1")

# The GPU's raw road draws the CPU transform's fixed-function cases and the
# push-buffer scene that OSMesa renders too (support/xf_cases_gl.h).
find_library(OSMESA_LIBRARY OSMesa REQUIRED)
target_link_libraries(vulkan_test_vk_raw_cases PRIVATE ${OSMESA_LIBRARY})

# ---- Target textures and the texture cache under AddressSanitizer ------------------------------------
# test_vk_target_texture.cpp and test_vk_texture_cache.cpp once more, in one
# program, with the renderer's target, batch, texture, cache, conversion and
# write-watch modules and the Vulkan test fixture compiled with the sanitizer
# (the rest of the runtime is linked as it is). Use of a freed view, lease,
# snapshot or live link when the reader or the source target goes first,
# an orphan freed twice, or a record of ours left unfreed fails the test
# (detect_leaks on). The sanitizer's options and the suppressions of the
# driver's own leaks (lavapipe, its LLVM and the validation layer:
# only stacks through one of those libraries) are built into the program
# (asan_vulkan_driver.cpp), which also keeps the driver mapped so its frames
# can be named at the end.
#   ninja -C build vulkan_test_vk_texture_life_asan && ctest --test-dir build -R asan.Vk
if(NOT MARLUNE_SANITIZE)
  set(texture_life_target vulkan_test_vk_texture_life_asan)
  set(texture_life_modules vk_target vk_target_batch vk_target_color vk_target_depth vk_target_draw
    vk_target_pass vk_target_texture vk_batch vk_render vk_texture vk_texture_cache vk_texture_decode
    vk_texture_faces vk_compute vk_color_pack vk_image_read guest_write_watch)
  set(texture_life_sources
    ${CMAKE_CURRENT_LIST_DIR}/test_vk_target_texture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_vk_texture_cache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/asan_vulkan_driver.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/vk_fixture.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/vk_scratch.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/watch_world.cpp)
  foreach(m ${texture_life_modules})
    list(APPEND texture_life_sources ${CMAKE_SOURCE_DIR}/vulkan/${m}.cpp)
  endforeach()
  add_executable(${texture_life_target} ${texture_life_sources}
    $<TARGET_OBJECTS:standin_title> $<TARGET_OBJECTS:marlune_plugs_at_load>)
  target_compile_options(${texture_life_target} PRIVATE -fsanitize=address -fno-omit-frame-pointer -O1 -g)
  target_link_options(${texture_life_target} PRIVATE -fsanitize=address)
  target_link_libraries(${texture_life_target} PRIVATE marlune_test_support marlune_runtime GTest::gtest_main)
  gtest_discover_tests(${texture_life_target} TEST_PREFIX "asan." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300
    ENVIRONMENT "LOCALAPPDATA=${CMAKE_BINARY_DIR}/test-appdata")
endif()
