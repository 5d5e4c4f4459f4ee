/*
 * Sends log records to the systemd journal when it is compiled in and its socket is writable, and
 * otherwise to stderr. Reachability is tested once, when the sink is built; after that, each
 * record the journal does not accept goes to the stderr sink instead.
 */
#include "KorvaniTuner/Platform/SystemLogSink.h"

#include <unistd.h>

#include <string>

#if defined(KORVANI_HAVE_JOURNAL)
#include <systemd/sd-journal.h>
#endif

namespace korvani::platform {

namespace {

// Syslog numbers fall as severity rises. A value outside the enum is treated as notice, 5.
int syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return 7;
    case LogLevel::info: return 6;
    case LogLevel::notice: return 5;
    case LogLevel::error: return 3;
    case LogLevel::fault: return 2;
  }
  return 5;
}

class SystemLogSink final : public LogSink {
 public:
  SystemLogSink() : journal_(journalReachable()), fallback_(makeStderrLogSink()) {}

  void write(const LogRecord& r) noexcept override {
#if defined(KORVANI_HAVE_JOURNAL)
    if (journal_) {
      // write() is noexcept, so a failed allocation while building the strings would end the
      // process. Caught here, it leads on to the fallback.
      try {
        const std::string message = "MESSAGE=" + std::string(r.message);
        const std::string priority = "PRIORITY=" + std::to_string(syslogPriority(r.level));
        const std::string ident = "SYSLOG_IDENTIFIER=" + std::string(r.subsystem);
        const std::string category = "CATEGORY=" + std::string(r.category);
        // %s with separate fields: a message never acts as a format.
        const int rc = r.category.empty()
                           ? sd_journal_send("%s", message.c_str(), "%s", priority.c_str(), "%s",
                                             ident.c_str(), nullptr)
                           : sd_journal_send("%s", message.c_str(), "%s", priority.c_str(), "%s",
                                             ident.c_str(), "%s", category.c_str(), nullptr);
        if (rc >= 0) return;
      } catch (...) {
      }
    }
#endif
    fallback_->write(r);
  }

 private:
  bool journal_;
  std::shared_ptr<LogSink> fallback_;
};

}  // namespace

bool journalReachable() {
#if defined(KORVANI_HAVE_JOURNAL)
  // Sending to a Unix socket needs write permission on its path, so existence alone would not be
  // enough.
  return ::access("/run/systemd/journal/socket", W_OK) == 0;
#else
  return false;
#endif
}

std::shared_ptr<LogSink> makeSystemLogSink() { return std::make_shared<SystemLogSink>(); }

void installSystemLog() { setLogSink(makeSystemLogSink()); }

}  // namespace korvani::platform
