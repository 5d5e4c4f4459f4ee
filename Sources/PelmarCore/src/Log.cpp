/*
 * Formats printf-style log messages with privacy marks and hands them to one exchangeable,
 * process-wide sink, which writes to stderr unless another was set. formatLogMessage splits the
 * format into Conversion values, and formatOne rebuilds a matching printf call from the type the
 * argument really has. Logger and logLine both fetch the sink through currentLogSink, so a change
 * of sink applies from the next record. Two kinds of mutex are involved: gSinkMutex guards the
 * slot, and each stderr sink has its own for output.
 */
#include "PelmarCore/Log.h"

#include <cstdio>
#include <string>

#include "PelmarCore/AppIdentity.h"

namespace korvani {

namespace {

class StderrSink final : public LogSink {
 public:
  void write(const LogRecord& r) noexcept override {
    try {
      std::string line;
      // An empty category, as logLine passes, gives the bare message; otherwise the line reads
      // "subsystem[category] level: message".
      if (r.category.empty()) {
        line.append(r.message);
      } else {
        line.append(r.subsystem).append("[").append(r.category).append("] ");
        line.append(logLevelName(r.level)).append(": ").append(r.message);
      }
      line.push_back('\n');
      std::lock_guard lock(mutex_);  // one line at a time, never interleaved
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    } catch (...) {
      // Logging must never take the caller down.
    }
  }

 private:
  std::mutex mutex_;
};

std::mutex gSinkMutex;
// Built on first use, so a log call during static initialisation of another file still finds a
// sink. Both callers hold gSinkMutex while they use the returned reference.
std::shared_ptr<LogSink>& sinkSlot() {
  static std::shared_ptr<LogSink> sink = makeStderrLogSink();
  return sink;
}

struct Conversion {
  std::string flags;
  std::string width;
  std::string precision;  // with the leading '.'
  char conversion = 0;
  enum class Privacy { unspecified, publicValue, privateValue } privacy = Privacy::unspecified;
};

bool isFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLength(char c) { return c == 'h' || c == 'l' || c == 'q' || c == 'L' || c == 'z' || c == 'j' || c == 't'; }

// The format is assembled above from one validated conversion and a value of
// the matching type, never taken from outside input.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <class T>
std::string printf1(const std::string& fmt, T value) {
  // Short results need no second pass. snprintf returns the full length without the terminator, so
  // 127 still fits and 128 does not; "%200d" gives 200, which allocates 201 bytes and then trims
  // the terminator off.
  char buf[128];
  const int n = std::snprintf(buf, sizeof buf, fmt.c_str(), value);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), fmt.c_str(), value);
  big.resize(static_cast<std::size_t>(n));
  return big;
}
#pragma GCC diagnostic pop

std::string asText(const LogArg::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<long long>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<unsigned long long>(&v)) return std::to_string(*u);
  // %g keeps six significant digits, so 3.14159265 becomes 3.14159.
  return printf1("%g", std::get<double>(v));
}

// An unsigned value above the signed range wraps here. The unsigned conversions in formatOne cast
// the result back, so 18446744073709551615 passes through as -1 and prints unchanged with %u.
long long asSigned(const LogArg::Value& v) {
  if (const auto* i = std::get_if<long long>(&v)) return *i;
  if (const auto* u = std::get_if<unsigned long long>(&v)) return static_cast<long long>(*u);
  return static_cast<long long>(std::get<double>(v));
}

double asDouble(const LogArg::Value& v) {
  if (const auto* i = std::get_if<long long>(&v)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<unsigned long long>(&v)) return static_cast<double>(*u);
  return std::get<double>(v);
}

// Builds the real printf format from the parsed parts and adds the length modifier itself, because
// integers arrive as long long. For "%05d" and 42 the format becomes "%05lld" and the text
// "00042". A string given to a numeric conversion is returned as it is, without width or flags,
// since passing it to printf as a number would be undefined.
std::string formatOne(const Conversion& s, const LogArg::Value& v) {
  const std::string head = "%" + s.flags + s.width + s.precision;
  switch (s.conversion) {
    case 'd': case 'i':
      if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
      return printf1(head + "lld", asSigned(v));
    case 'u': case 'o': case 'x': case 'X':
      if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
      return printf1(head + "ll" + s.conversion, static_cast<unsigned long long>(asSigned(v)));
    case 'p':
      if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
      // Flags, width and precision are dropped for pointers; 255 prints as 0xff.
      return printf1(std::string("0x%llx"), static_cast<unsigned long long>(asSigned(v)));
    case 'c':
      if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
      return printf1(head + "c", static_cast<int>(asSigned(v)));
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
      return printf1(head + s.conversion, asDouble(v));
    default: {  // 's', '@'
      const std::string text = asText(v);
      // text must outlive this call, because printf1 receives just a pointer into it.
      return printf1(head + "s", text.c_str());
    }
  }
}

}  // namespace

std::string_view logLevelName(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
  }
  // Reached when the value matches none of the enumerators, for instance after a cast from an
  // integer.
  return "notice";
}

