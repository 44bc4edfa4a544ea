// A guest address space for tests of code that runs on guest memory: the
// stand-in title's image loaded by the real loader, with the calling thread's
// guest stack pointer at the main stack's top.
#pragma once
#include <string>

// The stand-in title's image that the build writes. STANDIN_TEST_IMAGE names
// another file in its place (a test of the suite itself points it at nothing).
std::string standin_image_path(void);
// The failure text of a test that needs the image and cannot load it: the
// build makes the image, so a missing one is a failure, never a skip.
std::string standin_image_missing(void);

// True when the stand-in's image (standin_image_path) was read and loaded.
bool guest_space_load_standin(void);
void guest_space_unload(void);
