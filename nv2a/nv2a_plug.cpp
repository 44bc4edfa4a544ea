/*
 * Passes front-end functions down as callbacks to the memory layout, device trap, vertical-blank
 * and display code, and one to the draw assembly, so the lower layers need not name the front end.
 */
#include "nv2a/nv2a_plug.h"

#include "audio/apu_mmio_hook.h"
#include "guest/xbox_memory_layout.h"
#include "kernel/kernel_hal.h"
#include "kernel/kernel_timer.h"
#include "nv2a/nv2a_draw.h"
#include "nv2a/nv2a_pb_exec.h"
#include "nv2a/nv2a_raw.h"
#include "nv2a/xbox_devices.h"

void nv2a_plug(void)
{
    xbox_LayoutSetDevices(xbox_ApertureDevicesStart, xbox_ApertureDevicesStop);
    xbox_MmioSetApuWindowRelease(xbox_ApuWindowRelease);
    xbox_VblankSetFlipPacing(nv2a_pb_exec_flip_pacing);
    xbox_AvSetDisplayRecord(xbox_SetDisplayFramebuffer, xbox_GetDisplayFramebuffer);
    draw_set_transform_road(raster_batch_program);
}
