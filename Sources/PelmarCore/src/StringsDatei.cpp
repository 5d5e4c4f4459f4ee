/*
 * Parses .strings text, with entries such as "key" = "value"; and comments between them, into a
 * table of keys and values. The reading is done by one Leser, whose methods share a position and a
 * line counter: lies runs the entry loop, ueberspringe moves past white space and comments, and
 * token reads a key or value. The first error stops the reading and is stored in the table, which
 * still holds the entries read before it, so callers have to look at fehler before relying on the
 * content. leseStringsDatei loads a file and passes its bytes to the same parser.
 */
#include "PelmarCore/StringsDatei.h"

#include <cstdint>
#include <fstream>
#include <sstream>

namespace korvani {
namespace {

// Reads one file front to back; every error names the line it was found on.
class Leser {
 public:
  // Keeps only a view, so the text must outlive the reader. Keys and values are copied into
  // strings of their own.
  explicit Leser(std::string_view s) : s_(s) {}

  StringsTabelle lies() {
    StringsTabelle t;
    // Skips the three bytes of a UTF-8 byte order mark, which would otherwise be taken for the
    // start of a key and rejected.
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    if (s_.starts_with("\xFF\xFE") || s_.starts_with("\xFE\xFF")) {
      t.fehler = StringsFehler{1, "UTF-16 wird nicht gelesen; bitte als UTF-8 speichern"};
      return t;
    }
    while (true) {
      if (!ueberspringe(t)) return t;
      if (pos_ >= s_.size()) return t;
      // Remembered because a duplicate is noticed only after the semicolon, possibly lines further
      // down.
      const std::size_t keyZeile = zeile_;
      std::string key;
      if (!token(key, t)) return t;
      // A missing '=' or ';' is reported on the line of the text before it,
      // where the mistake is, not where the next entry begins.
      std::size_t davor = zeile_;
      if (!ueberspringe(t)) return t;
      std::string wert;
      if (pos_ < s_.size() && s_[pos_] == ';') {
        wert = key;  // `"key";` stands for `"key" = "key";`
      } else {
        if (!erwarte('=', "'=' nach dem Schlüssel erwartet", davor, t)) return t;
        if (!ueberspringe(t)) return t;
        if (!token(wert, t)) return t;
        // Taken again after the value, which may stand on a later line than the key.
        davor = zeile_;
        if (!ueberspringe(t)) return t;
      }
      if (!erwarte(';', "';' am Ende des Eintrags erwartet", davor, t)) return t;
      // emplace does not overwrite, so on a duplicate the first value stays in the table and the
      // error names the line of the second key.
      if (!t.eintraege.emplace(key, std::move(wert)).second) {
        t.fehler = StringsFehler{keyZeile, "Schlüssel \"" + key + "\" doppelt"};
        return t;
      }
    }
  }

 private:
  // Zero stands for the current line; real lines count from 1.
  void fehler(StringsTabelle& t, std::string text, std::size_t zeile = 0) const {
    t.fehler = StringsFehler{zeile == 0 ? zeile_ : zeile, std::move(text)};
  }

  // Steps one byte and keeps zeile_ right. Code that raises pos_ directly must be sure that it is
  // not passing a line break. Needs pos_ to be inside the text.
  void weiter() {
    if (s_[pos_] == '\n') ++zeile_;
    ++pos_;
  }

  // Skips white space and comments; false after an unterminated comment.
  bool ueberspringe(StringsTabelle& t) {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        // A // comment stops in front of its line break, which then arrives here and is counted.
        weiter();
      } else if (s_.substr(pos_).starts_with("//")) {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (s_.substr(pos_).starts_with("/*")) {
        const std::size_t anfang = zeile_;
        pos_ += 2;
        while (pos_ < s_.size() && !s_.substr(pos_).starts_with("*/")) weiter();
        if (pos_ >= s_.size()) {
          // Reported where the comment began, since the search has run to the end of the file by
          // now.
          fehler(t, "Kommentar nicht geschlossen", anfang);
          return false;
        }
        pos_ += 2;
      } else {
        return true;
      }
    }
    return true;
  }

  // Consumes c if it is next. The line comes from the caller, because white space has already been
  // skipped and zeile_ may be further down.
  bool erwarte(char c, const char* text, std::size_t zeile, StringsTabelle& t) {
    if (pos_ >= s_.size() || s_[pos_] != c) {
      fehler(t, text, zeile);
      return false;
    }
    ++pos_;
    return true;
  }

  // Characters allowed in unquoted text. The slash is one of them, so in a//b the slashes belong
  // to the word and start no comment.
  static bool istWortzeichen(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == '-' || c == ':' || c == '/' || c == '$';
  }

