/*
 * Assembles the service's platform on PipeWire and reads its arguments. echtePlattform() opens the
 * HAL and passes it to plattformAuf(), which accepts whatever HAL it is given, builds the real
 * parts on Asio queues and adds the process-wide teardown. An exception while opening, or an
 * unknown argument, comes back as nullopt with the reason in `fehler`.
 */
#include "KorvaniTuner/Controller/Dienst.h"

#include "KorvaniTuner/Audio/AudioError.h"
#include "KorvaniTuner/Audio/PipeWireHal.h"
#include "KorvaniTuner/Controller/Echtbausteine.h"
#include "KorvaniTuner/Platform/AsioExecutors.h"

namespace korvani {

namespace {
// The sound server of this machine. Without one the HAL waits for its socket
// and connects when it appears; until then every start fails and is retried.
std::shared_ptr<audio::AudioHal> echteHal(std::string& fehler) {
  try {
    return audio::PipeWireHal::open(audio::PipeWireHal::Options{});
  } catch (const std::exception& e) {
    fehler = std::string("PipeWire nicht nutzbar: ") + e.what();
  }
  return nullptr;
}
}  // namespace

DienstPlattform plattformAuf(std::shared_ptr<audio::AudioHal> hal, std::shared_ptr<MainLoop> mainLoop) {
  // The HAL is copied here and moved only in the return below, which still needs it.
  const Echtbausteine b = echteBausteine(hal, std::move(mainLoop), [](const std::string& label, bool utility) {
    return std::make_shared<platform::AsioSerialQueue>(
        label, utility ? platform::QueuePriority::utility : platform::QueuePriority::normal);
  });
  return DienstPlattform{std::move(hal), b.tapEngine, b.tonWaechter, b.analysisWorker, alleKettenAbbauen};
}

std::optional<DienstPlattform> echtePlattform(std::shared_ptr<MainLoop> mainLoop, std::string& fehler) {
  auto hal = echteHal(fehler);
  if (!hal) return std::nullopt;
  return plattformAuf(std::move(hal), std::move(mainLoop));
}

std::optional<DienstOptionen> dienstOptionen(int argc, char** argv, std::string& fehler) {
  DienstOptionen o;
  // Counts from 0, so the caller must strip the program name and the mode first; either would be
  // rejected as an unknown argument.
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--an") {
      o.an = true;
    } else {
      fehler = "unbekanntes Argument '" + a + "' (erlaubt: --an)";
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace korvani
