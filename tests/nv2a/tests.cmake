# The texture tests compare with libsquish and libyuv; the rasteriser tests
# with OSMesa (test-only packages, see scripts/deps.sh).
find_library(SQUISH_LIBRARY squish REQUIRED)
find_library(YUV_LIBRARY yuv REQUIRED)
target_link_libraries(nv2a_test_texture PRIVATE ${SQUISH_LIBRARY} ${YUV_LIBRARY})
find_library(OSMESA_LIBRARY OSMesa REQUIRED)
target_link_libraries(nv2a_test_raster PRIVATE ${OSMESA_LIBRARY})
