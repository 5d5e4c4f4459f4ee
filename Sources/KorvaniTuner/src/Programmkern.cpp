#include "KorvaniTuner/Programmkern.h"

#include "KorvaniTuner/Einstellungswaechter.h"

#include <cstdlib>
#include <mutex>

#include <malloc.h>

#include "Controller/Schlafwaechter.h"
#include "Controller/Standarddienste.h"
#include "KorvaniTuner/Einwilligungsort.h"
#include "KorvaniTuner/Platform/LaunchAtLogin.h"
#include "PelmarCore/SettingsStore.h"
#include "PelmarCore/Textbuendel.h"

namespace korvani {

namespace {

// The exit handler's way to the chains; set while a program core lives.
std::mutex gNetzLock;
std::function<void()> gShutdownAll;

void netzAmEnde() {
  std::function<void()> f;
  {
    std::lock_guard lock(gNetzLock);
    f = gShutdownAll;
  }
  if (f) f();
}

void setzeNetz(std::function<void()> f) {
  std::lock_guard lock(gNetzLock);
  gShutdownAll = std::move(f);
}

LogHook hookFuer(std::string kategorie) {
  return [kategorie](LogLevel level, std::string_view text) {
    standarddienste::schreibe(kategorie, level == LogLevel::debug ? 0 : level == LogLevel::info ? 1 : 2, text);
  };
}

// Each rebuild frees the engines' large buffers and allocates new ones. By
// default glibc raises its mmap threshold to the largest such block freed, so
// from the first rebuild on these buffers come from the main heap instead of
// mmap, and the holes they leave there stay resident: a few MB in the first
// rebuilds of a run. A fixed threshold keeps large blocks in mmap, where
// freeing them returns the memory at once.
void halteGrosseBloeckeAusserhalbDesHeaps() {
#ifdef __GLIBC__
  constexpr int kMmapSchwelle = 128 * 1024;  // glibc's starting value
  mallopt(M_MMAP_THRESHOLD, kMmapSchwelle);
#endif
}

}  // namespace

std::unique_ptr<Programmkern> Programmkern::starte(std::shared_ptr<MainLoop> loop, DienstPlattform plattform,
                                                   Optionen optionen) {
  halteGrosseBloeckeAusserhalbDesHeaps();
  std::unique_ptr<Programmkern> k(new Programmkern());
  k->an_ = optionen.an;

  // Safety net: however the process ends, no chain of ours outlives it.
  k->shutdownAll_ = plattform.shutdownAll;
  setzeNetz(plattform.shutdownAll);
  static std::once_flag einmal;
  std::call_once(einmal, [] { std::atexit(netzAmEnde); });

  auto store = std::make_shared<JsonSettingsStore>(JsonSettingsStore::defaultPath(), hookFuer("UI"));
  k->consent_ = oeffneEinwilligungen(
      bereiteEinwilligungenVor([](std::string_view zeile) { standarddienste::logZeile(std::string(zeile)); }));

  Umgebung u;
  u.mainLoop = loop;
  u.hal = plattform.hal;
  u.tapEngine = plattform.tapEngine;
  u.tonWaechter = plattform.tonWaechter;
  u.analysisWorker = plattform.analysisWorker;
  u.defaults = store;
  u.consent = k->consent_;
#ifdef KORVANI_VERSION
  u.version = KORVANI_VERSION;
#endif
  k->controller_ = PelmarController::make(std::move(u));

  // logind's notice where a system bus exists; the clock jump covers the rest.
  std::weak_ptr<PelmarController> weak = k->controller_;
  k->schlaf_ = std::make_unique<Schlafwaechter>([loop, weak] {
    loop->post([weak] {
      if (auto c = weak.lock()) c->systemAufgewacht();
    });
  });

  k->dienste_ = Dienstverdrahtung::verdrahte(k->controller_, k->consent_, loop, std::move(optionen.verdrahtung));
  // Switches changed in settings.json while it runs (korvani-tuner --schalte).
  k->loop_ = loop;
  k->einstellungen_ = std::make_unique<Einstellungswaechter>(store, k->controller_, *loop);
  return k;
}

Programmkern::~Programmkern() {
  einstellungen_.reset();
  dienste_.reset();
  schlaf_.reset();
  controller_.reset();
  baueKettenAb();
  setzeNetz(nullptr);
}

void Programmkern::fortsetzen() {
  // The sound server may come after us (a login where the program starts
  // first): the start then waits for it instead of switching retuning off.
  if (controller_->shouldResume() || an_) {
    controller_->setShouldResume(false);
    controller_->schalteBeimStartEin();
  }
}

void Programmkern::baueKettenAb() {
  if (shutdownAll_) shutdownAll_();
}

void richteSystemlogEin() {
  standarddienste::installiereSystemlog();
  LaunchAtLogin::setLogHook(hookFuer(std::string(LaunchAtLogin::kategorie)));
}

std::string sprachzeile() {
  const auto b = appBuendel();
  std::string alle;
  for (const auto& s : b->sprachen()) alle += (alle.empty() ? "" : ", ") + s;
  return "Sprache: " + b->sprache() + " von " + alle;
}

}  // namespace korvani
