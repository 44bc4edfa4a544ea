#include "vulkan/vk_target.h"

ml_vk_progress_fn ml_vk_target_recipes_progress;
