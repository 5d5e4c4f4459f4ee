// --help, the manual page and the shell completions, all from the one
// description of the modes.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "KorvaniTuner/Modes.h"
#include "KorvaniTuner/Modusbeschreibung.h"
#include "PelmarCore/TuningMath.h"
#include "PelmarCore/TuningPreset.h"
#include "cli/DateiEngine.h"
#include "cli/Texte.h"

namespace korvani::cli {
namespace {

constexpr std::size_t kSpalte = 34;  // where the explanations start in --help

std::size_t zeichen(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

bool hatOptionen(const Modusbeschreibung& m) {
  return std::any_of(m.optionen.begin(), m.optionen.end(), [](const Option& o) { return o.name != "--help"; });
}

// "--umstimmen <in> <out> [options]"
std::string aufruf(const Modusbeschreibung& m, bool mitOptionen) {
  std::string s(m.flag);
  for (const Argument& a : m.argumente) s += " " + std::string(a.name);
  if (mitOptionen && hatOptionen(m)) s += " " + tx("help.options.placeholder");
  return s;
}

std::string zeile(std::string links, const std::string& rechts, std::size_t spalte) {
  links = "  " + links;
  if (zeichen(links) + 2 > spalte) return links + "\n" + std::string(spalte, ' ') + rechts + "\n";
  return links + std::string(spalte - zeichen(links), ' ') + rechts + "\n";
}

std::string optionsName(const Option& o) {
  std::string s(o.name);
  if (o.name == "--help") s = "-h, --help";
  if (!o.wert.empty()) s += " " + std::string(o.wert);
  return s;
}

// Words wrapped to `breite` characters, every line indented by `einzug`.
std::string umbrochen(std::string_view text, std::size_t breite, std::size_t einzug) {
  std::string out, reihe;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t ende = text.find(' ', start);
    if (ende == std::string_view::npos) ende = text.size();
    const std::string_view wort = text.substr(start, ende - start);
    if (!reihe.empty() && zeichen(reihe) + 1 + zeichen(wort) > breite) {
      out += std::string(einzug, ' ') + reihe + "\n";
      reihe.clear();
    }
    if (!wort.empty()) reihe += (reihe.empty() ? "" : " ") + std::string(wort);
    start = ende + 1;
  }
  if (!reihe.empty()) out += std::string(einzug, ' ') + reihe + "\n";
  return out;
}

// One line per preset: its id, the note it moves and the A4 that follows
// ("528   C5 = 528 Hz, A4 ≈ 444.0 Hz").
std::vector<std::string> presetZeilen() {
  std::vector<std::string> v;
  for (const TuningPreset& p : TuningPreset::all()) {
    std::string s = p.id + std::string(p.id.size() < 6 ? 6 - p.id.size() : 1, ' ');
    const double a4 = 440.0 * p.factor;
    if (p.referenceNote && p.targetHz && *p.referenceNote != "A4") {
      s += *p.referenceNote + " = " + zahlText(*p.targetHz, 0) + " Hz, A4 \u2248 " + zahlText(a4, 1) + " Hz";
    } else {
      s += "A4 = " + zahlText(a4, 0) + " Hz";
    }
    v.push_back(s);
  }
  return v;
}

std::string erklaerung(const Modusbeschreibung& m) {
  if (m.erklaerung.empty()) return {};
  std::string t = tx(m.erklaerung, {a4Bereich(), engineNamen()});
  return t;
}

std::vector<std::string> werteListe(Werte w) {
  std::vector<std::string> v;
  switch (w) {
    case Werte::preset:
      for (const TuningPreset& p : TuningPreset::all()) v.push_back(p.id);
      break;
    case Werte::engine:
      for (const EngineName& e : kEngineNamen) v.emplace_back(e.name);
      break;
    case Werte::probenformat:
      for (const std::string_view f : kProbenformate) v.emplace_back(f);
      break;
    case Werte::schalter:
      for (const std::string_view f : kSchalter) v.emplace_back(f);
      break;
    case Werte::anAus: v = {"an", "aus"}; break;
    default: break;
  }
  return v;
}

std::string verbunden(const std::vector<std::string>& v, std::string_view trenner) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : std::string(trenner)) + x;
  return s;
}

// roff: backslashes escaped, minus signs as \-, a leading dot or quote guarded.
std::string roff(std::string_view text) {
  std::string s;
  for (const char c : text) {
    if (c == '\\') s += "\\e";
    else if (c == '-') s += "\\-";
    else s += c;
  }
  std::string out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t ende = s.find('\n', start);
    if (ende == std::string::npos) ende = s.size();
    std::string z = s.substr(start, ende - start);
    if (!z.empty() && (z[0] == '.' || z[0] == '\'')) z = "\\&" + z;
    out += z + (ende < s.size() ? "\n" : "");
    start = ende + 1;
  }
  return out;
}

