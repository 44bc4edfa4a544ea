// The stand-in's "range" scenario, in the form of translated code (see
// standin_range.h). Buffers live in the scenario's stack frame.
#include "standin/standin_range.h"

#include <atomic>
#include <cstring>
#include <cstdio>
#include <initializer_list>

#include "standin/standin_board.h"
#include "standin/standin_display.h"
#include "standin/standin_gpu.h"
#include "standin/standin_guest.h"
#include "standin/standin_pb.h"
#include "standin/standin_sound.h"

namespace {

enum : uint32_t {
    K_MmAllocateContiguousMemory = 0x00021038u,
    FRAME_100NS = 160000,        // 16 ms between frames
    RANGE_PB_FRAME_BYTES = 0x800,  // the most one frame's stretch takes
    RANGE_VERTS_BYTES = 0x1000,    // the targets' vertices: 8 a target {x, y, z, D3DCOLOR}
    RANGE_VERTEX = 16,
    RANGE_PROGRAM_SLOT = 0,
    PRIM_STRIP = 6,
    NODE = 0x01,

    // The frame (offsets from its base, ebp - FRAME_BYTES).
    FRAME_BYTES = STANDIN_BOARD_FRAME_BYTES,
    TEXT_OFFSET = STANDIN_BOARD_TEXT,
    SEND_OFFSET = STANDIN_BOARD_SEND,
    RECV_OFFSET = STANDIN_BOARD_RECV,
    LEN_OFFSET = STANDIN_BOARD_LEN,

