// Files and folders.
#pragma once

// Creates every folder along the path, one component after another, and
// then the whole path. Folders that already exist are fine; other errors are
// ignored here and show when the folder is used. A path that starts with "/"
// never tries to create an empty folder name.
void plat_fs_mkdirs(const char *path);
