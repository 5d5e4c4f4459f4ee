/*
 * Finds the folder of translated texts, picks a language and looks up texts by key. The
 * constructor only lists the .lproj folders and matches them against the wished languages; a
 * strings file is read on the first lookup in its language and then cached. A missing bundle,
 * language or key is no failure, since the lookup then returns the key itself. The two
 * process-wide bundles load on first use behind one mutex and can be swapped with the setters.
 */
#include "PelmarCore/Textbuendel.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#ifndef KORVANI_DATADIR
#define KORVANI_DATADIR "/usr/local/share/korvani-tuner"
#endif

namespace korvani {
namespace fs = std::filesystem;

namespace {

// A language code names a folder; anything that could leave the bundle
// ("..", "a/b", an absolute path) is no language.
bool istSprachname(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '@';
  });
}

// Gives the names without extension, "de" for de.lproj. An unreadable folder sets ec and ends the
// loop instead of throwing. Sorted because directory order is unspecified and waehleSprache() may
// fall back to the first entry.
std::vector<std::string> lprojOrdner(const fs::path& buendel) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(buendel, ec), ende; !ec && it != ende; it.increment(ec)) {
    const fs::path& p = it->path();
    std::error_code ec2;
    if (p.extension() == ".lproj" && fs::is_directory(p, ec2)) out.push_back(p.stem().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Textbuendel::Textbuendel(std::optional<fs::path> ordner, const std::vector<std::string>& bevorzugt)
    : ordner_(std::move(ordner)) {
  if (ordner_) {
    sprachen_ = lprojOrdner(*ordner_);
    sprache_ = waehleSprache(bevorzugt, sprachen_);
  }
}

const StringsTabelle& Textbuendel::tabelle(const std::string& sprache) const {
  // Held during the file read too, so two threads asking for the same new language don't both read
  // it.
  std::lock_guard lock(cacheLock_);
  auto it = cache_.find(sprache);
  if (it == cache_.end()) {
    auto t = std::make_unique<StringsTabelle>();
    if (ordner_ && istSprachname(sprache)) {
      const fs::path datei = *ordner_ / (sprache + ".lproj") / kStringsDateiName;
      std::error_code ec;
      if (fs::is_regular_file(datei, ec)) {
        *t = leseStringsDatei(datei);
      } else {
        t->fehler = StringsFehler{0, "nicht vorhanden"};
      }
    } else {
      t->fehler = StringsFehler{0, "nicht vorhanden"};
    }
    // A failed load is cached as well, as a table that carries the error, so a strings file added
    // later isn't noticed by this object.
    it = cache_.emplace(sprache, std::move(t)).first;
  }
  return *it->second;  // entries are never removed, so the reference stays valid
}

std::string Textbuendel::text(std::string_view key) const { return text(key, sprache_); }

std::string Textbuendel::text(std::string_view key, std::string_view sprache) const {
  if (!ordner_ || !istSprachname(sprache)) return std::string(key);
  // A file with a syntax error still serves the entries before the error.
  const std::string* wert = tabelle(std::string(sprache)).finde(key);
  return wert != nullptr ? *wert : std::string(key);
}

std::vector<std::string> Textbuendel::ladefehler() const {
  if (!ordner_ || sprache_.empty()) return {};
  const StringsTabelle& t = tabelle(sprache_);
  if (!t.fehler) return {};
  const fs::path datei = *ordner_ / (sprache_ + ".lproj") / kStringsDateiName;
  return {datei.string() + ":" + std::to_string(t.fehler->zeile) + ": " + t.fehler->text};
}

namespace {
// "de_AT.UTF-8@euro" gives {"de_AT", "de"}; "C", "POSIX" and "" give {}.
std::vector<std::string> sprachenAusWert(std::string s) {
  // language[_territory][.codeset][@modifier]
  s = s.substr(0, s.find_first_of(".@"));
  // Tested after the cut, so "C.UTF-8" counts as "C" as well.
  if (s.empty() || s == "C" || s == "POSIX") return {};
  std::vector<std::string> out{s};
  const auto trenner = s.find_first_of("_-");
  if (trenner != std::string::npos && trenner > 0) out.push_back(s.substr(0, trenner));
  return out;
}
}  // namespace

std::vector<std::string> sprachenAusUmgebung(const char* language, const char* lcAll, const char* lcMessages,
                                             const char* lang) {
  std::vector<std::string> out;
  const auto dazu = [&out](const std::vector<std::string>& v) {
    for (const std::string& x : v)
      if (std::find(out.begin(), out.end(), x) == out.end()) out.push_back(x);
  };
  // LANGUAGE is a list of languages, most wanted first, separated by colons.
  if (language != nullptr) {
    const std::string_view liste(language);
    std::size_t start = 0;
    // The <= lets the part after the last colon through, even an empty one, which adds nothing.
    // For "de:en" (size 5) the parts start at 0 and 3; then start is 6 and the loop ends.
    while (start <= liste.size()) {
      std::size_t ende = liste.find(':', start);
      if (ende == std::string_view::npos) ende = liste.size();
      dazu(sprachenAusWert(std::string(liste.substr(start, ende - start))));
      start = ende + 1;
    }
  }
  // The first non-empty value decides alone: with LC_ALL=C and LANG=de_DE nothing is added, since
  // the break comes even when the value yields no language.
  for (const char* v : {lcAll, lcMessages, lang}) {
    if (v != nullptr && *v != '\0') {
      dazu(sprachenAusWert(v));
      break;
    }
  }
  return out;
}

std::vector<std::string> sprachenAusUmgebung(const char* lcAll, const char* lcMessages, const char* lang) {
  return sprachenAusUmgebung(nullptr, lcAll, lcMessages, lang);
}

std::vector<std::string> sprachenAusUmgebung() {
  return sprachenAusUmgebung(std::getenv("LANGUAGE"), std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                             std::getenv("LANG"));
}

// Tries each wish as written, then with hyphens for underscores. With de_AT and de wished and de
// and en present, de_AT and de-AT miss and de wins. Without a hit comes kRueckfallSprache if
// present, else the first language present, else an empty string.
std::string waehleSprache(const std::vector<std::string>& bevorzugt, const std::vector<std::string>& vorhanden) {
  const auto hat = [&](const std::string& s) {
    return std::find(vorhanden.begin(), vorhanden.end(), s) != vorhanden.end();
  };
  for (const std::string& b : bevorzugt) {
    if (hat(b)) return b;
    std::string bindestrich = b;
    std::replace(bindestrich.begin(), bindestrich.end(), '_', '-');
    if (hat(bindestrich)) return bindestrich;
  }
  if (hat(std::string(kRueckfallSprache))) return std::string(kRueckfallSprache);
  return vorhanden.empty() ? std::string() : vorhanden.front();
}

std::vector<fs::path> buendelSuchorte() {
  std::vector<fs::path> orte;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    const fs::path ordner = exe.parent_path();
    orte.push_back(ordner);
    // A program at /opt/x/bin/prog also looks in /opt/x/share/korvani-tuner. Without normalising,
    // the ".." would hide a duplicate from the comparison with installiert below.
    orte.push_back((ordner / ".." / "share" / "korvani-tuner").lexically_normal());
  }
  const fs::path installiert = fs::path(KORVANI_DATADIR).lexically_normal();
  if (std::find(orte.begin(), orte.end(), installiert) == orte.end()) orte.push_back(installiert);
  return orte;
}

std::optional<fs::path> findeBuendel(std::string_view name, const std::vector<fs::path>& orte) {
  for (const fs::path& ort : orte) {
    const fs::path p = ort / name;
    std::error_code ec;
    if (fs::is_directory(p, ec)) return p;
  }
  return std::nullopt;
}

namespace {

struct Global {
  std::mutex lock;
  std::shared_ptr<const Textbuendel> kern;
  std::shared_ptr<const Textbuendel> app;
};

Global& global() {
  static Global g;
  return g;
}

// Searches and loads under the lock, so concurrent first callers share one bundle. A failed search
// also fills the slot, with a bundle that has no folder, and isn't repeated. The caller's own
// shared_ptr keeps a bundle alive after a setter has replaced it.
std::shared_ptr<const Textbuendel> holeOderLade(std::shared_ptr<const Textbuendel>& slot, std::string_view name) {
  std::lock_guard lock(global().lock);
  if (!slot) slot = std::make_shared<const Textbuendel>(findeBuendel(name, buendelSuchorte()), sprachenAusUmgebung());
  return slot;
}

}  // namespace

std::shared_ptr<const Textbuendel> kernBuendel() { return holeOderLade(global().kern, kKernBuendelName); }
std::shared_ptr<const Textbuendel> appBuendel() { return holeOderLade(global().app, kAppBuendelName); }

// Passing null empties the slot, and the next kernBuendel() call loads the bundle afresh.
void setzeKernBuendel(std::shared_ptr<const Textbuendel> buendel) {
  std::lock_guard lock(global().lock);
  global().kern = std::move(buendel);
}

void setzeAppBuendel(std::shared_ptr<const Textbuendel> buendel) {
  std::lock_guard lock(global().lock);
  global().app = std::move(buendel);
}

std::string kernText(std::string_view key) { return kernBuendel()->text(key); }

// %@ takes the next value, %1$@ to %9$@ a fixed one. Fixed places don't move the running index:
// "%2$@ %@" with a and b gives "b a". A value that isn't there adds nothing, and inserted values
// aren't scanned for placeholders.
std::string fuelleFormat(std::string_view format, std::initializer_list<std::string_view> werte) {
  std::string out;
  std::size_t naechster = 0;
  const auto wert = [&](std::size_t i) {
    if (i < werte.size()) out.append(werte.begin()[i]);
  };
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    const std::string_view rest = format.substr(i + 1);
    if (rest[0] == '@') {
      wert(naechster++);
      ++i;
    } else if (rest[0] == '%') {
      out += '%';
      ++i;
    } else if (rest.size() >= 3 && rest[0] >= '1' && rest[0] <= '9' && rest[1] == '$' && rest[2] == '@') {
      wert(static_cast<std::size_t>(rest[0] - '1'));
      i += 3;
    } else {
      // The characters after an unknown percent sign go through the loop as plain text, so "%10$@"
      // comes out unchanged.
      out += '%';
    }
  }
  return out;
}

}  // namespace korvani
