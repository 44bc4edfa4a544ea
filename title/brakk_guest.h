// The title's guest data that its hooks read and write: the fixed addresses,
// the layout of the target list and of the objects it points at, and writers
// that lay that data out in guest memory (the stand-in title's "targets"
// scenario and the hook tests use them, so the layout is written down once).
#pragma once
#include <cstdint>
#include <cstring>

#include "guest/recomp.h"

enum : uint32_t {
    BRAKK_TARGET_COUNT_VA = 0x0021C404u,  // u32: entries in the target list
    BRAKK_TARGET_LIST_VA = 0x0021E020u,   // the list; an entry's first u32 is the object's address
    BRAKK_TARGET_STRIDE = 20,
    BRAKK_MODE_VA = 0x0027A410u,
    BRAKK_STATE_VA = 0x00276708u,
    BRAKK_LIFE_VA = 0x00276714u,
    BRAKK_SHELLS_VA = 0x00276760u,
    BRAKK_SHOTS_VA = 0x00276770u,
    BRAKK_HITS_VA = 0x00276774u,
    BRAKK_SHOT_RAY_VA = 0x0027718Cu,
    BRAKK_FOCAL_VA = 0x0027A148u,
    BRAKK_GUN_SWITCHES_VA = 0x0027A3ECu,
    BRAKK_GUN_X_VA = 0x002CB5E4u,
    BRAKK_GUN_Y_VA = 0x002CB5E6u,
    BRAKK_GUN_ON_SCREEN_VA = 0x002CB5F0u,
    BRAKK_GUN_SEEN_VA = 0x002CB5F1u,
    BRAKK_TRIGGER_VA = 0x002CB5F6u,
    BRAKK_RELOAD_VA = 0x002CB5F8u,
    BRAKK_WORKER_RUNNING_VA = 0x002D9442u,
    BRAKK_DATA_END_VA = 0x002D9443u,  // one past the last byte above
};

// An object: its descriptor's address first; the descriptor's second u32 is
// the byte offset of the object's transform record inside the object.
enum : uint32_t {
    BRAKK_OBJECT_DESCRIPTOR = 0x00,
    BRAKK_OBJECT_RADIUS = 0x10,   // f32
    BRAKK_OBJECT_FLAGS = 0x8C,    // u32; bit 7: not to be shot at
    BRAKK_OBJECT_BYTES = 0x90,    // what the hooks read of an object
    BRAKK_DESCRIPTOR_TRANSFORM = 0x04,
    BRAKK_DESCRIPTOR_BYTES = 0x08,
    BRAKK_TRANSFORM_X = 0x30,     // f32 x, y, z: camera space, x right, y up, visible at z < 0
    BRAKK_TRANSFORM_Y = 0x34,
    BRAKK_TRANSFORM_Z = 0x38,
    BRAKK_TRANSFORM_BYTES = 0x3C,
    BRAKK_FLAG_NO_SHOT = 0x80,
};

// The game's play test uses mode 10 or 12 and state 5, 8 or 11.
enum : uint32_t { BRAKK_MODE_PLAY = 10, BRAKK_STATE_PLAY = 8, BRAKK_MODE_ATTRACT = 3, BRAKK_STATE_ATTRACT = 1 };

// ---- Reads and writes (guest memory through g_xbox_mem_offset, little-endian) ------------------

inline uint32_t brakk_guest_rd32(uint32_t va)
{
    uint32_t v;
    memcpy(&v, g_xbox_mem_offset + va, 4);
    return v;
}

inline int16_t brakk_guest_rd16(uint32_t va)
{
    int16_t v;
    memcpy(&v, g_xbox_mem_offset + va, 2);
    return v;
}

inline float brakk_guest_rdf(uint32_t va)
{
    float v;
    memcpy(&v, g_xbox_mem_offset + va, 4);
    return v;
}

inline void brakk_guest_wr32(uint32_t va, uint32_t v) { memcpy(g_xbox_mem_offset + va, &v, 4); }
inline void brakk_guest_wrf(uint32_t va, float f) { memcpy(g_xbox_mem_offset + va, &f, 4); }

// Entry i of the target list names `object`; the object points at
// `descriptor`, whose transform offset is `transform_offset`.
inline void brakk_guest_target(uint32_t i, uint32_t object, uint32_t descriptor, uint32_t transform_offset)
{
    brakk_guest_wr32(BRAKK_TARGET_LIST_VA + i * BRAKK_TARGET_STRIDE, object);
    brakk_guest_wr32(object + BRAKK_OBJECT_DESCRIPTOR, descriptor);
    brakk_guest_wr32(descriptor + BRAKK_DESCRIPTOR_TRANSFORM, transform_offset);
}

// The object's flags, radius and camera-space position (its transform record
// must be laid out first).
inline void brakk_guest_object(uint32_t object, uint32_t flags, float radius, float x, float y, float z)
{
    const uint32_t descriptor = brakk_guest_rd32(object + BRAKK_OBJECT_DESCRIPTOR);
    const uint32_t transform = object + brakk_guest_rd32(descriptor + BRAKK_DESCRIPTOR_TRANSFORM);
    brakk_guest_wr32(object + BRAKK_OBJECT_FLAGS, flags);
    brakk_guest_wrf(object + BRAKK_OBJECT_RADIUS, radius);
    brakk_guest_wrf(transform + BRAKK_TRANSFORM_X, x);
    brakk_guest_wrf(transform + BRAKK_TRANSFORM_Y, y);
    brakk_guest_wrf(transform + BRAKK_TRANSFORM_Z, z);
}

// In play (mode 10, state 8), or the attract screen (mode 3, state 1).
inline void brakk_guest_play(bool in_play)
{
    brakk_guest_wr32(BRAKK_MODE_VA, in_play ? BRAKK_MODE_PLAY : BRAKK_MODE_ATTRACT);
    brakk_guest_wr32(BRAKK_STATE_VA, in_play ? BRAKK_STATE_PLAY : BRAKK_STATE_ATTRACT);
}
