// Placeholder until the Rubber Band adapter lands: every call behaves as for a null handle.
#include "PelmarStretch/PelmarStretch.h"

extern "C" {
rt_stretch* rt_stretch_create_custom(uint32_t, uint32_t, double, double, double) { return nullptr; }
void rt_stretch_destroy(rt_stretch*) {}
void rt_stretch_reset(rt_stretch*) {}
int32_t rt_stretch_set_factor(rt_stretch* s, double) { return s == nullptr ? -1 : 0; }
void rt_stretch_set_channel(rt_stretch*, uint32_t, const float*, uint32_t, float*, uint32_t) {}
void rt_stretch_process(rt_stretch*, uint32_t) {}
double rt_stretch_latency_seconds(const rt_stretch*) { return 0.0; }
}
