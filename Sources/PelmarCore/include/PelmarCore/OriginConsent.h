// Per-origin consent for the status route, kept in "einwilligungen.json".
// Thread safety: every public member may be called from any thread; a mutex
// guards the entries and the pending question, and file writes are serialised
// by a second mutex so they land in the order the decisions were made. The
// file is never written while the entry lock is held.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvani {

class OriginConsent {
 public:
  using Zeitpunkt = std::chrono::system_clock::time_point;

  enum class Decision { allowed, denied };

  struct Entry {
    std::string origin;
    Decision decision = Decision::denied;
    Zeitpunkt decidedAt;
    bool operator==(const Entry&) const = default;
  };

  struct Outcome {
    enum class Art { allow, refuse, refuseAndAsk };
    Art art = Art::refuse;
    std::string origin;  // for `refuseAndAsk`: the origin to ask about

    static Outcome allow() { return {Art::allow, {}}; }
    static Outcome refuse() { return {Art::refuse, {}}; }
    static Outcome refuseAndAsk(std::string o) { return {Art::refuseAndAsk, std::move(o)}; }
    bool operator==(const Outcome&) const = default;
  };

  static constexpr std::string_view dateiname = "einwilligungen.json";
  // The ask timeout the application passes: one question per minute.
  static constexpr double fragepauseSekunden = 60.0;

  // Loads the file; a missing, unreadable or malformed file gives an empty
  // store. A malformed file stays where it is until the first save, which first
  // moves it aside to "einwilligungen.json.defekt" (or "...defekt-2", ...), so
  // the user's old decisions are never simply overwritten.
  // An empty `now` means the system clock.
  OriginConsent(std::filesystem::path storeURL, double askTimeoutSekunden, std::function<Zeitpunkt()> now);

  OriginConsent(const OriginConsent&) = delete;
  OriginConsent& operator=(const OriginConsent&) = delete;

  // The decision for the Origin header of a status request. Raises at most one
  // question per ask timeout, across all origins.
  [[nodiscard]] Outcome evaluate(const std::optional<std::string>& origin);

  // Whether the user may be asked about this origin at all: http(s), a
  // non-empty host part of letters, digits, ".", "-", ":", "[" and "]" only.
  [[nodiscard]] static bool istFragbar(std::string_view origin);

  // Another process (korvani-tuner --erlauben/--ablehnen) may have changed the
  // file: when its modification time, size or inode differ from what this
  // store last read or wrote, the entries are read again (a malformed file
  // keeps the entries in memory). evaluate, resolve and revoke call it first,
  // so neither an answer nor a save misses a decision made elsewhere. True
  // when the entries were read again.
  bool ladeFremdeAenderungen();

  void resolve(const std::string& origin, Decision decision);
  void revoke(const std::string& origin);
  [[nodiscard]] std::vector<Entry> allEntries() const;

  [[nodiscard]] const std::filesystem::path& storeURL() const noexcept { return storeURL_; }
  // Where a malformed file was moved aside by the last save, if it was.
  [[nodiscard]] std::optional<std::filesystem::path> beiseitegelegt() const;

  // The file format, pure: a pretty-printed array sorted by origin, keys in
  // sorted order, dates as ISO 8601 in UTC without fractional seconds.
  [[nodiscard]] static std::string kodiere(std::vector<Entry> entries);
  // None when anything is wrong; one bad entry rejects the whole file.
  [[nodiscard]] static std::optional<std::vector<Entry>> dekodiere(std::string_view text);
  [[nodiscard]] static std::string isoDatum(Zeitpunkt t);
  [[nodiscard]] static std::optional<Zeitpunkt> ausIsoDatum(std::string_view text);

 private:
  struct Frage {
    std::string origin;
    Zeitpunkt since;
  };

  void speichere();
  // What stat() said of the file when this store last read or wrote it;
  // none when it did not exist.
  struct Dateistand {
    unsigned long long geraet = 0, inode = 0;
    long long groesse = 0, sekunden = 0, nanosekunden = 0;
    bool operator==(const Dateistand&) const = default;
  };
  [[nodiscard]] std::optional<Dateistand> dateistand() const;
  bool ladeFremdeAenderungenGesperrt();  // schreibLock_ held

  const std::filesystem::path storeURL_;
  const double askTimeout_;
  const std::function<Zeitpunkt()> now_;

  mutable std::mutex lock_;  // guards entries_, pending_
  std::map<std::string, Entry> entries_;
  std::optional<Frage> pending_;

  std::mutex schreibLock_;  // serialises saves; taken before lock_, never inside it
  bool dateiDefekt_ = false;
  std::optional<std::filesystem::path> beiseitegelegt_;
  std::optional<Dateistand> gesehen_;  // guarded by schreibLock_
};

// The support folder and the one-time move of the legacy folder.
namespace Einwilligungsablage {
// $XDG_DATA_HOME/KorvaniTuner when XDG_DATA_HOME is an absolute path, else
// $HOME/.local/share/KorvaniTuner; the arguments are the variables' values
// (nullptr = unset). Without a usable HOME the password database's home is used.
[[nodiscard]] std::filesystem::path supportOrdner(const char* xdgDataHome, const char* home);
[[nodiscard]] std::filesystem::path supportOrdner();  // from the environment

struct Uebernahme {
  enum class Art { nichts, uebernommen, fehlgeschlagen };
  Art art = Art::nichts;
  std::string logzeile;  // the line for the system log; empty for `nichts`
};

// Moves "<unter>/MyPelmar" to `nach` when the former exists and the latter does not.
[[nodiscard]] Uebernahme uebernehmeAlteEinwilligungen(const std::filesystem::path& nach,
                                                      const std::filesystem::path& unter);
}  // namespace Einwilligungsablage

}  // namespace korvani
