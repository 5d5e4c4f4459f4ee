/*
 * Keeps settings as a JSON object in memory and, in the file-backed store, mirrors them to disk.
 * Typed getters return nothing on a missing key or wrong type, and setters go through put and then
 * the changed hook, where JsonSettingsStore merges foreign edits and writes the file atomically.
 * stand_ and basis_ describe the last state shared with the file and are the ground for that
 * merge. Once writable_ is false, the file is neither compared nor written, and changes last until
 * the process ends.
 */
#include "PelmarCore/SettingsStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace korvani {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- memory store ----------------------------------------------------------

MemorySettingsStore::MemorySettingsStore(json values, LogHook logHook) : log_(std::move(logHook)) {
  // Anything but an object is ignored, because lookups by key rely on one.
  if (values.is_object()) values_ = std::move(values);
}

// Replaces the values without counting a change or calling changed, so loading from the file does
// not cause a write.
void MemorySettingsStore::load(json values) {
  if (values.is_object()) values_ = std::move(values);
}

void MemorySettingsStore::log(LogLevel level, std::string_view message) const {
  if (log_) log_(level, message);
}

// The pointer leads into values_ and must not be kept across a change.
const json* MemorySettingsStore::find(std::string_view key) const {
  const auto it = values_.find(std::string(key));
  return it == values_.end() ? nullptr : &*it;
}

bool MemorySettingsStore::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<bool> MemorySettingsStore::boolValue(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::int64_t> MemorySettingsStore::integerValue(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr) return std::nullopt;
  // The unsigned case comes first because is_number_integer is true for it too. Values above
  // 9223372036854775807 are refused instead of wrapping to negative ones; a float such as 3.0 is
  // no integer here.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<double> MemorySettingsStore::doubleValue(std::string_view key) const {
  const json* v = find(key);
  // Integers count as well, so a stored 440 reads as 440.0.
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<std::string> MemorySettingsStore::stringValue(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Stores one value without announcing it. NaN and infinity are refused because JSON cannot express
// them, and the former value then stays.
bool MemorySettingsStore::put(std::string_view key, const SettingsValue& value) {
  if (const double* d = std::get_if<double>(&value); d != nullptr && !std::isfinite(*d)) {
    log(LogLevel::error, "KORVANI Dedid: Einstellung \"" + std::string(key) +
                             "\" ohne endlichen Wert nicht gespeichert.");
    return false;
  }
  json& slot = values_[std::string(key)];
  std::visit([&slot](const auto& v) { slot = v; }, value);
  return true;
}

void MemorySettingsStore::setValue(std::string_view key, SettingsValue value) {
  if (!put(key, value)) return;
  ++changes_;
  changed();
}

void MemorySettingsStore::setValues(const std::vector<std::pair<std::string, SettingsValue>>& values) {
  bool any = false;
  // put stands left of the || so that it runs for every pair; the other way round, the first
  // success would skip the rest. The batch ends in a single changed call, hence one file write.
  for (const auto& [key, value] : values) any = put(key, value) || any;
  if (!any) return;
  ++changes_;
  changed();
}

void MemorySettingsStore::remove(std::string_view key) {
  // Removing an absent key is no change and writes nothing.
  if (values_.erase(std::string(key)) == 0) return;
  ++changes_;
  changed();
}

// ---- paths -----------------------------------------------------------------

fs::path xdgConfigHome() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') return fs::path(x);
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') return fs::path(h) / ".config";
  // getpwuid returns shared static storage, so the folder is copied into a path at once.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return fs::path(pw->pw_dir) / ".config";
  }
  return fs::path("/tmp") / ".config";
}

fs::path JsonSettingsStore::defaultPath() { return xdgConfigHome() / "korvani-tuner" / "settings.json"; }

// ---- atomic write ----------------------------------------------------------

namespace {

// write may accept only part of the data, so the rest is sent in further rounds. On failure errno
// is left for the caller to read.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Best effort: the new file is already in place, so a failure here is not reported.
void syncFolder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // the rename itself survives a power cut only with this
  ::close(fd);
}

}  // namespace

