/*
 * Switches the start at login on and off through a desktop entry in the XDG autostart folder. The
 * file is the only record: status() parses it each time, registerEntry() writes it and
 * unregisterEntry() deletes it. An entry that the desktop has switched off counts as
 * requiresApproval and is not overwritten. schalte() works out the state of a settings switch by
 * requesting the change and then reading the status back.
 */
#include "KorvaniTuner/Platform/LaunchAtLogin.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "PelmarCore/SettingsStore.h"

namespace korvani::LaunchAtLogin {

namespace fs = std::filesystem;

namespace {

// The static is built on first use, so a hook can be set at any point of start-up. While it is
// empty, messages go to stderr.
LogHook& prozessHook() {
  static LogHook hook;
  return hook;
}

void schreibeLog(const LogHook& log, LogLevel level, const std::string& message) {
  if (log) {
    log(level, message);
  } else {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(kategorie.size()), kategorie.data(), message.c_str());
  }
}

// tolower is undefined for negative values, so the bytes pass through as unsigned char.
std::string kleingeschrieben(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string ohneRand(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return {};
  const auto b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// The whole path as one quoted Exec argument: inside the quotes ", `, $ and
// the backslash take a backslash, % is doubled (field codes), and the line as a whole is a
// string value, whose backslashes are doubled once more. So no path can add
// an argument or a field code to the command.
std::string execArgument(const std::string& pfad) {
  std::string quoted = "\"";
  for (const char c : pfad) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The second pass doubles the backslashes of the first: $ in the path becomes \$ and then \\$,
  // and a single backslash ends up as four.
  std::string value;
  for (const char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

}  // namespace

// When the link cannot be read, `programm` stays empty; eintrag() then returns no text and
// registering fails with a message.
Ort standardOrt() {
  Ort ort;
  ort.autostartOrdner = xdgConfigHome() / "autostart";
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // A binary replaced while running still names its new file.
    std::string s = exe.string();
    // The kernel appends this suffix to the link once the running file has been unlinked. Left in
    // place, it would put a path into the entry that does not exist.
    constexpr std::string_view geloescht = " (deleted)";
    if (s.size() > geloescht.size() && s.compare(s.size() - geloescht.size(), geloescht.size(), geloescht) == 0) {
      s.erase(s.size() - geloescht.size());
    }
    ort.programm = s;
  }
  return ort;
}

// Returns an empty string for a path that is empty, relative or contains control characters. A
// newline, for example, would end the Exec line and let the rest of the path act as a key of its
// own.
std::string eintrag(const fs::path& programm) {
  const std::string pfad = programm.string();
  if (pfad.empty() || pfad.front() != '/') return {};
  for (const char c : pfad) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
  }
  std::string t;
  t += "[Desktop Entry]\n";
  t += "Type=Application\n";
  t += "Name=KORVANI Dedid\n";
  t += "Comment=Stimmt den Systemton um\n";
  // Without a mode: the tray application, as on the desktop.
  t += "Exec=" + execArgument(pfad) + "\n";
  t += "Icon=korvani-tuner\n";
  t += "Terminal=false\n";
  t += "NoDisplay=true\n";
  t += "X-GNOME-Autostart-enabled=true\n";
  return t;
}

// A file that cannot be opened counts as not registered. Only keys of the [Desktop Entry] group
// matter, and one that switches the entry off is not undone by a later line. Keys must match
// exactly, while values ignore case: "Hidden = TRUE" switches off.
Status status(const Ort& ort) {
  const fs::path datei = ort.autostartOrdner / dateiname;
  std::ifstream in(datei);
  if (!in) return Status::notRegistered;
  bool inGruppe = false;
  bool abgeschaltet = false;
  std::string zeile;
  while (std::getline(in, zeile)) {
    zeile = ohneRand(zeile);
    if (zeile.empty() || zeile.front() == '#') continue;
    if (zeile.front() == '[') {
      inGruppe = zeile == "[Desktop Entry]";
      continue;
    }
    if (!inGruppe) continue;
    const auto gleich = zeile.find('=');
    if (gleich == std::string::npos) continue;
    const std::string schluessel = ohneRand(zeile.substr(0, gleich));
    const std::string wert = kleingeschrieben(ohneRand(zeile.substr(gleich + 1)));
    if (schluessel == "Hidden" && wert == "true") abgeschaltet = true;
    if (schluessel == "X-GNOME-Autostart-enabled" && wert == "false") abgeschaltet = true;
  }
  return abgeschaltet ? Status::requiresApproval : Status::enabled;
}

bool registerEntry(const Ort& ort, std::string& fehler) {
  // Comes before any writing, because the new text contains X-GNOME-Autostart-enabled=true and
  // would undo the choice made in the desktop's settings.
  if (status(ort) == Status::requiresApproval) {
    fehler = "in den Autostart-Einstellungen des Desktops abgeschaltet";
    return false;
  }
  const std::string text = eintrag(ort.programm);
  if (text.empty()) {
    fehler = "Programmpfad unbrauchbar: \"" + ort.programm.string() + "\"";
    return false;
  }
  std::error_code ec;
  if (!writeFileAtomically(ort.autostartOrdner / dateiname, text, ec, 0644)) {
    fehler = (ort.autostartOrdner / dateiname).string() + ": " + ec.message();
    return false;
  }
  return true;
}

bool unregisterEntry(const Ort& ort, std::string& fehler) {
  std::error_code ec;
  // Removing a file that does not exist sets no error, so switching off twice succeeds both times.
  fs::remove(ort.autostartOrdner / dateiname, ec);
  if (ec) {
    fehler = (ort.autostartOrdner / dateiname).string() + ": " + ec.message();
    return false;
  }
  return true;
}

bool set(bool an, const Ort& ort, const LogHook& log) {
  std::string fehler;
  const bool ok = an ? registerEntry(ort, fehler) : unregisterEntry(ort, fehler);
  if (ok) {
    schreibeLog(log, LogLevel::info, std::string("Autostart ") + (an ? "ein" : "aus") + "geschaltet.");
  } else {
    schreibeLog(log, LogLevel::error, "Autostart liess sich nicht umschalten: " + fehler);
  }
  return ok;
}

bool set(bool an) { return set(an, standardOrt(), prozessHook()); }

Status status() { return status(standardOrt()); }

// The result follows what `lesen` reports, not what `setzen` returns. Switching on an entry the
// desktop has disabled gives requiresApproval: the switch falls back to off and the approval flag
// is set. Without `lesen` the status counts as not registered, so switching on falls back to off
// with no flag.
Schalter schalte(bool v, Schalter jetzt, const std::function<bool(bool)>& setzen,
                 const std::function<Status()>& lesen) {
  // Without a change nothing is written, and the approval flag keeps its value.
  if (v == jetzt.launchAtLogin) return jetzt;
  jetzt.launchAtLogin = v;
  if (setzen) (void)setzen(v);  // the outcome is read back from the status below
  const Status s = lesen ? lesen() : Status::notRegistered;
  if ((s == Status::enabled) == v) {
    jetzt.launchAtLoginNeedsApproval = false;
  } else {
    jetzt.launchAtLoginNeedsApproval = s == Status::requiresApproval;
    // Also covers a failed switch-off: the entry is still enabled, so the switch returns to on.
    jetzt.launchAtLogin = s == Status::enabled;
  }
  return jetzt;
}

void setLogHook(LogHook hook) { prozessHook() = std::move(hook); }

}  // namespace korvani::LaunchAtLogin
