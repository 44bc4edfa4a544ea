#include "views/views_plug.h"

#include "input/marlune.h"
#include "views/scope_game.h"

void views_plug(void)
{
    marlune_scope_boot_set(ml_scope_boot);
}
