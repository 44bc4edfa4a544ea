/*
 * Hands over the scope's boot function, then lets both views fill one static table before the
 * Vulkan back end receives it.
 */
#include "views/views_plug.h"

#include "input/marlune.h"
#include "views/scope_game.h"
#include "views/vr_wide.h"
#include "views/vr_imm_seam.h"
#include "vulkan/vk_views.h"

namespace {

ml_vk_views s_table;

} // namespace

void views_plug(void)
{
    marlune_scope_boot_set(ml_scope_boot);
    // the wide 16:9 view
    ml_vk_wide_table(&s_table);
    // the stereo view
    ml_vk_immersive_seam(&s_table);
    ml_vk_views_set(&s_table);
}
