#include "audio/apu_wav.h"

// The audio output arrives with its own issue; until then there is no dump.
int apu_wav_close_nowait(uint32_t) { return 0; }
