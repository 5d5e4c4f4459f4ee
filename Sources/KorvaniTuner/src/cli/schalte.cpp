// --schalte <umstimmen|fernsteuerung> <an|aus>: the headless service's two
// switches without editing JSON. The choice goes into settings.json through
// the settings store (one atomic write); a running service notices the change
// within a second and takes it up, as the tray application does.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "KorvaniTuner/Modes.h"
#include "PelmarCore/Einstellungen.h"
#include "PelmarCore/SettingsStore.h"
#include "cli/Texte.h"

namespace korvani::cli {

int schalte(int argc, char** argv) {
  if (argc != 2) return falscherAufruf("--schalte", tx("cli.schalte.usage"));
  const std::string_view schalter = argv[0];
  const std::string_view wert = argv[1];
  std::string_view key;
  if (schalter == "umstimmen") key = Einstellungen::key::enabled;
  else if (schalter == "fernsteuerung") key = Einstellungen::key::fernsteuerung;
  else return falscherAufruf("--schalte", tx("cli.schalte.unknownSwitch", {schalter}));
  bool an = false;
  if (wert == "an" || wert == "on") an = true;
  else if (wert == "aus" || wert == "off") an = false;
  else return falscherAufruf("--schalte", tx("cli.schalte.unknownValue", {wert}));

  std::string logzeilen;
  JsonSettingsStore store(JsonSettingsStore::defaultPath(), [&logzeilen](LogLevel, std::string_view text) {
    logzeilen += std::string(text) + "\n";
  });
  if (!store.writable()) return meldeFehler(tx("cli.schalte.notWritable", {store.path().string()}) + "\n" + logzeilen, 1);
  store.setBool(key, an);
  if (!store.lastWriteSucceeded()) return meldeFehler(tx("cli.schalte.notWritable", {store.path().string()}) + "\n" + logzeilen, 1);
  std::printf("%s\n", tx(an ? "cli.schalte.on" : "cli.schalte.off", {tx(schalter == "umstimmen" ? "cli.schalte.retuning" : "cli.schalte.remote"), store.path().string()}).c_str());
  return beendeAusgabe();
}

}  // namespace korvani::cli
