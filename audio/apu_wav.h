// The WAV dump of the audio output.
#pragma once
#include <cstdint>

// Finishes the dump file, waiting at most ms; 1 when a dump was closed.
int apu_wav_close_nowait(uint32_t ms);