  // Appends to out, which callers pass in empty. Quoted text may be empty, as in "", while an
  // unquoted word needs at least one character.
  bool token(std::string& out, StringsTabelle& t) {
    if (pos_ >= s_.size()) {
      fehler(t, "Text erwartet, Dateiende gefunden");
      return false;
    }
    if (s_[pos_] == '"') return zitat(out, t);
    while (pos_ < s_.size() && istWortzeichen(s_[pos_])) out += s_[pos_++];
    if (out.empty()) {
      fehler(t, std::string("Text in Anführungszeichen erwartet, '") + s_[pos_] + "' gefunden");
      return false;
    }
    return true;
  }

  // Encodes one code point in one to four bytes: 0xE4 becomes C3 A4. It does not test for
  // surrogates; zitat combines or rejects them beforehand.
  static void alsUtf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Four hex digits after \U; false when they are missing.
  bool hex4(std::uint32_t& v) {
    // pos_ moves only after all four digits were valid.
    if (pos_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_ + static_cast<std::size_t>(i)];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    pos_ += 4;
    return true;
  }

  // Reads quoted text from the opening to the closing quote and resolves the escapes. Line breaks
  // may stand inside and are kept.
  bool zitat(std::string& out, StringsTabelle& t) {
    const std::size_t anfang = zeile_;
    ++pos_;  // opening quote
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') {
        out += c;
        weiter();
        continue;
      }
      ++pos_;
      // A backslash as the last byte leaves the loop and is reported as an unclosed quote.
      if (pos_ >= s_.size()) break;
      const char e = s_[pos_];
      switch (e) {
        case '"': out += '"'; ++pos_; break;
        case '\\': out += '\\'; ++pos_; break;
        case '\'': out += '\''; ++pos_; break;
        case 'n': out += '\n'; ++pos_; break;
        case 't': out += '\t'; ++pos_; break;
        case 'r': out += '\r'; ++pos_; break;
        case 'a': out += '\a'; ++pos_; break;
        case 'b': out += '\b'; ++pos_; break;
        case 'f': out += '\f'; ++pos_; break;
        case 'v': out += '\v'; ++pos_; break;
        case '\n': out += '\n'; weiter(); break;  // escaped line break
        case 'U':
        case 'u': {
          ++pos_;
          std::uint32_t v = 0;
          if (!hex4(v)) {
            fehler(t, "\\U braucht vier Hexadezimalziffern");
            return false;
          }
          // A high surrogate must be followed directly by an escaped low one. \UD83D\UDE00 gives
          // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (v >= 0xD800 && v <= 0xDBFF) {
            std::uint32_t lo = 0;
            if (s_.substr(pos_).starts_with("\\U") || s_.substr(pos_).starts_with("\\u")) {
              pos_ += 2;
              if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) {
                fehler(t, "unvollständiges UTF-16-Ersatzpaar");
                return false;
              }
              v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              fehler(t, "unvollständiges UTF-16-Ersatzpaar");
              return false;
            }
          } else if (v >= 0xDC00 && v <= 0xDFFF) {
            fehler(t, "unvollständiges UTF-16-Ersatzpaar");
            return false;
          }
          alsUtf8(v, out);
          break;
        }
        default:
          // Takes one to three octal digits and stops early at any other character: \101 gives 65,
          // the letter A. Three digits can reach 511, hence the limit; \400 is 256 and is
          // rejected.
          if (e >= '0' && e <= '7') {
            unsigned v = 0;
            for (int i = 0; i < 3 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++i) {
              v = v * 8 + static_cast<unsigned>(s_[pos_] - '0');
              ++pos_;
            }
            if (v > 0xFF) {
              fehler(t, "oktales Zeichen über \\377");
              return false;
            }
            out += static_cast<char>(v);
          } else {
            fehler(t, std::string("unbekannte Maskierung \\") + e);
            return false;
          }
      }
    }
    // Names the line of the opening quote, because the missing end has let the text run on to the
    // end of the file.
    fehler(t, "Anführungszeichen nicht geschlossen", anfang);
    return false;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t zeile_ = 1;
};

}  // namespace

// Gives nullptr for an unknown key. The pointer refers into the table and is valid only as long as
// the entry exists there.
const std::string* StringsTabelle::finde(std::string_view key) const {
  const auto it = eintraege.find(key);
  return it == eintraege.end() ? nullptr : &it->second;
}

StringsTabelle parseStrings(std::string_view inhalt) { return Leser(inhalt).lies(); }

StringsTabelle leseStringsDatei(const std::filesystem::path& datei) {
  std::ifstream in(datei, std::ios::binary);
  if (!in) {
    StringsTabelle t;
    t.fehler = StringsFehler{0, "nicht lesbar"};
    return t;
  }
  std::ostringstream inhalt;
  inhalt << in.rdbuf();
  // Tests in, not inhalt: inserting an empty file sets the fail bit on inhalt, yet such a file is
  // valid and gives an empty table.
  if (in.bad()) {
    StringsTabelle t;
    t.fehler = StringsFehler{0, "Lesefehler"};
    return t;
  }
  // The view into the local buffer is sufficient, since parsing ends before the buffer goes away
  // and the table owns its strings.
  return parseStrings(inhalt.view());
}

}  // namespace korvani
