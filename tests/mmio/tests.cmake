# The decoder's test checks each instruction's length against an independent
# disassembler (Debian's libzydis-dev) when it is installed; without it that
# check is skipped with a message.
find_library(MARLUNE_ZYDIS_LIB Zydis)
find_path(MARLUNE_ZYDIS_INCLUDE Zydis/Zydis.h)
if(TARGET mmio_test_decode AND MARLUNE_ZYDIS_LIB AND MARLUNE_ZYDIS_INCLUDE)
  target_compile_definitions(mmio_test_decode PRIVATE MARLUNE_HAVE_ZYDIS=1)
  target_include_directories(mmio_test_decode PRIVATE ${MARLUNE_ZYDIS_INCLUDE})
  target_link_libraries(mmio_test_decode PRIVATE ${MARLUNE_ZYDIS_LIB})
endif()
