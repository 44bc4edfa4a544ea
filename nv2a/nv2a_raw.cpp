#include "nv2a/nv2a_raw.h"

#include "nv2a/nv2a_draw.h"

// Raw draws arrive with the GPU front end; until then every batch takes the
// CPU road.
void raster_batch_program(void) { xf_batch_cpu(); }
int raw_indices(uint16_t *, uint32_t *, uint32_t *, uint32_t *, uint32_t *) { return 0; }
int raw_extent(const nv2a_raw_draw *, float *) { return 0; }
int raw_check_snapshot(nv2a_raw_draw *) { return 0; }
void raw_check(const nv2a_raw_draw *, const nv2a_surface_desc *, const nv2a_check_vertex *) {}
