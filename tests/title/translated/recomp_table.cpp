// The function table and entry point of the fake title, as the translator
// emits them: one ascending row per guest function. Rows whose guest function
// has a hand-written replacement name the replacement, which carries the
// translated name.
#include "guest/recomp.h"

void sub_00044C30(void);
void sub_00048F50(void);
void sub_00079E80(void);
void sub_0007AF10(void);
void sub_000B88D1(void);
void sub_000B8BAC(void);
void sub_000B8C40(void);
void sub_000BDE20(void);
void sub_000BE6D0(void);
void sub_000BE710(void);
void sub_000BE7B0(void);
void sub_000BFB00(void);
void sub_000BFB20(void);
void sub_000BFB30(void);
void sub_000C8260(void);
void sub_000C8280(void);
void sub_000D3D20(void);
void sub_000D3D30(void);
void sub_0011CD10(void);
void sub_00121FF0(void);
void sub_0013BC20(void);
void sub_0016A680(void);
void sub_0016AF70(void);
void sub_0016B130(void);
void sub_0016B2F0(void);
void sub_0016B440(void);
void sub_0016B590(void);
void sub_0016B670(void);
void sub_0016BB40(void);

const recomp_func_entry g_recomp_table[] = {
    {0x00044C30, sub_00044C30},
    {0x00048F50, sub_00048F50},
    {0x00079E80, sub_00079E80},
    {0x0007AF10, sub_0007AF10},
    {0x000B88D1, sub_000B88D1},
    {0x000B8BAC, sub_000B8BAC},
    {0x000B8C40, sub_000B8C40},
    {0x000BDE20, sub_000BDE20},
    {0x000BE6D0, sub_000BE6D0},
    {0x000BE710, sub_000BE710},
    {0x000BE7B0, sub_000BE7B0},
    {0x000BFB00, sub_000BFB00},
    {0x000BFB20, sub_000BFB20},
    {0x000BFB30, sub_000BFB30},
    {0x000C8260, sub_000C8260},
    {0x000C8280, sub_000C8280},
    {0x000D3D20, sub_000D3D20},
    {0x000D3D30, sub_000D3D30},
    {0x0011CD10, sub_0011CD10},
    {0x00121FF0, sub_00121FF0},
    {0x0013BC20, sub_0013BC20},
    {0x0016A680, sub_0016A680},
    {0x0016AF70, sub_0016AF70},
    {0x0016B130, sub_0016B130},
    {0x0016B2F0, sub_0016B2F0},
    {0x0016B440, sub_0016B440},
    {0x0016B590, sub_0016B590},
    {0x0016B670, sub_0016B670},
    {0x0016BB40, sub_0016BB40},
};
const uint32_t g_recomp_table_count = sizeof g_recomp_table / sizeof g_recomp_table[0];

void xbe_entry_point(void)
{
    g_regs.esp -= 4;  // the entry routine's return address: nothing to return to
    memset(g_xbox_mem_offset + g_regs.esp, 0, 4);
    sub_000B8BAC();
}
