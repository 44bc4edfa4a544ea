// The CPU rasteriser: draws straight into the guest's colour surface when no
// back end is registered. A flat screen-space triangle rasteriser for batches
// already in screen space, and a row rasteriser for transformed triangles that
// are queued and spread row by row over a pool of worker threads. Also the CPU
// depth buffers and the BMP dump of the colour surface.
#pragma once
#include <cstdint>

#include "nv2a/nv2a_vsh.h"

enum : uint32_t {
    RASTER_ZBUF_W = 1280,
    RASTER_ZBUF_H = 1024,
    RASTER_QUEUE_MAX = 2048,
    RASTER_THREADS_MAX = 16,
};

// One triangle ready for the row rasteriser (built by the CPU transform).
struct raster_setup {
    float x[3], y[3], z[3];  // screen position
    float inv_area2;         // 1 / twice the signed area
    nv2a_vec4 diffuse[3];    // R, G, B, A
    nv2a_vec4 specular[3];
    float rhw[3];            // 1 / w
    float st0[3][2];         // stage 0 (s, t) in texels, divided by w
    float tex[3][4][4];      // four stages (s, t, r, q), divided by w
    float fog[3];            // fog factor per vertex
    float fog_color[4];      // combiner fog colour
    int row0, row1;          // first and last row, inclusive
    int col0, col1;          // first and last column, inclusive
    uint32_t bpp;
    float *zbuf;             // RASTER_ZBUF_W x RASTER_ZBUF_H, or null: no depth
    uint32_t combiners;
    uint32_t textured;
};

struct raster_counters {
    uint32_t depth_failed, passed, drawn;
};

// Totals since the last reset (the report's lines).
struct raster_stats {
    uint64_t pixels_written;
    uint32_t brightest;            // largest RGB value written
    uint32_t triangles_drawn;
    uint32_t triangles_off_surface;
    uint64_t depth_failed, passed, drawn;
    uint32_t surfaces_refused;
};

// ---- Colour surface --------------------------------------------------------------------------

// 1 when the colour surface may be drawn: resolves its address, takes the clip
// and the swizzle masks, and refuses (0, one line) a surface whose true extent
// (swizzled: the Morton extent; linear: rows x pitch with the clip's width
// within the pitch) leaves guest RAM or the contiguous window, or overlaps the
// guest stack or the loaded image.
int surface_begin_batch(uint8_t *guest_base);
// Host address of the colour surface of the current batch (null: none).
uint8_t *raster_surface(void);
void put_pixel(uint32_t bpp, int x, int y, uint32_t argb);
int alpha_test_pass(float alpha);
// Factor for one of the GL-style codes; colours are (R, G, B, A).
void blend_factor(uint32_t factor, const float src[4], const float dst[4], float f[4]);

// ---- Depth buffers -------------------------------------------------------------------------------

// The depth buffer of the current zeta offset; null when it cannot be allocated.
float *zbuf_current(void);
// Fills the depth buffer of a zeta offset (the clear's depth fill).
void nv2a_raster_depth_fill(uint32_t zeta_offset, float depth);

// ---- Triangles -------------------------------------------------------------------------------------

// A flat-coloured screen-space triangle; uv: (u, v) per corner in texels of
// stage 0, or null.
void raster_triangle(const float pos[3][2], uint32_t argb, const float *uv);
// Rows first_row, first_row + step, ... of one triangle. The pixels it writes
// reach the shared statistics at the end of the caller's flush.
void xf_rows(const raster_setup *t, int first_row, int step, raster_counters *c);
void xf_rows_parallel(const raster_setup *setups, uint32_t count, uint64_t pixel_area, raster_counters *c);
// Appends a triangle (pixel_area: its box) to the queue, flushing a full queue
// first; without a queue the triangle is rasterised at once.
void xf_queue_add(const raster_setup *t, uint32_t pixel_area);
void xf_queue_flush(void);
// Triangles queued and not yet drawn.
uint32_t xf_queue_count(void);
// Body of worker thread k.
int raster_worker(void *k);
// Threads of the pool (callers included); starts the pool on first use.
uint32_t raster_thread_count(void);
// Ends the workers; the next flush reads RECOMP_RASTER_THREADS again (tests).
void raster_pool_shutdown(void);

// Face (+x 0, -x 1, +y 2, -y 3, +z 4, -z 5) and its (u, v) in 0..1 of a cube-map
// coordinate (s, t, r).
void raster_cube_face(const float c[4], float *u, float *v, uint32_t *face);

// ---- Statistics and the dump -----------------------------------------------------------------

void raster_stats_get(raster_stats *out);
void raster_stats_reset(void);
// Counts a triangle that lies fully off the surface.
void raster_note_off_surface(void);
// Dumps the draw surface (or the colour surface) when RECOMP_FB_DUMP names a prefix.
// Files are "<prefix>NNNNN.bmp", numbered from 00000 in the order written.
void dump_surface_bmp(void);
// 1 when RECOMP_FB_DUMP_FLIPS is set: flips dump the surface, and the report
// and the first drawing batches do not.
int dump_flips_on(void);
// At a flip: the surface dump when RECOMP_FB_DUMP_FLIPS is "1", or names a file
// that exists.
void dump_surface_at_flip(void);
