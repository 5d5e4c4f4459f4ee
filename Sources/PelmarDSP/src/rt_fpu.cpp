// Denormal guard: decaying signals must not fall into slow denormal arithmetic on
// the audio thread, whose FPU mode the program does not control.
#include "PelmarDSP/PelmarDSP.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

extern "C" void rt_fpu_flush_denormals(void) {
#if defined(__x86_64__) || defined(_M_X64)
  constexpr unsigned kFlushToZero = 1u << 15;      // FTZ: denormal results become 0
  constexpr unsigned kDenormalsAreZero = 1u << 6;  // DAZ: denormal inputs read as 0
  const unsigned csr = _mm_getcsr();
  const unsigned wanted = csr | kFlushToZero | kDenormalsAreZero;
  if (wanted != csr) _mm_setcsr(wanted);
#elif defined(__aarch64__)
  constexpr unsigned long kFlushToZero = 1ul << 24;  // FPCR.FZ
  unsigned long fpcr = 0;
  __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
  if ((fpcr & kFlushToZero) == 0) __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr | kFlushToZero));
#endif
}