// Writes a temporary file in the same folder, flushes it and renames it over the target, so
// readers see the old or the new content. On failure the target keeps its content, the temporary
// file is unlinked and ec holds the reason.
bool writeFileAtomically(const fs::path& file, std::string_view contents, std::error_code& ec,
                         unsigned mode) {
  ec.clear();
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  if (!fs::exists(dir, ec)) {
    if (ec) return false;
    fs::create_directories(dir, ec);
    if (ec) return false;
    // Narrows a newly created folder to its owner; an existing one keeps its permissions.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    ec.clear();  // a folder we could create but not narrow is still usable
  }
  std::string tmpl = (dir / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  // err is a copied argument, so the errno of the failed step outlives close and unlink, which may
  // overwrite it.
  const auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    ec = std::error_code(err, std::generic_category());
    return false;
  };
  // mkstemp creates the file for the owner alone; the requested mode is set before any content
  // goes in.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno);
  if (!writeAll(fd, contents)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  // Handled apart from fail, which would close the same descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    ec = std::error_code(err, std::generic_category());
    return false;
  }
  if (::rename(tmpl.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    ec = std::error_code(err, std::generic_category());
    return false;
  }
  syncFolder(dir);
  return true;
}

// ---- file store ------------------------------------------------------------

namespace {

// settings.json.defekt, or the first free settings.json.defekt-N: an earlier
// broken copy is never overwritten.
fs::path freeAsidePath(const fs::path& file) {
  fs::path aside = file;
  aside += ".defekt";
  std::error_code ec;
  // symlink_status also sees a dangling link, which a plain exists would report as free.
  for (int n = 2; fs::exists(fs::symlink_status(aside, ec)) && n < 1000; ++n) {
    aside = file;
    aside += ".defekt-" + std::to_string(n);
  }
  return aside;
}

}  // namespace

// Three outcomes: a missing file gives an empty store, a file that cannot be read turns writing
// off so it is not replaced, and a file with bad content is renamed aside so that the store can
// start fresh.
JsonSettingsStore::JsonSettingsStore(fs::path file, LogHook logHook) : file_(std::move(file)) {
  log_ = std::move(logHook);
  std::error_code ec;
  const auto st = fs::status(file_, ec);
  if (ec || !fs::exists(st)) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      writable_ = false;
      log(LogLevel::error, "KORVANI Dedid: Einstellungen " + file_.string() + " nicht lesbar (" +
                               ec.message() + "); Änderungen bleiben bis zum Ende im Speicher.");
    }
    return;  // first launch: an empty store
  }

  // Folders, pipes and devices count as unreadable; opening a pipe could block the start.
  const auto text = fs::is_regular_file(st)
                        ? BegrenztesJson::liesAnfang(file_, BegrenztesJson::einstellungen.hoechstensBytes)
                        : std::nullopt;
  if (!text) {
    writable_ = false;
    log(LogLevel::error, "KORVANI Dedid: Einstellungen " + file_.string() +
                             " nicht lesbar; Änderungen bleiben bis zum Ende im Speicher.");
    return;
  }

  BegrenztesJson::Gelesen parsed = dekodiere(*text);
  const std::string why = parsed.grund;
  if (parsed.wert) {
    load(std::move(*parsed.wert));
    merkeStand();
    return;
  }

  const fs::path aside = freeAsidePath(file_);
  fs::rename(file_, aside, ec);
  if (ec) {
    // The bad file is still in place, so writing is turned off to keep its content.
    writable_ = false;
    log(LogLevel::error, "KORVANI Dedid: Einstellungen " + file_.string() + " unlesbar (" + why +
                             ") und nicht beiseitezulegen (" + ec.message() +
                             "); Änderungen bleiben bis zum Ende im Speicher.");
    return;
  }
  log(LogLevel::error, "KORVANI Dedid: Einstellungen " + file_.string() + " unlesbar (" + why +
                           "); beiseitegelegt als " + aside.filename().string() +
                           ", starte mit Standardwerten.");
}

// When wert is set, it holds an object; otherwise grund says why. Callers can load the result
// without testing its type.
BegrenztesJson::Gelesen JsonSettingsStore::dekodiere(std::string_view text) {
  // A file beyond the limits is treated like one that does not parse.
  BegrenztesJson::Gelesen g = BegrenztesJson::parse(text, BegrenztesJson::einstellungen);
  if (g.wert && !g.wert->is_object()) {
    g.wert.reset();
    g.grund = "kein JSON-Objekt";
  }
  return g;
}

std::string JsonSettingsStore::kodiere(const json& werte) {
  std::string text = werte.dump(2) + "\n";
  // Indenting many small values of a foreign key multiplies their size: a file
  // the store could not read back at the next start is written compactly.
  if (text.size() > BegrenztesJson::einstellungen.hoechstensBytes) text = werte.dump() + "\n";
  return text;
}

// Gives a plain memory store, so changes to it do not reach the file. A bad file is reported but,
// unlike in the constructor, left where it is, and an unreadable one gives an empty store without
// a message.
MemorySettingsStore JsonSettingsStore::readOnlyCopy(const fs::path& file, LogHook logHook) {
  const auto text = BegrenztesJson::liesAnfang(file, BegrenztesJson::einstellungen.hoechstensBytes);
  if (!text) return MemorySettingsStore(json::object(), std::move(logHook));
  json parsed = dekodiere(*text).wert.value_or(json());
  if (!parsed.is_object()) {
    if (logHook) {
      logHook(LogLevel::error, "KORVANI Dedid: Einstellungen " + file.string() + " unlesbar; Standardwerte.");
    }
    parsed = json::object();
  }
  return MemorySettingsStore(std::move(parsed), std::move(logHook));
}

