// The system log: journald when its socket is reachable, standard error otherwise.
#pragma once
#include <memory>

#include "PelmarCore/Log.h"

namespace korvani::platform {

// Journal entries carry MESSAGE, PRIORITY (syslog level), SYSLOG_IDENTIFIER
// (the subsystem, i.e. the application identifier) and CATEGORY (absent for
// plain lines). A record the journal refuses goes to standard error instead.
// Thread-safe.
std::shared_ptr<LogSink> makeSystemLogSink();

// Whether the journal's socket can be written to from this process.
bool journalReachable();

// Convenience for program entry: installs makeSystemLogSink() process-wide.
void installSystemLog();

}  // namespace korvani::platform
