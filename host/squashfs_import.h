// SquashFS 4 reader (zstd only): unpacks every folder and regular file of an
// image through a table of I/O callbacks, and the same over real files.
#pragma once

#include <cstddef>
#include <cstdint>

// The reader's only way to the image and to the output. Relative paths are
// UTF-8, "/" between components, no leading "/", relative to the destination
// folder (which exists before the first call).
struct squashfs_io {
    void *context;  // passed first to every call
    // True only when all length bytes at the image offset were read.
    bool (*read)(void *context, uint64_t offset, void *buffer, uint64_t length);
    bool (*mkdir)(void *context, const char *path);
    // A handle for a new file, null on failure.
    void *(*create)(void *context, const char *path);
    bool (*write)(void *context, void *handle, const void *buffer, uint64_t length);
    bool (*close)(void *context, void *handle);
    // Optional: moves past length bytes of a hole (a block the image stores
    // as absent) without writing them; the file keeps its whole size at
    // close. Null: holes are written as zeros.
    bool (*skip)(void *context, void *handle, uint64_t length);
};

// Unpacks the whole image. Returns 1 on success, 0 on failure with one
// English line (no final full stop) in err, which is emptied first. The
// partial output stays; the caller throws it away.
int squashfs_extract(const squashfs_io *io, char *err, size_t err_size);

// How far an extraction has come, for a progress display: bytes written,
// files finished, and the share of the image's data read so far (0..100).
struct squashfs_progress {
    uint64_t bytes;
    uint32_t files;
    uint32_t percent;
};
// Called after every piece written and every file finished.
typedef void (*squashfs_progress_fn)(void *context, const squashfs_progress *progress);

// Unpacks the image file into the folder dest, which it creates (it must not
// exist). Every folder and file is made under dest's descriptor, new, without
// following a link. On failure dest is removed again and err holds the reason.
int squashfs_extract_to(const char *image, const char *dest, char *err, size_t err_size,
                        squashfs_progress_fn progress = nullptr, void *progress_context = nullptr);