std::optional<JsonSettingsStore::Dateistand> JsonSettingsStore::dateistand() const {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) return std::nullopt;
  return Dateistand{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Call this when memory and file agree, after a load or a successful write. Both fields belong
// together: stand_ detects a later change, and basis_ tells whose change it was.
void JsonSettingsStore::merkeStand() {
  stand_ = dateistand();
  basis_ = snapshot();
}

// Brings foreign edits of the file into memory without writing. Nothing happens while the file's
// identity equals stand_.
void JsonSettingsStore::gleicheAb() {
  if (!writable_) return;
  const std::optional<Dateistand> jetzt = dateistand();
  if (jetzt == stand_) return;
  // A deleted file counts as an empty object, so keys this store has not touched disappear from
  // memory too.
  json datei = json::object();
  if (jetzt) {
    // Read with the same limits as at start.
    const auto text = BegrenztesJson::liesAnfang(file_, BegrenztesJson::einstellungen.hoechstensBytes);
    std::optional<json> gelesen;
    if (text) gelesen = dekodiere(*text).wert;
    if (gelesen) datei = std::move(*gelesen);
    if (!gelesen || !datei.is_object()) {
      // Half a hand edit, say: keep what is known; the next write replaces it.
      if (!fehlerGemeldet_) {
        log(LogLevel::error, "KORVANI Dedid: Einstellungen " + file_.string() +
                                 " von aussen geaendert, aber unlesbar; die bekannten Werte bleiben.");
      }
      fehlerGemeldet_ = true;
      // Remembering the bad state avoids reading it again until the file changes once more. basis_
      // stays, since no new common state was reached.
      stand_ = jetzt;
      return;
    }
  }
  fehlerGemeldet_ = false;
  // Three-way: what the file says wins for every key this store left alone
  // since the common state `basis_`.
  json zusammen = snapshot();
  std::vector<std::string> schluessel;
  for (const json* quelle : {&basis_, &datei, &zusammen})
    for (auto it = quelle->begin(); it != quelle->end(); ++it) schluessel.push_back(it.key());
  std::sort(schluessel.begin(), schluessel.end());
  schluessel.erase(std::unique(schluessel.begin(), schluessel.end()), schluessel.end());
  // No value means the key is absent, which differs from a key holding JSON null.
  const auto wert = [](const json& j, const std::string& k) -> std::optional<json> {
    const auto it = j.find(k);
    if (it == j.end()) return std::nullopt;
    return *it;
  };
  bool anders = false;
  for (const std::string& k : schluessel) {
    const auto dort = wert(datei, k);
    const auto vorher = wert(basis_, k);
    // Takes over a key only if the file changed it and this store did not. With 440 in basis_ and
    // in memory and 432 in the file, 432 is taken; had memory been set to 442, that would stay and
    // go out with the next write.
    if (dort == vorher || wert(zusammen, k) != vorher) continue;
    if (dort) zusammen[k] = *dort;
    else zusammen.erase(k);
    vonAussen_.push_back(k);
    anders = true;
  }
  if (anders) load(std::move(zusammen));
  stand_ = jetzt;
  // The base becomes the file's content, not the merged one, so own unsaved values still count as
  // own changes next time.
  basis_ = std::move(datei);
}

// Hands over the changed keys once and empties the list. Several merges, including those before a
// write, may have added the same key, hence the sorting and removal of duplicates.
std::vector<std::string> JsonSettingsStore::aenderungenVonAussen() {
  gleicheAb();
  std::vector<std::string> k;
  k.swap(vonAussen_);
  std::sort(k.begin(), k.end());
  k.erase(std::unique(k.begin(), k.end()), k.end());
  return k;
}

void JsonSettingsStore::changed() {
  if (!writable_) return;
  // Merging first keeps the full rewrite below from undoing foreign edits. The value just set
  // already differs from basis_, so it survives the merge.
  gleicheAb();
  std::error_code ec;
  // After a failure writable_ stays true, so the next change tries again with the complete values.
  lastWriteOk_ = writeFileAtomically(file_, kodiere(snapshot()), ec);
  if (lastWriteOk_) {
    failureLogged_ = false;  // a later failure is news again
    merkeStand();
    return;
  }
  // A full disk fails every change the same way: one line, not one per click.
  if (failureLogged_) return;
  failureLogged_ = true;
  log(LogLevel::error, "KORVANI Dedid: Einstellungen nicht gespeichert (" + file_.string() + ": " + ec.message() +
                           "); Änderungen gelten bis zum Ende dieses Laufs.");
}

}  // namespace korvani
