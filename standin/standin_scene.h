// The stand-in's 3D scene: what each display frame draws through the GPU
// front end between its clears and its flip. It has its own part of the
// picture (SCENE_X..SCENE_X + SCENE_W - 1, SCENE_Y..SCENE_Y + SCENE_H - 1,
// over the colour bars) and sets every render state it uses; it leaves
// depth test, lighting, textures and vertex programs off behind it.
#pragma once
#include <cstdint>

enum : uint32_t {
    SCENE_X = 320,
    SCENE_Y = 16,
    SCENE_W = 304,
    SCENE_H = 288,
    SCENE_MAX_BYTES = 0x4000,  // the most one frame's scene commands take
};

// Prepares what the scene keeps in guest memory (textures, depth buffer,
// vertex data) once, before the first frame; answers 0, or 1 when it could
// not (the scenario counts a failed check). A guest routine's helper: it
// runs on the scenario's thread and may call kernel imports.
uint32_t standin_scene_setup(uint32_t return_address);
// Writes frame n's scene commands at guest address va (at most
// SCENE_MAX_BYTES) and answers the bytes written.
uint32_t standin_scene_push(uint32_t n, uint32_t va);
