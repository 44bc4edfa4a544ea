// The override rows of "The Gravemoor III" and the replacements they name.
//
// The board services hand over to the input subsystem. The Direct3D wait and
// the title hooks come from the Direct3D and views subsystems; until one of
// them is linked its replacement answers as the hardware-less board would:
// it pops the return address and the service's argument bytes and answers
// success. The translated bodies that some replacements still run
// (`_gen`) and the middleware routines that the scope entries call exist only
// in the title's own build; elsewhere they are null and skipped.
#include "title/brakk_overrides.h"
#include "title/brakk_entries.h"

#include <cstdio>
#include <cstring>

#include "guest/relaunch.h"
#include "guest/cri_lock.h"
#include "input/baseboard.h"
#include "input/jvs.h"
#include "input/storage.h"

// The title's translated code, present in its own build only.
void sub_000BDE20_gen(void) __attribute__((weak));
void sub_000BE7B0_gen(void) __attribute__((weak));
void sub_00079E80_gen(void) __attribute__((weak));
void sub_00048F50_gen(void) __attribute__((weak));
void sub_00044C30_gen(void) __attribute__((weak));
void sub_000C7230(void) __attribute__((weak));
void sub_000C7250(void) __attribute__((weak));

namespace {

// Whether each stand-in has said once that it answered in place of its service.
struct stand_in {
    const char *name;
    uint32_t arg_bytes;   // stdcall argument bytes the guest routine pops
    uint32_t result;      // guest eax
    int reported;
};

stand_in s_block_on_time = {"marlune_d3d_block_on_time", 8, 0, 0};

// Runs the service when it is linked, else the translated body when there is
// one, else answers as the stand-in.
void serve(recomp_func service, recomp_func body, stand_in *s)
{
    if (service) {
        service();
        return;
    }
    if (body) {
        body();
        return;
    }
    if (!__atomic_exchange_n(&s->reported, 1, __ATOMIC_RELAXED))
        fprintf(stderr, "[STUB] %s is not built yet: popped %u argument bytes, eax = %u\n", s->name, s->arg_bytes,
                s->result);
    g_regs.eax = s->result;
    g_regs.esp += 4 + s->arg_bytes;
}

} // namespace

// ---- Board services ------------------------------------------------------------------------------

void sub_0016B2F0(void) { marlune_backup_read(); }
void sub_0016B440(void) { marlune_backup_write(); }
void sub_0016AF70(void) { marlune_eeprom_read(); }
void sub_0016B130(void) { marlune_eeprom_write(); }
void sub_0016BB40(void) { marlune_rtc_read(); }
void sub_0016B670(void) { marlune_jvs_send(); }
void sub_0016B590(void) { marlune_jvs_receive(); }
void sub_00121FF0(void) { marlune_jvs_link_up(); }
void sub_0016A680(void) { marlune_jamma_firmware_load(); }
void sub_0011CD10(void) { marlune_dip_switches(); }

// ---- Launch and Direct3D ---------------------------------------------------------------------------

void sub_000B88D1(void) { zel_relaunch(); }
void sub_0013BC20(void) { serve(marlune_d3d_block_on_time, nullptr, &s_block_on_time); }

// ---- CRI middleware --------------------------------------------------------------------------------

void sub_000BE6D0(void) { ml_cri_guest_lock(BRAKK_CRI_GATE_PRIORITY_VA, BRAKK_CRI_TAKE_PRIORITY_VA); }
void sub_000BE710(void) { ml_cri_guest_unlock(); }

void sub_000BFB00(void)
{
    ml_cri_guest_counter_lock(BRAKK_CRI_COUNTER_VA, BRAKK_CRI_GATE_PRIORITY_VA, BRAKK_CRI_TAKE_PRIORITY_VA);
}

void sub_000BFB20(void) { ml_cri_guest_counter_unlock(BRAKK_CRI_COUNTER_VA); }

void sub_000C8260(void)
{
    ml_cri_guest_counter_lock(BRAKK_CRI_COUNTER2_VA, BRAKK_CRI_GATE_PRIORITY_VA, BRAKK_CRI_TAKE_PRIORITY_VA);
}

void sub_000C8280(void) { ml_cri_guest_counter_unlock(BRAKK_CRI_COUNTER2_VA); }

void sub_000D3D20(void) { ml_cri_guest_scope(0, BRAKK_CRI_SCOPE_WORD_VA, sub_000C7230, 0x000C7230, 0x000D3D2E); }
void sub_000D3D30(void) { ml_cri_guest_scope(1, BRAKK_CRI_SCOPE_WORD_VA, sub_000C7250, 0x000C7250, 0x000D3D3E); }
void sub_000BDE20(void) { ml_cri_guest_server(BRAKK_CRI_SERVER_VA, sub_000BDE20_gen, 0x000BDE20); }
void sub_000BFB30(void) { ml_cri_guest_error(); }
void sub_000BE7B0(void) { ml_cri_guest_wait_started(BRAKK_CRI_STARTED_VA, sub_000BE7B0_gen, 0x000BE7B0); }

// ---- Title hooks -------------------------------------------------------------------------------------

void sub_00079E80(void) { brakk_gun_aim(sub_00079E80_gen); }
void sub_00048F50(void) { brakk_cull_sphere(sub_00048F50_gen); }
void sub_0007AF10(void) { brakk_request_thread(); }
void sub_00044C30(void) { brakk_bot_targets(sub_00044C30_gen); }

// ---- The rows ----------------------------------------------------------------------------------------

const recomp_override_row k_brakk_overrides[] = {BRAKK_OVERRIDE_ROWS};
const uint32_t k_brakk_override_count = sizeof k_brakk_overrides / sizeof k_brakk_overrides[0];