    TRIGGER = STANDIN_SWITCH_TRIGGER,
    RELOAD = STANDIN_SWITCH_RELOAD,
};

uint32_t s_frame;
uint32_t s_verts;  // the targets' vertices in contiguous memory (0: drawn by clears)
// What the player did so far (read by the report of a window closed while the range runs).
std::atomic<uint32_t> s_shots, s_hits, s_reloads, s_rounds;

void summary(char *line, size_t cap, const char *tail)
{
    snprintf(line, cap, "standin: range: %u shots, %u hits, %u reloads, %u rounds%s\n", s_shots.load(), s_hits.load(),
             s_reloads.load(), s_rounds.load(), tail);
}

// The window was closed while the range ran: a normal end.
void report_closed(void)
{
    char line[160];
    summary(line, sizeof line, "; the window was closed");
    standin_closed_report(line, "range");
}

uint32_t at(uint32_t offset) { return s_frame + offset; }

void say(const char *text, uint32_t return_address) { standin_say(text, at(TEXT_OFFSET), return_address); }

void check(int ok, const char *what) { standin_check(ok, what, at(TEXT_OFFSET), 0x0001B0F0); }

// Sends one request frame to the board and takes the replies; the count of replies.
uint32_t request(uint8_t node, std::initializer_list<uint8_t> data, uint32_t return_address)
{
    return standin_jvs_request(at(SEND_OFFSET), at(RECV_OFFSET), at(LEN_OFFSET), node, data, return_address);
}

// A byte of the first reply's report (0 = its status byte).
uint32_t report(uint32_t i) { return sg_rd8(at(RECV_OFFSET) + 2 + 4 + 4 + i); }

// The target that covers pixel (x, y) among those still up, or -1.
int target_at(uint32_t up, uint32_t x, uint32_t y)
{
    for (uint32_t t = 0; t < RANGE_TARGETS; t++) {
        const uint32_t h = RANGE_TARGET_SIZE / 2;
        if ((up >> t & 1) && x + h >= k_range_target_x[t] && x < k_range_target_x[t] + h &&
            y + h >= k_range_target_y[t] && y < k_range_target_y[t] + h)
            return (int)t;
    }
    return -1;
}

// The targets' vertices, written once: per target its square (vertices
// 8t..8t+3) and its centre (8t+4..8t+7) as strips of pixel corners with the
// colour of each; the draws cover exactly the pixels the clears would.
void put_target_vertices(void)
{
    for (uint32_t t = 0; t < RANGE_TARGETS; t++)
        for (uint32_t k = 0; k < 8; k++) {
            const float h = k < 4 ? (float)(RANGE_TARGET_SIZE / 2) : 8.0f;
            const float x = (float)k_range_target_x[t] + (k & 1 ? h : -h);
            const float y = (float)k_range_target_y[t] + (k & 2 ? h : -h);
            const float xyz[3] = {x, y, 0.0f};
            const uint32_t va = s_verts + RANGE_VERTEX * (8 * t + k);
            for (uint32_t c = 0; c < 3; c++) {
                uint32_t w;
                memcpy(&w, &xyz[c], 4);
                sg_wr32(va + 4 * c, w);
            }
            sg_wr32(va + 12, 0xFF000000u | (k < 4 ? RANGE_TARGET : RANGE_CENTRE));
        }
}

// The centres' program: the position (already in pixels) and the colour as they come.
constexpr standin_vsh_src V = {SEL_V, 0, XYZW};
const standin_vsh_op k_centre_program[] = {
    {1, 0, 0, 0, V, V, V, 0, 0, 0, 0xF, 0, 0},  // mov oPos, v0
    {1, 0, 0, 3, V, V, V, 0, 0, 0, 0xF, 3, 0},  // mov oD0, v3
};

// The targets still up: their squares through the fixed-function transform
// (an identity composite: positions are pixels), then their centres through
// the program. Leaves the fixed function behind.
void draw_targets(uint32_t fb, uint32_t up)
{
    standin_gpu_surface(fb);  // the clip back on the whole picture
    standin_pb_plain_state();
    standin_pb_combiners(k_standin_rc_vertex_colour);
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    standin_pb_matrix(0x680, identity);
    const standin_pb_attr slots[] = {{0, s_verts, 2 | 3 << 4 | RANGE_VERTEX << 8},
                                     {3, s_verts + 12, 0 | 4 << 4 | RANGE_VERTEX << 8}};
    standin_pb_arrays(slots, 2);
    for (uint32_t t = 0; t < RANGE_TARGETS; t++)
        if (up >> t & 1)
            standin_pb_draw_arrays(PRIM_STRIP, 8 * t, 4);
    standin_pb_program(RANGE_PROGRAM_SLOT, k_centre_program, 2);
    standin_pb_set(0x1E94, 2);  // the program
    for (uint32_t t = 0; t < RANGE_TARGETS; t++)
        if (up >> t & 1)
            standin_pb_draw_arrays(PRIM_STRIP, 8 * t + 4, 4);
    standin_pb_set(0x1E94, 0);
    standin_pb_arrays(nullptr, 0);
}

// Frame n through the push buffer: the ground, the targets still up, the
// ammunition marks and the crosshair as clears, the flip and fence n; then the
// wait for the frame before (one frame in flight, so that a slow GPU does not
// hold up the reading of the gun). Calls return to return_address and the word after.
void draw(uint32_t n, uint32_t fb, uint32_t up, int cx, int cy, uint32_t ammo, uint32_t return_address)
{
    if (!sg_rd32(DISPLAY_PB_VA))
        return;
    standin_gpu_begin(RANGE_PB_FRAME_BYTES, return_address);
    standin_gpu_surface(fb);
    standin_gpu_fill(0, 0, DISPLAY_W, DISPLAY_H, RANGE_GROUND);
    if (s_verts) {
        draw_targets(fb, up);
    } else {
        for (uint32_t t = 0; t < RANGE_TARGETS; t++) {
            if (!(up >> t & 1))
                continue;
            const int x = (int)k_range_target_x[t], y = (int)k_range_target_y[t];
            standin_gpu_fill(x - 32, y - 32, RANGE_TARGET_SIZE, RANGE_TARGET_SIZE, RANGE_TARGET);
            standin_gpu_fill(x - 8, y - 8, 16, 16, RANGE_CENTRE);
        }
    }
    for (uint32_t i = 0; i < ammo; i++)
        standin_gpu_fill(16 + 12 * (int)i, 456, 8, 16, RANGE_CROSSHAIR);
    if (cx >= 0) {
        standin_gpu_fill(cx - 12, cy, 9, 1, RANGE_CROSSHAIR);
        standin_gpu_fill(cx + 4, cy, 9, 1, RANGE_CROSSHAIR);
        standin_gpu_fill(cx, cy - 12, 1, 9, RANGE_CROSSHAIR);
        standin_gpu_fill(cx, cy + 4, 1, 9, RANGE_CROSSHAIR);
    }
    // The clip back on the whole picture: what reads the surface at the flip
    // (a frame dump) takes it with its clip, which the clears left on the last one.
    standin_gpu_surface(fb);
    standin_gpu_end(n);
    if (n > 0)
        standin_gpu_wait(n - 1, return_address + 4);
}

} // namespace

