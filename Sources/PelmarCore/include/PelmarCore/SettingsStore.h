// The user's choices as typed key-value pairs, read the way a per-user
// defaults store reads: a missing key and a value of another type both read
// as none, so a hand-edited or older file can never put a string where a
// bool is expected.
//
// Thread safety: none. The controller owns its store and touches it on the
// main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "PelmarCore/BegrenztesJson.h"
#include "PelmarCore/LogHook.h"

namespace korvani {

using SettingsValue = std::variant<bool, std::int64_t, double, std::string>;

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  // Presence of the key, whatever the type of its value.
  [[nodiscard]] virtual bool contains(std::string_view key) const = 0;
  [[nodiscard]] virtual std::optional<bool> boolValue(std::string_view key) const = 0;
  [[nodiscard]] virtual std::optional<std::int64_t> integerValue(std::string_view key) const = 0;
  // A stored integer reads as a double too (a hand-written 432 means 432.0).
  [[nodiscard]] virtual std::optional<double> doubleValue(std::string_view key) const = 0;
  [[nodiscard]] virtual std::optional<std::string> stringValue(std::string_view key) const = 0;

  // Each call is durable when it returns (for the file store: one atomic
  // write). A double that is not finite has no JSON form and is refused; the
  // previous value stays.
  virtual void setValue(std::string_view key, SettingsValue value) = 0;
  // Several keys in one write.
  virtual void setValues(const std::vector<std::pair<std::string, SettingsValue>>& values) = 0;
  virtual void remove(std::string_view key) = 0;

  // The keys another program changed in the backing file since the last
  // look, their new values already taken in; empty for a store without a
  // file. A running program calls it now and then to take up a change made
  // with `korvani-tuner --schalte` or by hand.
  [[nodiscard]] virtual std::vector<std::string> aenderungenVonAussen() { return {}; }

  void setBool(std::string_view key, bool v) { setValue(key, SettingsValue(std::in_place_type<bool>, v)); }
  void setInteger(std::string_view key, std::int64_t v) { setValue(key, SettingsValue(std::in_place_type<std::int64_t>, v)); }
  void setDouble(std::string_view key, double v) { setValue(key, SettingsValue(std::in_place_type<double>, v)); }
  void setString(std::string_view key, std::string v) { setValue(key, SettingsValue(std::in_place_type<std::string>, std::move(v))); }
};

// The store without a file: tests, and the read-only preview mode.
class MemorySettingsStore : public SettingsStore {
 public:
  MemorySettingsStore() = default;
  explicit MemorySettingsStore(nlohmann::json values, LogHook logHook = {});

  [[nodiscard]] bool contains(std::string_view key) const override;
  [[nodiscard]] std::optional<bool> boolValue(std::string_view key) const override;
  [[nodiscard]] std::optional<std::int64_t> integerValue(std::string_view key) const override;
  [[nodiscard]] std::optional<double> doubleValue(std::string_view key) const override;
  [[nodiscard]] std::optional<std::string> stringValue(std::string_view key) const override;
  void setValue(std::string_view key, SettingsValue value) override;
  void setValues(const std::vector<std::pair<std::string, SettingsValue>>& values) override;
  void remove(std::string_view key) override;

  // Everything stored, unknown keys and wrongly typed values included.
  [[nodiscard]] const nlohmann::json& snapshot() const noexcept { return values_; }
  // Number of completed changes (each setValue, setValues or remove that changed the map).
  [[nodiscard]] std::uint64_t changeCount() const noexcept { return changes_; }

 protected:
  // Called after the map changed; the file store writes there.
  virtual void changed() {}
  // Replaces the whole map without announcing a change (loading a file).
  void load(nlohmann::json values);
  void log(LogLevel level, std::string_view message) const;
  LogHook log_;

 private:
  const nlohmann::json* find(std::string_view key) const;
  bool put(std::string_view key, const SettingsValue& value);

  nlohmann::json values_ = nlohmann::json::object();
  std::uint64_t changes_ = 0;
};

