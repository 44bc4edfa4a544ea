# ---- SquashFS reader ----------------------------------------------------------------------------
# The layout tests run the sqfs_extract tool.
add_dependencies(host_test_squashfs_import sqfs_extract)

# The reader under libFuzzer, built by clang (with AddressSanitizer and
# UndefinedBehaviorSanitizer) beside the main build, over the in-memory
# callbacks; ctest runs it for a bounded time from seed images made then.
#   ninja -C build host_fuzz_squashfs && ctest --test-dir build -R host_fuzz_squashfs
find_program(MARLUNE_CLANGXX NAMES clang++ clang++-14 REQUIRED)
set(sqfs_fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/fuzz/host_fuzz_squashfs)
set(sqfs_fuzz_sources
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_squashfs.cpp
  ${CMAKE_SOURCE_DIR}/host/squashfs_import.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/sqfs_memory.cpp)
add_custom_command(OUTPUT ${sqfs_fuzz_bin}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/fuzz
  COMMAND ${MARLUNE_CLANGXX} -std=c++20 -g -O1 -fno-exceptions -fno-omit-frame-pointer
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
    -I${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/tests ${sqfs_fuzz_sources} ${ZSTD_LINK_LIBRARIES} -o ${sqfs_fuzz_bin}
  DEPENDS ${sqfs_fuzz_sources} ${CMAKE_SOURCE_DIR}/host/squashfs_import.h ${CMAKE_SOURCE_DIR}/tests/support/sqfs_memory.h
  COMMENT "Building the SquashFS reader's fuzzer with clang"
  VERBATIM)
add_custom_target(host_fuzz_squashfs ALL DEPENDS ${sqfs_fuzz_bin})
add_test(NAME host_fuzz_squashfs
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz_squashfs.sh ${sqfs_fuzz_bin} 20 ${CMAKE_CURRENT_BINARY_DIR}/fuzz/artifacts)
set_tests_properties(host_fuzz_squashfs PROPERTIES TIMEOUT 120)
