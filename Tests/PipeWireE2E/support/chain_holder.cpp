// Builds a chain and holds it until killed, printing the tap's serial once it
// is up. The crash test kills it with SIGKILL to see what a dead tuner leaves.
// An optional argument is the engine latency in seconds the tap reports (the
// process function stays a plain copy, so the sound itself is not delayed).
#include "pipewire/PwChain.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern "C" void copyThrough(void* /*user*/, const float* const* in, float* const* out, uint32_t channels,
                            uint32_t frames) {
  for (uint32_t c = 0; c < channels; ++c)
    if (out[c] != nullptr)
      for (uint32_t i = 0; i < frames; ++i) out[c][i] = in[c] != nullptr ? in[c][i] : 0.0f;
}

int main(int argc, char** argv) {
  try {
    auto connection = korvani::pw::PwConnection::connect("korvani-e2e-holder");
    korvani::pw::ChainConfig config;
    if (argc > 1) {
      config.engineLatencySeconds = std::atof(argv[1]);
      config.process = copyThrough;
    }
    auto chain = korvani::pw::PwChain::build(*connection, config);
    std::printf("serial %llu\n", static_cast<unsigned long long>(chain->tapSerial()));
    std::fflush(stdout);
    for (;;) ::pause();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "holder: %s\n", e.what());
    return 1;
  }
}
