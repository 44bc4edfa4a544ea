// Program entry of a title executable.
#include "guest/boot.h"

int main(int argc, char **argv) { return marlune_main(argc, argv); }
