// Program start-up and the guest's boot sequence.
#pragma once
#include <cstdint>

// The program entry: plugs the subsystems together (startup/plugs.h), finds
// the game and save folders, sets the process-wide defaults, reads the
// executable image and hands guest_main to the window.
int marlune_main(int argc, char **argv);

// The guest's boot: builds the guest world in order and runs the entry point.
int guest_main(void);

// The crash report, registered in the process's fault chain by guest_main:
// after the renderer's write watch and the trapped device windows decline an
// access fault, it reports once per process (guest registers, return
// addresses on the guest stack, recent indirect-call targets) and lets the
// fault take its default course.
struct plat_fault_record;
int fault_veh(plat_fault_record *record, void *context);

// Launch handler given to the kernel layer.
void marlune_launch_image(const char *path, void *launch_page);

// Progress of the shader precompilation, shown in the window's status text.
void precompile_progress(uint32_t done, uint64_t total);

// Folders and image chosen by marlune_main (read-only once the guest runs);
// the save folder is handed to marlune_init, which keeps it (input/marlune.h).
const char *marlune_game_dir(void);
char **marlune_saved_argv(void);
