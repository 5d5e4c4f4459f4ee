// Launch at login as an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/korvani-tuner.desktop starts the program in its
// service mode when the user logs in.
//
// States: enabled (our file is there and switched on); requiresApproval (the
// file is there but the user switched it off in the desktop's autostart
// settings, Hidden=true or X-GNOME-Autostart-enabled=false: as with a login
// item the user disabled, registering again does not override that choice);
// notRegistered (no file).
//
// Main thread only; every call is synchronous.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "PelmarCore/LogHook.h"

namespace korvani::LaunchAtLogin {

inline constexpr std::string_view kategorie = "LaunchAtLogin";
inline constexpr std::string_view dateiname = "korvani-tuner.desktop";

enum class Status { enabled, requiresApproval, notRegistered };

// Where the entry lives and what it starts.
struct Ort {
  std::filesystem::path autostartOrdner;  // $XDG_CONFIG_HOME/autostart
  std::filesystem::path programm;         // the executable's real path
};

// The running program in the user's autostart folder.
[[nodiscard]] Ort standardOrt();

// The entry's text for `programm`; empty when the path cannot be written into
// an Exec line (a line break in it).
[[nodiscard]] std::string eintrag(const std::filesystem::path& programm);

// Writes the entry atomically. Fails (with a reason) when the user disabled
// the existing entry, or when the file cannot be written.
[[nodiscard]] bool registerEntry(const Ort& ort, std::string& fehler);
// Removes the entry; a missing entry is success.
[[nodiscard]] bool unregisterEntry(const Ort& ort, std::string& fehler);
[[nodiscard]] Status status(const Ort& ort);

// Switches on or off, logging "Autostart eingeschaltet." / "Autostart
// ausgeschaltet." at info level, or "Autostart liess sich nicht umschalten:
// <reason>" at error level, through `log` (category "LaunchAtLogin").
bool set(bool an, const Ort& ort, const LogHook& log);
// The same at standardOrt() with the hook of setLogHook().
bool set(bool an);
[[nodiscard]] Status status();

// The controller's switch: `launchAtLogin` and `launchAtLoginNeedsApproval`.
struct Schalter {
  bool launchAtLogin = false;
  bool launchAtLoginNeedsApproval = false;
  bool operator==(const Schalter&) const = default;
};

// Writing `launchAtLogin` with v: nothing when v is the present value;
// otherwise v is stored, `setzen(v)` switches once, and the status read after
// it decides: the system did what was asked (approval flag cleared), or the
// switch falls back to the real state with the approval flag when the system
// waits for the user.
[[nodiscard]] Schalter schalte(bool v, Schalter jetzt, const std::function<bool(bool)>& setzen,
                               const std::function<Status()>& lesen);

// The hook set(bool) logs through; the application wires it to the system log
// with the category above. Without one, lines go to standard error.
void setLogHook(LogHook hook);

}  // namespace korvani::LaunchAtLogin