// "range": the target range.
void sub_0001B000(void)
{
    sg_enter();
    g_regs.esp -= FRAME_BYTES;
    s_frame = g_regs.esp;
    sg_wr32(STANDIN_FAILURES_VA, 0);
    char line[128];

    sg_push(DISPLAY_PITCH * DISPLAY_H);
    const uint32_t fb = sg_kcall(K_MmAllocateContiguousMemory, 0x0001B010);
    check(fb != 0, "MmAllocateContiguousMemory of the framebuffer");
    if (fb == 0) {
        g_regs.eax = sg_rd32(STANDIN_FAILURES_VA);
        sg_leave();
        sg_ret();
        return;
    }
    check(standin_gpu_setup(0x0001B014) != 0, "MmAllocateContiguousMemory of the push buffer");
    sg_push(RANGE_VERTS_BYTES);
    s_verts = sg_kcall(K_MmAllocateContiguousMemory, 0x0001B016);
    check(s_verts != 0, "MmAllocateContiguousMemory of the targets' vertices");
    if (s_verts)
        put_target_vertices();
    uint32_t up = (1u << RANGE_TARGETS) - 1, ammo = RANGE_SHOTS;
    s_shots = s_hits = s_reloads = s_rounds = 0;
    standin_report_on_close(report_closed);
    draw(0, fb, up, -1, -1, ammo, 0x0001B018);
    standin_display_show(fb, 0x0001B020);
    sg_call(sub_0001E000, 0x0001B028);  // the sound and its music

    // The board: reset, then our node address.
    request(0xFF, {0xF0, 0xD9}, 0x0001B030);
    check(request(0xFF, {0xF1, NODE}, 0x0001B040) == 1, "the board takes its address");

    const uint32_t frames = sg_rd32(DISPLAY_FRAMES_VA);
    say(frames ? "standin: range runs its frames\n" : "standin: range runs until the window closes\n", 0x0001B050);
    uint32_t was = 0, drawn = 0;
    for (uint32_t n = 1; frames == 0 || n < frames; n++) {
        // Switches of player 1 and the gun's screen position.
        if (request(NODE, {0x20, 0x01, 0x02, 0x25, 0x01}, 0x0001B060) != 1 || report(0) != 0x01 || report(4) != 0x01) {
            check(0, "switch and screen-position reply");
            break;
        }
        const uint32_t sw = report(2) << 8 | report(3);
        const uint32_t gx = report(5) << 8 | report(6), gy = report(7) << 8 | report(8);
        const int on_screen = !(gx == 0xFFFF && gy == 0xFFFF);
        const uint32_t x = gx * DISPLAY_W / 65536, y = gy * DISPLAY_H / 65536;
        if ((sw & RELOAD) && !(was & RELOAD)) {
            ammo = RANGE_SHOTS;
            s_reloads++;
        }
        if ((sw & TRIGGER) && !(was & TRIGGER) && !(sw & RELOAD) && ammo > 0) {
            ammo--;
            s_shots++;
            sg_call(sub_0001E100, 0x0001B068);  // the shot's sound
            const int t = on_screen ? target_at(up, x, y) : -1;
            if (t >= 0) {
                up &= ~(1u << t);
                s_hits++;
                snprintf(line, sizeof line, "standin: range: target %d hit at %u,%u\n", t, x, y);
                say(line, 0x0001B070);
            }
            if (up == 0) {
                up = (1u << RANGE_TARGETS) - 1;
                s_rounds++;
            }
        }
        was = sw;
        draw(n, fb, up, on_screen && !(sw & RELOAD) ? (int)x : -1, (int)y, ammo, 0x0001B074);
        drawn = n;
        standin_delay(-(int64_t)FRAME_100NS, 0x0001B080);
    }
    if (sg_rd32(DISPLAY_PB_VA))
        standin_gpu_wait(drawn, 0x0001B088);  // the last frame is shown whole
    standin_ended(report_closed);
    summary(line, sizeof line, "");
    say(line, 0x0001B090);
    if (sg_rd32(STANDIN_FAILURES_VA) == 0)
        say("standin: range ok\n", 0x0001B0F8);
    g_regs.eax = sg_rd32(STANDIN_FAILURES_VA);
    g_regs.esp = s_frame + FRAME_BYTES;
    sg_leave();
    sg_ret();
}
