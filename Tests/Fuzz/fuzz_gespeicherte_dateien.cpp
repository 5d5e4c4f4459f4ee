// libFuzzer target: the readers of the two files the program keeps, the
// settings file and the consent decisions, on arbitrary bytes (the first byte
// picks the reader). What is read must be usable and must survive being
// written and read again: a file the program writes itself is never refused at
// the next start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "PelmarCore/BegrenztesJson.h"
#include "PelmarCore/Einstellungen.h"
#include "PelmarCore/OriginConsent.h"
#include "PelmarCore/SettingsStore.h"

using namespace korvani;

namespace {

void pruefe(bool bedingung) {
  if (!bedingung) std::abort();
}

void einstellungen(std::string_view text) {
  auto g = JsonSettingsStore::dekodiere(text);
  pruefe(g.wert.has_value() != !g.grund.empty());
  if (!g.wert) return;
  pruefe(g.wert->is_object());
  const MemorySettingsStore store(*g.wert);
  const auto gelesen = Einstellungen::lies(store, [](std::string_view id) { return std::optional<std::string>(id); });
  if (gelesen.freeA4) pruefe(*gelesen.freeA4 >= Einstellungen::freeA4Min && *gelesen.freeA4 <= Einstellungen::freeA4Max);
  if (gelesen.engine) pruefe(*gelesen.engine >= 0 && *gelesen.engine <= 2);
  // Saved the way the store saves, it reads back the same.
  const std::string gespeichert = JsonSettingsStore::kodiere(store.snapshot());
  auto wieder = JsonSettingsStore::dekodiere(gespeichert);
  pruefe(wieder.wert.has_value());
  pruefe(*wieder.wert == *g.wert);
}

void einwilligungen(std::string_view text) {
  const auto eintraege = OriginConsent::dekodiere(text);
  if (!eintraege) return;
  const std::string gespeichert = OriginConsent::kodiere(*eintraege);
  const auto wieder = OriginConsent::dekodiere(gespeichert);
  pruefe(wieder.has_value());
  pruefe(wieder->size() == eintraege->size());
  // kodiere sorts by origin; the same entries come back.
  pruefe(OriginConsent::kodiere(*wieder) == gespeichert);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    einwilligungen(text);
  } else {
    einstellungen(text);
  }
  return 0;
}
