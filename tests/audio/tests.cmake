# ---- Voice indices out of range under AddressSanitizer -------------------------------------------
# test_apu_voice_bounds.cpp again, with the audio processor's sources compiled
# with the sanitizer (the rest of the runtime is linked as it is): a voice or
# HRTF index from the title that reaches past a host array fails the test.
#   ninja -C build audio_test_apu_voice_bounds_asan && ctest --test-dir build -R audio_test_apu_voice_bounds_asan
set(voice_asan_target audio_test_apu_voice_bounds_asan)
add_executable(${voice_asan_target}
  ${CMAKE_CURRENT_LIST_DIR}/test_apu_voice_bounds.cpp
  ${CMAKE_SOURCE_DIR}/audio/apu_core.cpp
  ${CMAKE_SOURCE_DIR}/audio/apu_voice.cpp
  ${CMAKE_SOURCE_DIR}/audio/apu_filter.cpp
  ${CMAKE_SOURCE_DIR}/audio/apu_dsp.cpp
  $<TARGET_OBJECTS:standin_title> $<TARGET_OBJECTS:marlune_plugs_at_load>)
target_compile_options(${voice_asan_target} PRIVATE -fsanitize=address -fno-omit-frame-pointer)
target_link_options(${voice_asan_target} PRIVATE -fsanitize=address)
target_link_libraries(${voice_asan_target} PRIVATE marlune_test_support marlune_runtime GTest::gtest_main)
add_test(NAME ${voice_asan_target} COMMAND ${voice_asan_target})
set_tests_properties(${voice_asan_target} PROPERTIES TIMEOUT 300
  ENVIRONMENT "ASAN_OPTIONS=halt_on_error=1 detect_leaks=0 exitcode=66;LOCALAPPDATA=${CMAKE_BINARY_DIR}/test-appdata;MARLUNE_LOG_CONSOLE=1")

# ---- The register-access decoder -----------------------------------------------------------------
# The decoder's test checks each instruction's length against an independent
# disassembler (Debian's libzydis-dev) when it is installed; without it that
# check is skipped with a message.
find_library(MARLUNE_ZYDIS_LIB Zydis)
find_path(MARLUNE_ZYDIS_INCLUDE Zydis/Zydis.h)
if(TARGET audio_test_decode AND MARLUNE_ZYDIS_LIB AND MARLUNE_ZYDIS_INCLUDE)
  target_compile_definitions(audio_test_decode PRIVATE MARLUNE_HAVE_ZYDIS=1)
  target_include_directories(audio_test_decode PRIVATE ${MARLUNE_ZYDIS_INCLUDE})
  target_link_libraries(audio_test_decode PRIVATE ${MARLUNE_ZYDIS_LIB})
endif()
