// The program's log: one logger per area, written through a pluggable sink.
//
// Messages use printf-style formats with the system log's privacy markers:
// "%{public}s" is written as is, "%{private}s" as "<private>". Without a marker
// strings are private and numbers public, as in the system log, so a name or a
// path never reaches the log by accident. The sink decides where lines go: the
// program installs the journald/stderr sink of the platform layer, tests install
// one that collects the lines. Until a sink is installed lines go to standard error.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "PelmarCore/LogLevel.h"

namespace korvani {


// Plain lines for rare events start with this and carry no category.
inline constexpr std::string_view kLogLinePrefix = "KORVANI Dedid: ";

struct LogRecord {
  std::string_view subsystem;
  std::string_view category;  // empty for plain lines
  LogLevel level;
  std::string_view message;   // already formatted, private values replaced
};

// Thread safety: write() may be called from several threads at once.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) noexcept = 0;
};

// Installs a sink for the whole process and returns the previous one; null
// restores the standard error sink.
std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> currentLogSink();
// The fallback sink: "<subsystem>[<category>] <level>: <message>" on stderr.
std::shared_ptr<LogSink> makeStderrLogSink();
std::string_view logLevelName(LogLevel level) noexcept;

// One argument of a log message.
class LogArg {
 public:
  template <class T>
    requires std::is_integral_v<T> && std::is_signed_v<T>
  LogArg(T v) : v_(static_cast<long long>(v)) {}  // NOLINT(google-explicit-constructor)
  template <class T>
    requires std::is_integral_v<T> && std::is_unsigned_v<T> && (!std::is_same_v<T, bool>)
  LogArg(T v) : v_(static_cast<unsigned long long>(v)) {}  // NOLINT
  LogArg(bool v) : v_(static_cast<long long>(v)) {}       // NOLINT
  LogArg(double v) : v_(v) {}                             // NOLINT
  LogArg(float v) : v_(static_cast<double>(v)) {}         // NOLINT
  LogArg(std::string_view v) : v_(std::string(v)) {}      // NOLINT
  LogArg(const std::string& v) : v_(v) {}                 // NOLINT
  LogArg(const char* v) : v_(std::string(v ? v : "(null)")) {}  // NOLINT

  using Value = std::variant<long long, unsigned long long, double, std::string>;
  [[nodiscard]] const Value& value() const noexcept { return v_; }

 private:
  Value v_;
};

// Formats a message: printf conversions (d i u o x X c e E f F g G a A s p @ %%)
// with flags, width, precision and length modifiers, plus {public}/{private}.
// An argument of another type than the conversion is converted, never misread;
// missing arguments print nothing.
std::string formatLogMessage(std::string_view format, std::span<const LogArg> args);

// A logger for one category; the subsystem is the application identifier.
// Cheap to copy; thread-safe.
class Logger {
 public:
  explicit Logger(std::string category);
  Logger(std::string subsystem, std::string category);

  [[nodiscard]] const std::string& category() const noexcept { return category_; }
  [[nodiscard]] const std::string& subsystem() const noexcept { return subsystem_; }

  template <class... A>
  void log(LogLevel level, std::string_view format, const A&... args) const {
    const LogArg list[] = {LogArg(args)..., LogArg(0)};  // the tail keeps the array non-empty
    write(level, formatLogMessage(format, std::span<const LogArg>(list, sizeof...(A))));
  }
  template <class... A> void debug(std::string_view f, const A&... a) const { log(LogLevel::debug, f, a...); }
  template <class... A> void info(std::string_view f, const A&... a) const { log(LogLevel::info, f, a...); }
  template <class... A> void notice(std::string_view f, const A&... a) const { log(LogLevel::notice, f, a...); }
  template <class... A> void error(std::string_view f, const A&... a) const { log(LogLevel::error, f, a...); }
  template <class... A> void fault(std::string_view f, const A&... a) const { log(LogLevel::fault, f, a...); }

 private:
  void write(LogLevel level, const std::string& message) const;
  std::string subsystem_;
  std::string category_;
};

// The program's loggers, one per area.
namespace logs {
const Logger& tapEngine();      // "TapEngine"
const Logger& ui();             // "UI"
const Logger& statusServer();   // "StatusServer"
const Logger& launchAtLogin();  // "LaunchAtLogin"
}  // namespace logs

// A plain line for rare events (orphan cleanup, consent migration, sustained
// self-load): written as "KORVANI Dedid: " + text at notice level without a
// category. Text that already starts with the prefix is not prefixed twice.
void logLine(std::string_view text);

}  // namespace korvani
