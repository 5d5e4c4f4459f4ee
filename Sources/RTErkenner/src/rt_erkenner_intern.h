// Not part of the public interface: a switch for the accuracy harness, which
// compares the detector with and without the band-share gate on one material.
#pragma once
#include "RTErkenner/RTErkenner.h"

#ifdef __cplusplus
extern "C" {
#endif

// on != 0: peaks only by the in-band rule (no band-share gate). Not thread-safe;
// call before feeding.
void rt_erkenner_intern_set_ungated_peaks(rt_erkenner* e, int on);

// The wrap of a mean angle in cents onto [-50, 50) that the estimate uses.
double rt_erkenner_intern_wrap_cents(double cents);

#ifdef __cplusplus
}
#endif
