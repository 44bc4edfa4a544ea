// marlune-standin-rawcpu: the stand-in program (the same objects as
// marlune-standin) with the CPU raw-draw back end registered before start-up,
// so that every batch needing a transform is offered to it untransformed
// (RECOMP_GPU_XF, which start-up sets to "all"). Registered this early, the
// back end is called directly on "nv2a exec" unless RECOMP_PB_DECODE_THREAD is
// set in the environment. The renderer is told to leave its own back end
// unregistered (MARLUNE_VULKAN_BACKEND=0), which would otherwise replace this
// one at its start-up. At the end the run prints its "[RAWCPU]" lines.
#include <cstdlib>

#include "nv2a/nv2a_backend.h"
#include "support/raw_cpu_backend.h"

namespace {

struct attach {
    attach()
    {
        setenv("MARLUNE_VULKAN_BACKEND", "0", 1);
        nv2a_backend_register(raw_cpu_backend());
    }
} s_attach;

} // namespace
