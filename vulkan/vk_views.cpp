/*
 * Hands one table pointer from the registering thread to its readers.
 */
#include "vulkan/vk_views.h"

#include <atomic>

namespace {

std::atomic<const ml_vk_views *> s_views{nullptr};

} // namespace

// Only the pointer is kept, so the table must outlive its use; release/acquire makes its earlier
// writes visible.
void ml_vk_views_set(const ml_vk_views *table) { s_views.store(table, std::memory_order_release); }

const ml_vk_views *ml_vk_views_get(void) { return s_views.load(std::memory_order_acquire); }
