# The missing-image test runs other test programs of the build.
add_dependencies(standin_test_standin_image kernel_test_irq_objects kernel_test_hal kernel_test_kernel_binding
  kernel_test_sync_trace kernel_test_sync_threads kernel_test_kernel_data)

# The stand-in program with the CPU raw-draw back end (test_standin_rawcpu.cpp
# compares its frames with marlune-standin's).
add_executable(marlune-standin-rawcpu $<TARGET_OBJECTS:marlune_main> $<TARGET_OBJECTS:standin_title>
  ${CMAKE_CURRENT_LIST_DIR}/standin_rawcpu.cpp ${CMAKE_SOURCE_DIR}/tests/support/raw_cpu_backend.cpp)
target_include_directories(marlune-standin-rawcpu PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(marlune-standin-rawcpu PRIVATE marlune_runtime)
set_target_properties(marlune-standin-rawcpu PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(standin_test_standin_rawcpu marlune-standin marlune-standin-rawcpu)

# The 3D scene against OSMesa, with the DXT1 texture decoded by libsquish
# (test-only packages, see scripts/deps.sh).
find_library(OSMESA_LIBRARY OSMesa REQUIRED)
find_library(SQUISH_LIBRARY squish REQUIRED)
target_link_libraries(standin_test_standin_scene PRIVATE ${OSMESA_LIBRARY} ${SQUISH_LIBRARY})

# The frame comparison of two roads runs both stand-in programs.
add_dependencies(standin_test_standin_frames marlune-standin marlune-standin-rawcpu)
