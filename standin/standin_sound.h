// The stand-in's sound driver: its music and its shots played through the
// audio processor's voices. It reads "D:\media\music.wav" (IMA ADPCM, 24 kHz)
// and "D:\media\shot.wav" (16-bit PCM, 48 kHz) through its file imports into
// contiguous memory, lays out the voice descriptors, notifiers, page table and
// stream segments there, and drives the voices with front-end methods: the
// music is a stream voice whose list A holds the loop's first half and list B
// its second, so that it goes round A, B, A... at pitch -4096 (24 kHz played at
// 48 kHz); each shot starts one of four buffer voices, taking a free one or
// else the one started longest ago. The voices sit on the 2D list; a shot
// voice that has stopped is unlinked by the driver before it is used again.
#pragma once
#include <cstdint>

#include "guest/recomp.h"

// Starts the sound (reads the media and sets up the voices the first time,
// starts the sample engine when it is not running) and the music: eax = 1, or
// 0 after a failed check. Prints "standin: sound: music on voice 64 from sample N".
void sub_0001E000(void);
// A shot: eax = the sample counter just before its voice started (0 without
// sound; the counter of the music's start likewise): the sound begins with the
// next frame the engine renders.
// Prints "standin: sound: shot N on voice V at sample S".
void sub_0001E100(void);
// Stops the music and every shot and empties the 2D list. Prints
// "standin: sound: stopped at sample N".
void sub_0001E200(void);

#define STANDIN_SOUND_TABLE_ROWS {0x0001E000, sub_0001E000}, {0x0001E100, sub_0001E100}, {0x0001E200, sub_0001E200}

enum : uint32_t {
    SOUND_BLOCK_VA = 0x00023940u,  // the driver's block in contiguous memory (0: not set up)

    SOUND_MUSIC_VOICE = 64,
    SOUND_SHOT_VOICE = 65,  // the first of the shot voices
    SOUND_SHOT_VOICES = 4,

    // Offsets in the block.
    SOUND_DESC = 0x0000,    // voice descriptors, 128 bytes each
    SOUND_NOTIFY = 0x3000,  // notifiers, 16 bytes at 16 x (4 x voice + 2 + list)
    SOUND_PAGES = 0x5000,   // page table of the shot's buffer
    SOUND_SEGS = 0x6000,    // stream segments of the music
    SOUND_STATE = 0x7000,   // the driver's own words (below)
    SOUND_BLOCK_BYTES = 0x8000,

    // Words at SOUND_STATE.
    SOUND_MUSIC_AT = 0x00,  // sample counter when the music started
    SOUND_MUSIC_ON = 0x04,  // 1 while the music voice is on the list
    SOUND_NEXT = 0x08,      // the shot voice to take when none is free
    SOUND_SHOTS = 0x0C,     // shots started
    SOUND_LINKED = 0x10,    // per shot voice: 1 while on the list
};
