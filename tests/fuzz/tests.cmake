# ---- Fuzz targets for the parsers of outside input ---------------------------------------------
# Each is a libFuzzer program built by clang with AddressSanitizer and
# UndefinedBehaviorSanitizer beside the main build, from the module under
# test, the floors below it and fuzz_world.cpp (small stand-ins for the few
# services above); ctest runs each for a short time from its seeds in seeds/.
#   ninja -C build input_fuzz_jvs && ctest --test-dir build -R input_fuzz_jvs
# A failing input lands in build/tests/fuzz/artifacts/<name>/; replay it with
#   build/tests/fuzz/<name> build/tests/fuzz/artifacts/<name>/crash-...
find_program(MARLUNE_CLANGXX NAMES clang++ clang++-14 REQUIRED)
set(MARLUNE_FUZZ_SECONDS 12 CACHE STRING "seconds each fuzz target runs under ctest")

set(fuzz_common_sources
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_world.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_log.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_time.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_vmem.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_proc.cpp
  ${CMAKE_SOURCE_DIR}/platform/plat_fs.cpp
  ${CMAKE_SOURCE_DIR}/guest/ml_env.cpp
  ${CMAKE_SOURCE_DIR}/guest/marlune_profile.cpp
  ${CMAKE_SOURCE_DIR}/title/game.cpp)
# Any header of the floors involved may change what a target compiles.
file(GLOB fuzz_headers CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/platform/*.h ${CMAKE_SOURCE_DIR}/guest/*.h ${CMAKE_SOURCE_DIR}/kernel/*.h
  ${CMAKE_SOURCE_DIR}/input/*.h ${CMAKE_SOURCE_DIR}/host/*.h ${CMAKE_SOURCE_DIR}/title/*.h ${CMAKE_SOURCE_DIR}/views/*.h
  ${CMAKE_CURRENT_LIST_DIR}/*.h)

# marlune_fuzzer(NAME HARNESS MODULE_SOURCES... [INCLUDES folders...] [LIBS libs...]
#                [FLAGS libFuzzer flags...] [DEPENDS further headers...])
function(marlune_fuzzer name harness)
  cmake_parse_arguments(F "" "" "INCLUDES;LIBS;FLAGS;DEPENDS" ${ARGN})
  list(TRANSFORM F_INCLUDES PREPEND -I)
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/fuzz/${name})
  set(sources ${CMAKE_CURRENT_LIST_DIR}/${harness} ${F_UNPARSED_ARGUMENTS} ${fuzz_common_sources})
  add_custom_command(OUTPUT ${bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/fuzz
    COMMAND ${MARLUNE_CLANGXX} -std=c++20 -g -O1 -fno-exceptions -fno-omit-frame-pointer
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
      -I${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/tests ${F_INCLUDES} ${sources} ${F_LIBS} -o ${bin}
    DEPENDS ${sources} ${fuzz_headers} ${F_DEPENDS}
    COMMENT "Building the fuzz target ${name} with clang"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${bin})
  add_test(NAME ${name}
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz_run.sh ${bin} ${MARLUNE_FUZZ_SECONDS}
      ${CMAKE_CURRENT_BINARY_DIR}/fuzz/artifacts/${name} ${CMAKE_CURRENT_LIST_DIR}/seeds/${name} ${F_FLAGS})
  set_tests_properties(${name} PROPERTIES TIMEOUT 120)
endfunction()

# The settings file, with the key bindings' names looked up as SDL does.
marlune_fuzzer(host_fuzz_settings fuzz_settings.cpp ${CMAKE_SOURCE_DIR}/host/display_settings.cpp
  INCLUDES ${SDL2_INCLUDE_DIRS} LIBS ${SDL2_LINK_LIBRARIES})
# AUTOKEYS and AUTOAIM.
marlune_fuzzer(input_fuzz_autokeys fuzz_autokeys.cpp ${CMAKE_SOURCE_DIR}/input/autokeys.cpp)
# The pad script and the live file.
marlune_fuzzer(input_fuzz_pad_script fuzz_pad_script.cpp ${CMAKE_SOURCE_DIR}/input/usb_gamepad.cpp)
# JVS request frames.
marlune_fuzzer(input_fuzz_jvs fuzz_jvs.cpp ${CMAKE_SOURCE_DIR}/input/jvs.cpp)
# The backup and EEPROM files and the reads of both stores.
marlune_fuzzer(input_fuzz_storage fuzz_storage.cpp ${CMAKE_SOURCE_DIR}/input/storage.cpp)
# The pipeline-cache file and the recipe file as the renderer reads them back
# (longer inputs: two recipe records and a cut tail fit).
file(GLOB vulkan_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/vulkan/*.h ${CMAKE_SOURCE_DIR}/nv2a/*.h)
marlune_fuzzer(vulkan_fuzz_pipeline_files fuzz_pipeline_files.cpp ${CMAKE_SOURCE_DIR}/vulkan/vk_pipeline_cache_file.cpp
  ${CMAKE_SOURCE_DIR}/vulkan/vk_recipe_file.cpp ${CMAKE_SOURCE_DIR}/vulkan/vk_pipeline.cpp ${CMAKE_SOURCE_DIR}/vulkan/vk_raw.cpp
  ${CMAKE_SOURCE_DIR}/vulkan/vk_fn.cpp LIBS -lvulkan FLAGS -max_len=8192 DEPENDS ${vulkan_headers})
# Raw draw preparation over draws of any shape (only 0 or -8 may come back).
marlune_fuzzer(vulkan_fuzz_raw_prepare fuzz_raw_prepare.cpp ${CMAKE_SOURCE_DIR}/vulkan/vk_fixed.cpp
  ${CMAKE_SOURCE_DIR}/vulkan/vk_raw.cpp)