// The store in $XDG_CONFIG_HOME/korvani-tuner/settings.json.
//
// Reading: a missing file is an empty store. A file that does not parse (or
// is not a JSON object) is renamed to settings.json.defekt (or .defekt-2 …
// when that exists) before anything is written, with a log line; the store
// starts empty. If it cannot be moved aside, or cannot be read at all, the
// store stays in memory for this run and never overwrites it.
//
// A file larger or more deeply nested than settings ever are counts as one
// that does not parse (see BegrenztesJson).
//
// Writing: every change rewrites the whole file atomically (temporary file
// in the same folder, fsync, rename, fsync of the folder). A failed write is
// logged once, with the path and the reason, until a write succeeds again;
// the values stay in memory and apply for this run.
//
// Another writer (the command line, a hand edit) may replace the file while a
// program holds the store. Before each write, and in aenderungenVonAussen(),
// a file that changed since it was last read or written is merged in: a key
// changed there and not here takes the file's value, so no writer's change
// is lost. A file that does not parse then is left alone (and logged).
class JsonSettingsStore final : public MemorySettingsStore {
 public:
  explicit JsonSettingsStore(std::filesystem::path file, LogHook logHook = {});
  // One writer per file.
  JsonSettingsStore(const JsonSettingsStore&) = delete;
  JsonSettingsStore& operator=(const JsonSettingsStore&) = delete;

  // $XDG_CONFIG_HOME/korvani-tuner/settings.json
  [[nodiscard]] static std::filesystem::path defaultPath();

  // The file's values in a store that never writes and never moves a broken
  // file aside (the read-only preview modes). Empty, with a log line, when
  // the file cannot be read or parsed.
  [[nodiscard]] static MemorySettingsStore readOnlyCopy(const std::filesystem::path& file, LogHook logHook = {});

  // The file's text as the store reads it: a JSON object within the limits of
  // BegrenztesJson::einstellungen, or none with the reason.
  [[nodiscard]] static BegrenztesJson::Gelesen dekodiere(std::string_view text);
  // The file's text for these values: indented, one key per line.
  [[nodiscard]] static std::string kodiere(const nlohmann::json& werte);

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return file_; }
  // False while the store keeps to memory (see above).
  [[nodiscard]] bool writable() const noexcept { return writable_; }
  [[nodiscard]] bool lastWriteSucceeded() const noexcept { return lastWriteOk_; }

  [[nodiscard]] std::vector<std::string> aenderungenVonAussen() override;

 private:
  // What identifies one version of the file: an atomic replace makes a new inode.
  struct Dateistand {
    std::uint64_t geraet = 0, inode = 0, groesse = 0;
    std::int64_t mtimeNs = 0;
    friend bool operator==(const Dateistand&, const Dateistand&) = default;
  };
  [[nodiscard]] std::optional<Dateistand> dateistand() const;
  // Merges a file that changed since `stand_` into memory (see above).
  void gleicheAb();
  void merkeStand();

  void changed() override;

  std::filesystem::path file_;
  bool writable_ = true;
  bool lastWriteOk_ = true;
  std::optional<Dateistand> stand_;           // the file as last read or written
  nlohmann::json basis_ = nlohmann::json::object();  // its values then
  std::vector<std::string> vonAussen_;        // keys taken from the file, not yet reported
  bool fehlerGemeldet_ = false;
  bool failureLogged_ = false;
};

// $XDG_CONFIG_HOME when it is set to an absolute path, else $HOME/.config
// (the home from the password database when HOME is unset).
[[nodiscard]] std::filesystem::path xdgConfigHome();

// Writes `contents` to `file` so that a reader sees the old or the new file,
// never a part: temporary file beside it, write, fsync, rename, fsync of the
// folder. Creates missing folders (mode 0700). `mode` is the new file's mode.
[[nodiscard]] bool writeFileAtomically(const std::filesystem::path& file, std::string_view contents,
                                       std::error_code& ec, unsigned mode = 0600);

}  // namespace korvani
