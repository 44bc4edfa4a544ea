// Programs without the program entry (the tests and the benchmarks) link this
// object: it plugs the subsystems together at load, as the program entry does,
// so that the lower floors reach the upper ones there as in the program.
#include "startup/plugs.h"

namespace {
struct plugged_at_load {
    plugged_at_load() { marlune_plug_subsystems(); }
} s_plugged;
} // namespace