std::string roffAufruf(const Modusbeschreibung& m) {
  std::string s = "\\fB" + roff(m.flag) + "\\fR";
  for (const Argument& a : m.argumente) s += " \\fI" + roff(a.name) + "\\fR";
  return s;
}

// zsh _arguments descriptions: brackets, colons and quotes taken out.
std::string zshText(std::string_view t) {
  std::string s;
  for (const char c : t) {
    if (c == '[' || c == ']') s += c == '[' ? '(' : ')';
    else if (c == ':') s += "\\:";
    else if (c == '\'') s += "'\\''";
    else s += c;
  }
  return s;
}

}  // namespace

std::string hilfeText() {
  std::string s = tx("help.usage") + "\n";
  for (const Modusbeschreibung& m : kModi) {
    std::string links = aufruf(m, true);
    if (!m.kurz.empty()) links = std::string(m.kurz) + ", " + links;
    s += zeile(links, tx(m.hilfe), kSpalte);
  }
  s += "\n" + tx("help.footer") + "\n";
  return s;
}

std::string modusHilfeText(std::string_view flag) {
  const Modusbeschreibung* m = findeModus(flag);
  if (m == nullptr) return hilfeText();
  std::string s = tx("help.usage.mode", {aufruf(*m, true)}) + "\n" + tx(m->hilfe) + "\n";
  if (const std::string e = erklaerung(*m); !e.empty()) s += "\n" + umbrochen(e, 76, 0);
  if (!m->optionen.empty()) {
    s += "\n" + tx("help.options") + "\n";
    for (const Option& o : m->optionen) s += zeile(optionsName(o), tx(o.hilfe, {a4Bereich(), engineNamen()}), 30);
  }
  const bool mitPreset = std::any_of(m->optionen.begin(), m->optionen.end(),
                                     [](const Option& o) { return o.werte == Werte::preset; });
  if (mitPreset) {
    s += "\n" + tx("help.presets") + "\n";
    for (const std::string& z : presetZeilen()) s += "  " + z + "\n";
  }
  return s;
}

std::string manSeite(std::string_view version, std::string_view datum) {
  std::string s = ".\\\" Generated from the program's description of its modes; do not edit.\n";
  s += ".TH KORVANI\\-TUNER 1 \"" + std::string(datum) + "\" \"korvani\\-tuner " + std::string(version) + "\" \"" +
       roff(tx("help.man.section")) + "\"\n";
  s += ".SH " + roff(tx("help.man.name")) + "\nkorvani\\-tuner \\- " + roff(tx("help.man.what")) + "\n";
  s += ".SH " + roff(tx("help.man.synopsis")) + "\n";
  for (const Modusbeschreibung& m : kModi) {
    s += ".B korvani\\-tuner\n" + roffAufruf(m);
    if (hatOptionen(m)) s += " [\\fI" + roff(tx("help.options.word")) + "\\fR]";
    s += "\n.br\n";
  }
  s += ".SH " + roff(tx("help.man.description")) + "\n" + roff(tx("help.man.body")) + "\n";
  s += ".SH " + roff(tx("help.man.modes")) + "\n";
  for (const Modusbeschreibung& m : kModi) {
    s += ".TP\n" + roffAufruf(m) + "\n" + roff(tx(m.hilfe)) + "\n";
    if (const std::string e = erklaerung(m); !e.empty()) s += ".IP\n" + roff(e) + "\n";
    bool erste = true;
    for (const Option& o : m.optionen) {
      if (o.name == "--help") continue;
      if (erste) s += ".RS\n";
      erste = false;
      s += ".TP\n\\fB" + roff(o.name) + "\\fR";
      if (!o.wert.empty()) s += " \\fI" + roff(o.wert) + "\\fR";
      s += "\n" + roff(tx(o.hilfe, {a4Bereich(), engineNamen()})) + "\n";
    }
    if (!erste) s += ".RE\n";
  }
  s += ".SH " + roff(tx("help.presets")) + "\n";
  for (const std::string& z : presetZeilen()) s += roff(z) + "\n.br\n";
  s += ".SH " + roff(tx("help.man.environment")) + "\n" + roff(tx("help.man.environment.body")) + "\n";
  s += ".SH " + roff(tx("help.man.files")) + "\n" + roff(tx("help.man.files.body")) + "\n";
  s += ".SH " + roff(tx("help.man.exit")) + "\n" + roff(tx("help.man.exit.body")) + "\n";
  s += ".SH " + roff(tx("help.man.seealso")) + "\n.BR sox (1),\n.BR pw\\-play (1)\n";
  return s;
}

