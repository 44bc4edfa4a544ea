/*
 * Runs the five subsystem hooks one after another, host first and views last.
 */
#include "startup/plugs.h"

#include "host/host_plug.h"
#include "input/input_plug.h"
#include "kernel/kernel_plug.h"
#include "nv2a/nv2a_plug.h"
#include "views/views_plug.h"

void marlune_plug_subsystems(void)
{
    host_plug();
    kernel_plug();
    nv2a_plug();
    input_plug();
    views_plug();
}
