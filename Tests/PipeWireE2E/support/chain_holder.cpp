// Builds a chain and holds it until killed, printing the tap's serial once it
// is up. The crash test kills it with SIGKILL to see what a dead tuner leaves.
#include "pipewire/PwChain.h"

#include <unistd.h>

#include <cstdio>

int main() {
  try {
    auto connection = korvani::pw::PwConnection::connect("korvani-e2e-holder");
    auto chain = korvani::pw::PwChain::build(*connection, {});
    std::printf("serial %llu\n", static_cast<unsigned long long>(chain->tapSerial()));
    std::fflush(stdout);
    for (;;) ::pause();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "holder: %s\n", e.what());
    return 1;
  }
}