std::string bashVervollstaendigung() {
  std::string alle;
  for (const Modusbeschreibung& m : kModi) alle += (alle.empty() ? "" : " ") + std::string(m.flag);
  std::string s =
      "# bash completion for korvani-tuner; generated from the program's description of its modes.\n"
      "_korvani_tuner() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "  COMPREPLY=()\n"
      "  if [[ $COMP_CWORD -eq 1 ]]; then\n"
      "    COMPREPLY=($(compgen -W '" + alle + " -h' -- \"$cur\"))\n"
      "    return\n"
      "  fi\n"
      "  # Arguments of an option.\n"
      "  case $prev in\n";
  std::vector<std::string> gesehen;
  for (const Modusbeschreibung& m : kModi)
    for (const Option& o : m.optionen) {
      if (o.wert.empty() || std::find(gesehen.begin(), gesehen.end(), o.name) != gesehen.end()) continue;
      gesehen.emplace_back(o.name);
      const std::vector<std::string> w = werteListe(o.werte);
      s += "    " + std::string(o.name) + ") COMPREPLY=(" +
           (w.empty() ? std::string() : "$(compgen -W '" + verbunden(w, " ") + "' -- \"$cur\")") + "); return ;;\n";
    }
  s += "  esac\n"
       "  local n=0 i\n"
       "  for ((i = 2; i < COMP_CWORD; i++)); do\n"
       "    case ${COMP_WORDS[i]} in\n";
  for (const std::string& g : gesehen) s += "      " + g + ") ((i++)) ;;\n";
  s += "      -*) ;;\n"
       "      *) ((n++)) ;;\n"
       "    esac\n"
       "  done\n"
       "  case ${COMP_WORDS[1]} in\n";
  for (const Modusbeschreibung& m : kModi) {
    std::string optionen;
    for (const Option& o : m.optionen) optionen += (optionen.empty() ? "" : " ") + std::string(o.name);
    s += "    " + std::string(m.flag) + ")\n";
    s += "      if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W '" + optionen + "' -- \"$cur\")); return; fi\n";
    s += "      case $n in\n";
    for (std::size_t i = 0; i < m.argumente.size(); ++i) {
      const Argument& a = m.argumente[i];
      const std::vector<std::string> w = werteListe(a.werte);
      std::string was;
      if (a.werte == Werte::datei || a.werte == Werte::audiodatei) was = "$(compgen -f -- \"$cur\")";
      else if (!w.empty()) was = "$(compgen -W '" + verbunden(w, " ") + "' -- \"$cur\")";
      s += "        " + std::to_string(i) + ") COMPREPLY=(" + was + ") ;;\n";
    }
    s += "      esac ;;\n";
  }
  s += "  esac\n"
       "}\n"
       "complete -o filenames -F _korvani_tuner korvani-tuner\n";
  return s;
}

std::string zshVervollstaendigung() {
  std::string s =
      "#compdef korvani-tuner\n"
      "# zsh completion for korvani-tuner; generated from the program's description of its modes.\n"
      "_korvani_tuner() {\n"
      "  local -a modes\n"
      "  modes=(\n";
  for (const Modusbeschreibung& m : kModi)
    s += "    '" + zshText(m.flag) + ":" + zshText(tx(m.hilfe)) + "'\n";
  s += "  )\n"
       "  if (( CURRENT == 2 )); then\n"
       "    _describe -t modes 'mode' modes\n"
       "    return\n"
       "  fi\n"
       "  local mode=$words[2]\n"
       "  words=($words[1] $words[3,-1])\n"
       "  (( CURRENT-- ))\n"
       "  case $mode in\n";
  for (const Modusbeschreibung& m : kModi) {
    s += "    " + std::string(m.flag) + ")\n      _arguments";
    for (const Option& o : m.optionen) {
      s += " \\\n        '" + std::string(o.name) + "[" + zshText(tx(o.hilfe, {a4Bereich(), engineNamen()})) + "]";
      if (!o.wert.empty()) {
        const std::vector<std::string> w = werteListe(o.werte);
        s += ":" + zshText(o.wert) + ":" + (w.empty() ? std::string(" ") : "(" + verbunden(w, " ") + ")");
      }
      s += "'";
    }
    for (std::size_t i = 0; i < m.argumente.size(); ++i) {
      const Argument& a = m.argumente[i];
      const std::vector<std::string> w = werteListe(a.werte);
      std::string was = a.werte == Werte::datei || a.werte == Werte::audiodatei ? "_files"
                        : w.empty()                                              ? " "
                                                                                 : "(" + verbunden(w, " ") + ")";
      s += " \\\n        '" + std::to_string(i + 1) + ":" + zshText(a.name) + ":" + was + "'";
    }
    s += " ;;\n";
  }
  s += "  esac\n"
       "}\n"
       "_korvani_tuner \"$@\"\n";
  return s;
}

}  // namespace korvani::cli
