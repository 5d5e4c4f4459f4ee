/*
 * Settles which file holds the consents, takes over older ones from the parent folder, and opens
 * the consent store on that file. The preparing step comes first, because opening needs the path
 * it returns.
 */
#include "KorvaniTuner/Einwilligungsort.h"

#include <string>

#include "PelmarCore/Log.h"

namespace korvani {

Einwilligungsort bereiteEinwilligungenVor(std::function<void(std::string_view)> logZeile) {
  Einwilligungsort ort;
  ort.ordner = Einwilligungsablage::supportOrdner();
  ort.datei = ort.ordner / std::string(OriginConsent::dateiname);
  const auto u = Einwilligungsablage::uebernehmeAlteEinwilligungen(ort.ordner, ort.ordner.parent_path());
  if (!u.logzeile.empty()) {
    // An empty callback sends the line to logLine instead.
    if (logZeile)
      logZeile(u.logzeile);
    else
      logLine(u.logzeile);
  }
  return ort;
}

std::shared_ptr<OriginConsent> oeffneEinwilligungen(const Einwilligungsort& ort) {
  return std::make_shared<OriginConsent>(ort.datei, OriginConsent::fragepauseSekunden,
                                         std::function<OriginConsent::Zeitpunkt()>{});
}

}  // namespace korvani
