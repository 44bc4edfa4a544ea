// A guest address space for tests of code that runs on guest memory: the
// stand-in title's image loaded by the real loader, with the calling thread's
// guest stack pointer at the main stack's top.
#pragma once

// True when the image was read and loaded.
bool guest_space_load_standin(void);
void guest_space_unload(void);