std::shared_ptr<LogSink> makeStderrLogSink() { return std::make_shared<StderrSink>(); }

// Installs a sink and returns the previous one; null restores stderr output, so the slot is not
// left empty. The old sink goes to the caller, so its destructor does not run under gSinkMutex
// here.
std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink) {
  if (!sink) sink = makeStderrLogSink();
  std::lock_guard lock(gSinkMutex);
  std::swap(sinkSlot(), sink);
  return sink;
}

// Returns a shared owner, so a sink replaced by another thread stays alive until the write in
// progress ends, and gSinkMutex is not held during that write.
std::shared_ptr<LogSink> currentLogSink() {
  std::lock_guard lock(gSinkMutex);
  return sinkSlot();
}

// Walks the format once and takes arguments from left to right. A conversion without an argument
// left prints nothing, and surplus arguments are ignored.
std::string formatLogMessage(std::string_view f, std::span<const LogArg> args) {
  std::string out;
  out.reserve(f.size() + 16);
  std::size_t next = 0;
  auto take = [&]() -> const LogArg::Value* { return next < args.size() ? &args[next++].value() : nullptr; };

  std::size_t i = 0;
  while (i < f.size()) {
    const char c = f[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    // start keeps the position of the percent sign, so incomplete or unknown conversions can be
    // copied out exactly as written.
    const std::size_t start = i++;
    if (i < f.size() && f[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    Conversion s;
    if (i < f.size() && f[i] == '{') {
      const std::size_t close = f.find('}', i);
      if (close == std::string_view::npos) {  // malformed: print the rest literally
        out.append(f.substr(start));
        break;
      }
      const std::string_view inner = f.substr(i + 1, close - i - 1);
      // Private is looked for first, so a mark naming both hides the value.
      if (inner.find("private") != std::string_view::npos) s.privacy = Conversion::Privacy::privateValue;
      else if (inner.find("public") != std::string_view::npos) s.privacy = Conversion::Privacy::publicValue;
      i = close + 1;
    }
    while (i < f.size() && isFlag(f[i])) s.flags.push_back(f[i++]);
    if (i < f.size() && f[i] == '*') {
      const auto* w = take();
      // A star takes its number from the arguments before the value itself: "%*d" with 5 and 42
      // gives width 5. A negative width lands in the format as "-5", which printf reads as
      // left-aligned.
      s.width = std::to_string(w ? asSigned(*w) : 0);
      ++i;
    } else {
      while (i < f.size() && isDigit(f[i])) s.width.push_back(f[i++]);
    }
    if (i < f.size() && f[i] == '.') {
      s.precision.push_back(f[i++]);
      if (i < f.size() && f[i] == '*') {
        const auto* p = take();
        s.precision += std::to_string(p ? asSigned(*p) : 0);
        ++i;
      } else {
        while (i < f.size() && isDigit(f[i])) s.precision.push_back(f[i++]);
      }
    }
    while (i < f.size() && isLength(f[i])) ++i;  // the argument carries its own type
    // The format ended inside a conversion, so "50%" comes out as "50%".
    if (i >= f.size()) {
      out.append(f.substr(start));
      break;
    }
    s.conversion = f[i++];
    const std::string_view known = "diouxXeEfFgGaAcsp@";
    if (known.find(s.conversion) == std::string_view::npos) {  // unknown: keep the text as written
      out.append(f.substr(start, i - start));
      continue;
    }
    const LogArg::Value* v = take();
    if (v == nullptr) continue;
    // Without a mark, text and pointers are hidden while numbers are shown: "%s %d" with "anna"
    // and 3 gives "<private> 3", and "%{public}s" shows the text.
    const bool textual = s.conversion == 's' || s.conversion == '@' || s.conversion == 'p';
    const bool isPrivate = s.privacy == Conversion::Privacy::privateValue ||
                           (s.privacy == Conversion::Privacy::unspecified && textual);
    out.append(isPrivate ? std::string("<private>") : formatOne(s, *v));
  }
  return out;
}

Logger::Logger(std::string category) : subsystem_(kAppIdentifier), category_(std::move(category)) {}
Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::write(LogLevel level, const std::string& message) const {
  const auto sink = currentLogSink();
  sink->write(LogRecord{subsystem_, category_, level, message});
}

namespace logs {
// Created on first call and kept for the life of the process, so callers may hold on to the
// reference. C++ makes this initialisation thread-safe.
const Logger& tapEngine() { static const Logger l("TapEngine"); return l; }
const Logger& ui() { static const Logger l("UI"); return l; }
const Logger& statusServer() { static const Logger l("StatusServer"); return l; }
const Logger& launchAtLogin() { static const Logger l("LaunchAtLogin"); return l; }
}  // namespace logs

void logLine(std::string_view text) {
  std::string line;
  // The prefix is added only when missing, so text that already carries it does not get it twice.
  if (text.substr(0, kLogLinePrefix.size()) != kLogLinePrefix) line.append(kLogLinePrefix);
  line.append(text);
  currentLogSink()->write(LogRecord{kAppIdentifier, {}, LogLevel::notice, line});
}

}  // namespace korvani
