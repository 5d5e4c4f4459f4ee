/*
 * Swaps a recording sink in for the current one and later puts that back; one mutex guards the
 * recorded lines.
 */
#include "LogCapture.h"

#include <mutex>

namespace korvani {

class LogCapture::Sink final : public LogSink {
 public:
  void write(const LogRecord& r) noexcept override {
    // An exception leaving a noexcept function ends the program, so a line that cannot be stored
    // is dropped.
    try {
      std::lock_guard lock(mutex);
      lines.push_back(Line{r.level, std::string(r.subsystem), std::string(r.category), std::string(r.message)});
    } catch (...) {
    }
  }
  mutable std::mutex mutex;
  std::vector<Line> lines;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { previous_ = setLogSink(sink_); }
// Nested captures must end in reverse order, or a finished one's sink is reinstalled.
LogCapture::~LogCapture() { setLogSink(previous_); }

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(sink_->mutex);
  // The copy is complete before the lock is released.
  return sink_->lines;
}

bool LogCapture::contains(std::string_view text) const {
  std::lock_guard lock(sink_->mutex);
  for (const auto& l : sink_->lines)
    if (l.message.find(text) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->mutex);
  sink_->lines.clear();
}

}  // namespace korvani
