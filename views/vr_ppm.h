// The stereo view's picture dumps: a render target's colour as a binary PPM
// file (red, green, blue per pixel, rows top to bottom), and the periodic set
// of scene dumps with its settings (MARLUNE_VULKAN_IMMERSIVE_DUMP folder,
// _DUMP_EVERY interval in flips, default 300, _DUMP_FROM first frame, read at
// the first call). A dump that cannot allocate, read back, name or write its
// file is skipped without a message. Runs on the back end's thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "views/vr_imm_state.h"

struct ml_vk_target;

enum { ML_VK_DUMP_PATH_MAX = 512 };

// Writes width x height pixels of 4 bytes (layout 0 RGBA, 1 BGRA) as a
// binary PPM file: 0; -3 for bad arguments or a layout it cannot write;
// -1 when the file cannot be written.
int ml_vk_ppm_write(const char *path, const uint8_t *pixels, uint32_t width, uint32_t height, uint32_t layout);

// Reads the target's colour back and writes it to path, printing
// "[immersive] dumped <path>"; 0 on success, else the failure (nothing printed).
int ml_vk_immersive_dump_ppm_target(ml_vk_target *target, const char *path);

// The name of one dump, "<folder>/scene-<frame, 5 digits>-<what>.ppm": 1, or
// 0 when it does not fit in 512 bytes (the dump is skipped, never written
// under a cut name).
int ml_vk_immersive_dump_path(char out[ML_VK_DUMP_PATH_MAX], const char *folder, uint64_t frame, const char *what);

// The dump settings and count; zero-filled: unread.
struct ml_vk_imm_dumps {
    uint32_t read;
    uint32_t every;
    uint64_t from;
    uint64_t count;
    char folder[ML_VK_DUMP_PATH_MAX];
};
// 1 when a dump set is due at this flip (a folder is set, the scene has an
// eye target, the target lookup exists, the frame is not before the first
// dump frame, and this is every Nth such call); reads the settings first.
int ml_vk_immersive_dump_due(ml_vk_imm_dumps *dumps, uint64_t frame, int scene_has_eyes, int has_lookup);

// The set of one due flip: the scene's eye target ("eyes"), the back end's
// target of the scene surface ("flat", when given), the HUD ("hud", when
// given: it exists and was cleared this frame) and the shown surface's eye
// target ("shown", when given). Answers the number of files written.
int ml_vk_immersive_dump_set(const char *folder, uint64_t frame, ml_vk_target *eyes, ml_vk_target *flat,
                             ml_vk_target *hud, ml_vk_target *shown);

// The flip's dump set, with this frame's scene and shown surface (indices
// into the tracked surfaces, -1 none) and the HUD target when it was cleared
// this frame (else null): when due (the scene has an eye target and the
// configuration a target lookup), the scene's eye target, the back end's
// target of the scene surface, the HUD and the shown surface's eye target.
// Answers the number of files written.
int ml_vk_immersive_dump_scene(ml_vk_imm_dumps *dumps, const ml_vk_imm_state *state, int32_t scene, int32_t shown,
                               ml_vk_target *hud);
