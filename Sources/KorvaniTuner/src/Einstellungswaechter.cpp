/*
 * Carries settings changed from outside over to the running controller. A repeating timer on the
 * main loop asks the store which keys changed, and each of those keys goes through the matching
 * controller setter. The controller is held weakly, so a tick that finds it gone applies nothing.
 */
#include "KorvaniTuner/Einstellungswaechter.h"

#include <algorithm>
#include <string>

#include "KorvaniTuner/Controller/PelmarController.h"
#include "PelmarCore/Einstellungen.h"
#include "PelmarCore/EngineKind.h"
#include "PelmarCore/TuningPreset.h"

namespace korvani {

Einstellungswaechter::Einstellungswaechter(std::shared_ptr<SettingsStore> store,
                                           std::weak_ptr<PelmarController> controller, MainLoop& loop)
    : store_(std::move(store)), controller_(std::move(controller)) {
  // The callback captures a bare this, so the destructor has to cancel the timer.
  timer_ = loop.every(kAbstandSekunden, 0.1, [this] { schaue(); });
}

Einstellungswaechter::~Einstellungswaechter() { timer_.cancel(); }

void Einstellungswaechter::schaue() {
  const std::vector<std::string> geaendert = store_->aenderungenVonAussen();
  if (geaendert.empty()) return;
  const auto c = controller_.lock();
  if (!c) return;
  namespace key = Einstellungen::key;
  const auto hat = [&](std::string_view k) { return std::find(geaendert.begin(), geaendert.end(), k) != geaendert.end(); };
  const Einstellungen::Gelesen g = Einstellungen::lies(*store_, [](std::string_view id) -> std::optional<std::string> {
    if (!TuningPreset::preset(id)) return std::nullopt;
    return TuningPreset::kennung(id);
  });
  // In the order a user would click; each setter persists and acts.
  if (hat(key::mode) && g.mode) c->setMode(*g.mode);
  if (hat(key::presetID) && g.presetID) c->setSelectedPresetID(*g.presetID);
  if (hat(key::freeA4) && g.freeA4) c->setFreeA4(*g.freeA4);
  if (hat(key::engine) && g.engine) {
    // A raw value that maps to no engine kind leaves the current engine as it is.
    if (const auto kind = pelmar::engineKindFromRaw(*g.engine)) c->setEngine(*kind);
  }
  if (hat(key::automatic)) c->setAutomatic(g.automatic);
  if (hat(key::statusServer) && g.statusServer) c->setStatusServerEnabled(*g.statusServer);
  if (hat(key::fernsteuerung) && g.fernsteuerung) c->setFernsteuerungEnabled(*g.fernsteuerung);
  // Comes last, so the switch acts on the mode, preset and engine set above. A changed key without
  // a readable bool counts as off.
  if (hat(key::enabled)) c->setSchalterAn(store_->boolValue(key::enabled).value_or(false));
}

}  // namespace korvani
