// sqfs_extract IMAGE DEST: unpacks a zstd SquashFS 4 image into the new
// folder DEST with the runtime's own reader. Exit 0 on success; 1 with the
// reason on standard error otherwise (DEST is then removed again); 2 on a
// wrong command line.
#include <cstdio>

#include "host/squashfs_import.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: sqfs_extract IMAGE DEST (DEST must not exist)\n");
        return 2;
    }
    char err[512];
    if (!squashfs_extract_to(argv[1], argv[2], err, sizeof err)) {
        fprintf(stderr, "sqfs_extract: %s: %s\n", argv[1], err);
        return 1;
    }
    return 0;
}
