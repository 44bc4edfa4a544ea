# The missing-image test runs other test programs of the build.
add_dependencies(standin_test_standin_image kernel_test_irq_objects kernel_test_hal kernel_test_kernel_binding
  kernel_test_sync_trace kernel_test_sync_threads kernel_test_kernel_data)

# The 3D scene against OSMesa, with the DXT1 texture decoded by libsquish
# (test-only packages, see scripts/deps.sh).
find_library(OSMESA_LIBRARY OSMesa REQUIRED)
find_library(SQUISH_LIBRARY squish REQUIRED)
target_link_libraries(standin_test_standin_scene PRIVATE ${OSMESA_LIBRARY} ${SQUISH_LIBRARY})
