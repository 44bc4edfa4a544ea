// The stand-in's 3D scene (see standin_scene.h), in the form of translated
// code: plain guest stores of push-buffer words.
#include "standin/standin_scene.h"

#include "standin/standin_guest.h"

uint32_t standin_scene_setup(uint32_t return_address)
{
    (void)return_address;
    return 0;
}

uint32_t standin_scene_push(uint32_t n, uint32_t va)
{
    (void)n;
    (void)va;
    return 0;
}
