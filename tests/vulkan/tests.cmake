# ---- Vulkan tests -------------------------------------------------------------------------------------
# Every Vulkan test runs on lavapipe with the validation layer (tests/support/vk_fixture.h).
# The shader test reads the .spv files the build wrote and reflects them with
# spirv-cross's C library; spirv-val comes from spirv-tools.
pkg_check_modules(SPIRV_CROSS_C REQUIRED IMPORTED_TARGET spirv-cross-c-shared)
find_program(SPIRV_VAL spirv-val REQUIRED)
target_link_libraries(vulkan_test_vk_shaders PRIVATE PkgConfig::SPIRV_CROSS_C)
target_compile_definitions(vulkan_test_vk_shaders PRIVATE MARLUNE_SHADER_DIR="${MARLUNE_SHADER_DIR}"
  SPIRV_VAL="${SPIRV_VAL}")
