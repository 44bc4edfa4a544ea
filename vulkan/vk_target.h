// Offscreen render targets and their pipeline recipes.
#pragma once
#include <cstdint>

typedef void (*ml_vk_progress_fn)(uint32_t done, uint64_t total);

// Progress of the pipeline precompilation; null by default.
extern ml_vk_progress_fn ml_vk_target_recipes_progress;
