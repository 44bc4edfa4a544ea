// Raw GPU-transform draws: a batch handed to the back end untransformed, or
// else transformed on the CPU.
#pragma once
#include <cstdint>

#include "nv2a/nv2a_backend.h"

// The whole transform road of one batch: the raw attempt, then the CPU road.
void raster_batch_program(void);
// -1 with the rebased list, 0 when the primitive or count does not allow it,
// 1 when the index range exceeds 16 bits.
int raw_indices(uint16_t *out, uint32_t *topology, uint32_t *count, uint32_t *base, uint32_t *max);
int raw_extent(const nv2a_raw_draw *draw, float out[8]);
int raw_check_snapshot(nv2a_raw_draw *draw);
void raw_check(const nv2a_raw_draw *draw, const nv2a_surface_desc *surface, const nv2a_check_vertex *capture);
