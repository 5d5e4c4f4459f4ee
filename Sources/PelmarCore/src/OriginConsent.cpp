/*
 * Decides whether a web origin may talk to the app, and keeps the user's answers in a JSON file
 * that other processes may change as well. evaluate looks up an origin and may open one pending
 * question; resolve and revoke change the answers and save them. Before these three act, the
 * file's stat data are compared with the last known state, and a changed file is read again.
 * schreibLock_ serialises loading and saving, lock_ guards the entries and the pending question;
 * where both are needed, schreibLock_ is taken first.
 */
#include "PelmarCore/OriginConsent.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "PelmarCore/BegrenztesJson.h"
#include "Unicodetext.h"

namespace korvani {
namespace fs = std::filesystem;
namespace {

std::string_view alsText(OriginConsent::Decision d) { return d == OriginConsent::Decision::allowed ? "allowed" : "denied"; }

// Reads the whole file. None when it does not exist; `lesbar` false when it
// exists but cannot be read.
// A file beyond the size limit is read only far enough to be refused.
std::optional<std::string> leseDatei(const fs::path& p, bool& lesbar) {
  lesbar = true;
  std::error_code ec;
  if (!fs::exists(p, ec)) return std::nullopt;
  auto text = BegrenztesJson::liesAnfang(p, BegrenztesJson::einwilligungen.hoechstensBytes);
  if (!text) lesbar = false;
  return text;
}

// Temporary file beside the target, written, flushed to disk, then renamed over
// the target: a crash leaves either the old or the new file, never half of one.
bool schreibeAtomar(const fs::path& ziel, const std::string& inhalt) {
  std::string vorlage = (ziel.parent_path() / (ziel.filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp fills in the X characters, so vorlage holds the real name from here on. The file sits
  // in the target's folder because rename is atomic only within one file system.
  const int fd = ::mkstemp(vorlage.data());
  if (fd < 0) return false;
  const char* p = inhalt.data();
  std::size_t rest = inhalt.size();
  bool gut = true;
  while (rest > 0) {
    const ssize_t n = ::write(fd, p, rest);
    // A signal may interrupt the write before any byte is out; that is repeated, while other
    // errors give up.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      gut = false;
      break;
    }
    p += n;
    rest -= static_cast<std::size_t>(n);
  }
  if (gut && ::fsync(fd) != 0) gut = false;
  // close can report a late write error, so its result counts before the target is replaced.
  if (::close(fd) != 0) gut = false;
  if (gut && ::rename(vorlage.c_str(), ziel.c_str()) != 0) gut = false;
  if (!gut) ::unlink(vorlage.c_str());
  return gut;
}

// Returns -1 unless both characters are ASCII digits. The caller must make sure that pos + 1 lies
// inside the text; ausIsoDatum checks the length first.
int zweiZiffern(std::string_view s, std::size_t pos) {
  const char a = s[pos], b = s[pos + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

// Letters and numbers of any script are allowed, plus the characters needed for dots, hyphens,
// ports and bracketed IPv6 addresses. A slash, an at sign or a space is not, so an origin with a
// path or user part fails.
bool istHostzeichen(std::int32_t cp) {
  if (cp < 0) return false;
  if (cp == '.' || cp == '-' || cp == ':' || cp == '[' || cp == ']') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

}  // namespace

OriginConsent::OriginConsent(fs::path storeURL, double askTimeoutSekunden, std::function<Zeitpunkt()> now)
    : storeURL_(std::move(storeURL)),
      askTimeout_(askTimeoutSekunden),
      now_(now ? std::move(now) : std::function<Zeitpunkt()>([] { return std::chrono::system_clock::now(); })) {
  gesehen_ = dateistand();  // before reading: a change during the read is seen next time
  bool lesbar = true;
  const auto text = leseDatei(storeURL_, lesbar);
  if (!lesbar) {
    // The store starts without entries, and the flag makes the first save move the bad file aside
    // instead of overwriting it.
    dateiDefekt_ = true;
    return;
  }
  if (!text) return;
  const auto gelesen = dekodiere(*text);
  if (!gelesen) {
    dateiDefekt_ = true;
    return;
  }
  for (const auto& e : *gelesen) entries_.insert_or_assign(e.origin, e);  // a later duplicate wins
}

// Gives the stored answer, or refuses and perhaps asks. An unknown origin is refused in either
// case; the outcome differs only in whether the user should be asked now.
OriginConsent::Outcome OriginConsent::evaluate(const std::optional<std::string>& origin) {
  if (!origin || origin->empty()) return Outcome::refuse();
  if (!istFragbar(*origin)) return Outcome::refuse();
  // Must come before lock_ is taken: the reload takes schreibLock_ and then lock_ itself, and
  // std::mutex cannot be locked twice by one thread.
  ladeFremdeAenderungen();
  const Zeitpunkt jetzt = now_();
  std::lock_guard<std::mutex> g(lock_);
  if (auto it = entries_.find(*origin); it != entries_.end())
    return it->second.decision == Decision::allowed ? Outcome::allow() : Outcome::refuse();
  // One question at a time: while it is younger than askTimeout_, other unknown origins, and
  // repeats of the same one, are refused silently. With a timeout of 60 seconds, a request after
  // 59 is refused quietly, and one after 60 replaces the question.
  if (pending_) {
    const double vergangen = std::chrono::duration<double>(jetzt - pending_->since).count();
    if (vergangen < askTimeout_) return Outcome::refuse();
  }
  pending_ = Frage{*origin, jetzt};
  return Outcome::refuseAndAsk(*origin);
}

bool OriginConsent::istFragbar(std::string_view origin) {
  const std::string k = unicodetext::klein(origin);
  if (k == "null") return false;
  std::string_view rest;
  if (k.starts_with("https://")) {
    // rest points into k, so k has to stay alive and unchanged until the check is done.
    rest = std::string_view(k).substr(8);
  } else if (k.starts_with("http://")) {
    rest = std::string_view(k).substr(7);
  } else {
    return false;
  }
  if (rest.empty()) return false;
  bool gut = true;
  unicodetext::jederCodepunkt(rest, [&](std::int32_t cp, std::string_view) {
    if (!istHostzeichen(cp)) gut = false;
  });
  return gut;
}

// Foreign changes are loaded first, because speichere writes the complete list and would otherwise
// drop decisions another process has just saved. schreibLock_ stays held from the load to the end
// of the save.
void OriginConsent::resolve(const std::string& origin, Decision decision) {
  std::lock_guard<std::mutex> s(schreibLock_);
  ladeFremdeAenderungenGesperrt();
  {
    const Zeitpunkt jetzt = now_();
    std::lock_guard<std::mutex> g(lock_);
    entries_.insert_or_assign(origin, Entry{origin, decision, jetzt});
    // A question about a different origin stays open.
    if (pending_ && pending_->origin == origin) pending_.reset();
  }
  // lock_ is already released here, because speichere takes it again through allEntries.
  speichere();
}

// Forgets the answer instead of storing a denial, so the next request from this origin can raise
// the question again.
void OriginConsent::revoke(const std::string& origin) {
  std::lock_guard<std::mutex> s(schreibLock_);
  ladeFremdeAenderungenGesperrt();
  {
    std::lock_guard<std::mutex> g(lock_);
    entries_.erase(origin);
  }
  speichere();
}

std::vector<OriginConsent::Entry> OriginConsent::allEntries() const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<Entry> alle;
  alle.reserve(entries_.size());
  for (const auto& [o, e] : entries_) alle.push_back(e);  // the map is ordered by origin
  return alle;
}

// Empty until a save in this run has moved an undecodable file aside.
std::optional<fs::path> OriginConsent::beiseitegelegt() const {
  std::lock_guard<std::mutex> g(lock_);
  return beiseitegelegt_;
}

// Called with schreibLock_ held and lock_ released.
void OriginConsent::speichere() {
  const std::string text = kodiere(allEntries());
  std::error_code ec;
  fs::create_directories(storeURL_.parent_path(), ec);
  if (ec) return;  // the decision still holds for this run
  if (dateiDefekt_) {
    // Keep the unreadable file's content: move it aside before replacing it.
    std::optional<fs::path> frei;
    // Tries .defekt, then .defekt-2 up to .defekt-999. If none is free, nothing is written and the
    // decision lives in memory only.
    for (int n = 1; n < 1000 && !frei; ++n) {
      fs::path p = storeURL_;
      p += n == 1 ? std::string(".defekt") : ".defekt-" + std::to_string(n);
      if (!fs::exists(p, ec) && !ec) frei = p;
    }
    if (!frei) return;
    fs::rename(storeURL_, *frei, ec);
    // If the rename failed because the file has meanwhile vanished, there is nothing left to keep
    // and the save goes on.
    if (ec && fs::exists(storeURL_)) return;  // not moved: leave it alone rather than overwrite it
    dateiDefekt_ = false;
    if (!ec) {
      std::lock_guard<std::mutex> g(lock_);
      beiseitegelegt_ = *frei;
    }
  }
  // Remembering the new state keeps our own write from looking like a foreign change at the next
  // check.
  if (schreibeAtomar(storeURL_, text)) gesehen_ = dateistand();
}

// Identity of the file as last seen. Saving by rename puts a new inode in place, so a replacement
// of equal size is noticed too. No value means stat failed, as it does for a missing file.
std::optional<OriginConsent::Dateistand> OriginConsent::dateistand() const {
  struct stat st {};
  if (::stat(storeURL_.c_str(), &st) != 0) return std::nullopt;
  Dateistand d;
  d.geraet = static_cast<unsigned long long>(st.st_dev);
  d.inode = static_cast<unsigned long long>(st.st_ino);
  d.groesse = static_cast<long long>(st.st_size);
  d.sekunden = static_cast<long long>(st.st_mtim.tv_sec);
  d.nanosekunden = static_cast<long long>(st.st_mtim.tv_nsec);
  return d;
}

bool OriginConsent::ladeFremdeAenderungen() {
  std::lock_guard<std::mutex> s(schreibLock_);
  return ladeFremdeAenderungenGesperrt();
}

// Needs schreibLock_ held and lock_ free. Returns true only when the entries were replaced. A file
// that has disappeared since the last look counts as an empty list, so deleting it withdraws the
// decisions in memory.
bool OriginConsent::ladeFremdeAenderungenGesperrt() {
  const auto jetzt = dateistand();
  if (jetzt == gesehen_) return false;
  // Stored before reading, so a bad file is not decoded again on every request, while a change
  // during the read shows up at the next check.
  gesehen_ = jetzt;
  std::map<std::string, Entry> neu;
  if (jetzt) {
    bool lesbar = true;
    const auto text = leseDatei(storeURL_, lesbar);
    const auto gelesen = text ? dekodiere(*text) : std::nullopt;
    if (!gelesen) {
      // Keep what we know; the next save moves the bad file aside first.
      if (text || !lesbar) dateiDefekt_ = true;
      return false;
    }
    for (const auto& e : *gelesen) neu.insert_or_assign(e.origin, e);
  }
  // A readable file, or none at all, leaves nothing to move aside.
  dateiDefekt_ = false;
  std::lock_guard<std::mutex> g(lock_);
  // A decision made elsewhere answers the pending question too.
  if (pending_ && neu.count(pending_->origin)) pending_.reset();
  entries_ = std::move(neu);
  return true;
}

// Sorts by origin, so the same entries give the same order in the file.
std::string OriginConsent::kodiere(std::vector<Entry> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.origin < b.origin; });
  nlohmann::json a = nlohmann::json::array();
  for (const auto& e : entries) {
    a.push_back({{"origin", e.origin}, {"decision", alsText(e.decision)}, {"decidedAt", isoDatum(e.decidedAt)}});
  }
  // An origin that is not valid UTF-8 cannot come from a parsed request; replace
  // rather than fail, so one odd entry never blocks saving the others.
  return a.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// All or nothing: one entry with a missing field, wrong type, unknown decision or bad date refuses
// the whole file. Skipping it instead would lose that entry at the next save, whereas a refused
// file is moved aside. Additional fields in an entry are ignored.
std::optional<std::vector<OriginConsent::Entry>> OriginConsent::dekodiere(std::string_view text) {
  // Larger or deeper than any file of decisions: refused like bad JSON.
  auto gelesen = BegrenztesJson::parse(text, BegrenztesJson::einwilligungen);
  if (!gelesen.wert || !gelesen.wert->is_array()) return std::nullopt;
  const nlohmann::json& j = *gelesen.wert;
  std::vector<Entry> alle;
  for (const auto& o : j) {
    if (!o.is_object()) return std::nullopt;
    const auto origin = o.find("origin");
    const auto decision = o.find("decision");
    const auto datum = o.find("decidedAt");
    if (origin == o.end() || decision == o.end() || datum == o.end()) return std::nullopt;
    if (!origin->is_string() || !decision->is_string() || !datum->is_string()) return std::nullopt;
    Entry e;
    e.origin = origin->get<std::string>();
    const auto& d = decision->get_ref<const std::string&>();
    if (d == "allowed") {
      e.decision = Decision::allowed;
    } else if (d == "denied") {
      e.decision = Decision::denied;
    } else {
      return std::nullopt;
    }
    const auto t = ausIsoDatum(datum->get_ref<const std::string&>());
    if (!t) return std::nullopt;
    e.decidedAt = *t;
    alle.push_back(std::move(e));
  }
  return alle;
}

std::string OriginConsent::isoDatum(Zeitpunkt t) {
  using namespace std::chrono;
  // floor rounds down before 1970 as well: half a second before the epoch becomes
  // 1969-12-31T23:59:59Z. It also keeps the time of day from turning negative.
  const auto sek = floor<seconds>(t);
  const auto tag = floor<days>(sek);
  const year_month_day ymd{tag};
  const hh_mm_ss<seconds> uhr{sek - tag};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(uhr.hours().count()), static_cast<int>(uhr.minutes().count()),
                static_cast<int>(uhr.seconds().count()));
  return buf;
}

// "YYYY-MM-DDTHH:MM:SS" followed by "Z" or "+HH:MM" / "-HH:MM"; fractional
// seconds are not part of the format.
std::optional<OriginConsent::Zeitpunkt> OriginConsent::ausIsoDatum(std::string_view s) {
  using namespace std::chrono;
  // 19 characters of date and time, plus one for Z or six for an offset. The fixed positions read
  // below depend on this check.
  if (s.size() != 20 && s.size() != 25) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  const int j1 = zweiZiffern(s, 0), j2 = zweiZiffern(s, 2);
  const int mo = zweiZiffern(s, 5), ta = zweiZiffern(s, 8);
  const int h = zweiZiffern(s, 11), mi = zweiZiffern(s, 14), se = zweiZiffern(s, 17);
  if (j1 < 0 || j2 < 0 || mo < 0 || ta < 0 || h < 0 || mi < 0 || se < 0) return std::nullopt;
  // A leap second written as 60 is refused.
  if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  const year_month_day ymd{year{j1 * 100 + j2}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(ta)}};
  // Catches dates the calendar lacks, such as 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  minutes versatz{0};
  if (s.size() == 20) {
    if (s[19] != 'Z') return std::nullopt;
  } else {
    if ((s[19] != '+' && s[19] != '-') || s[22] != ':') return std::nullopt;
    const int vh = zweiZiffern(s, 20), vm = zweiZiffern(s, 23);
    if (vh < 0 || vm < 0 || vh > 23 || vm > 59) return std::nullopt;
    // The offset is subtracted to reach UTC: 12:00:00+02:00 gives 120 minutes and becomes
    // 10:00:00Z, while 12:00:00-05:30 gives -330 and becomes 17:30:00Z.
    versatz = minutes{vh * 60 + vm};
    if (s[19] == '-') versatz = -versatz;
  }
  const sys_seconds t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - versatz;
  // The clock's ticks reach from about 1677 to 2262; a date beyond them cannot
  // be held, so the file is refused rather than the value overflowing.
  if (t < ceil<seconds>(system_clock::time_point::min()) || t > floor<seconds>(system_clock::time_point::max()))
    return std::nullopt;
  return time_point_cast<system_clock::duration>(t);
}

// Picks the data folder from the first usable source: XDG_DATA_HOME, HOME, the user database, then
// the temporary folder. Relative paths in the two variables are skipped, because the result would
// depend on the working directory.
fs::path Einwilligungsablage::supportOrdner(const char* xdgDataHome, const char* home) {
  if (xdgDataHome != nullptr && xdgDataHome[0] == '/') return fs::path(xdgDataHome) / "KorvaniTuner";
  fs::path heim;
  if (home != nullptr && home[0] == '/') {
    heim = home;
  } else {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* ergebnis = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &ergebnis) == 0 && ergebnis != nullptr &&
        ergebnis->pw_dir != nullptr)
      heim = ergebnis->pw_dir;
    else
      heim = fs::temp_directory_path();
  }
  return heim / ".local" / "share" / "KorvaniTuner";
}

fs::path Einwilligungsablage::supportOrdner() {
  return supportOrdner(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

// Moves the old folder to the new place in one rename, and only if nothing exists there yet, so
// newer decisions are not replaced. With nothing to move, the result is a default one; the other
// results carry a message for the caller.
Einwilligungsablage::Uebernahme Einwilligungsablage::uebernehmeAlteEinwilligungen(const fs::path& nach,
                                                                                  const fs::path& unter) {
  std::error_code ec;
  const fs::path alt = unter / "MyPelmar";
  if (!fs::is_directory(alt, ec) || fs::exists(nach, ec)) return {};
  fs::create_directories(nach.parent_path(), ec);
  // An error while creating the parent is dropped here, because the rename then fails and reports
  // its own.
  ec.clear();
  fs::rename(alt, nach, ec);
  if (ec) {
    return {Uebernahme::Art::fehlgeschlagen,
            "KORVANI Dedid: Uebernahme der alten Einwilligungen fehlgeschlagen: " + ec.message()};
  }
  return {Uebernahme::Art::uebernommen, "KORVANI Dedid: Einwilligungen aus der alten Ablage uebernommen."};
}

}  // namespace korvani
