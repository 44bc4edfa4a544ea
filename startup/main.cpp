// Program entry of a title executable.
#include "startup/boot.h"
#include "platform/plat_proc.h"

// Guest threads may still run when start-up returns: the process ends with
// its streams flushed and without running static destructors under them.
int main(int argc, char **argv) { plat_proc_exit(marlune_main(argc, argv)); }
