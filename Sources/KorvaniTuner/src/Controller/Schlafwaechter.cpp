/*
 * Listens on the system bus for logind's sleep signal and calls the given function after each
 * wake. The constructor starts the thread only once bus and match are in place; any failure before
 * that leaves the object inactive. The destructor sets the end flag and joins.
 */
#include "Controller/Schlafwaechter.h"

#if KORVANI_HAVE_SDBUS
#include <systemd/sd-bus.h>
#endif

namespace korvani {

#if KORVANI_HAVE_SDBUS

namespace {
int beiSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  int schlaeft = 1;
  if (sd_bus_message_read(m, "b", &schlaeft) < 0) return 0;
  // The signal carries true before sleep and false after waking, so only false is passed on.
  if (!schlaeft) (*static_cast<std::function<void()>*>(userdata))();
  return 0;
}
}  // namespace

Schlafwaechter::Schlafwaechter(std::function<void()> aufgewacht) : aufgewacht_(std::move(aufgewacht)) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return;
  if (sd_bus_match_signal(bus, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                          "org.freedesktop.login1.Manager", "PrepareForSleep", beiSignal, &aufgewacht_) < 0) {
    sd_bus_unref(bus);
    return;
  }
  thread_ = std::thread([this, bus] { lauf(bus); });
}

void Schlafwaechter::lauf(void* b) {
  auto* bus = static_cast<sd_bus*>(b);
  while (!ende_.load()) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    // More messages may be queued; wait only once none are left.
    if (r > 0) continue;
    // Wakes at least twice a second to notice the end.
    if (sd_bus_wait(bus, 500000) < 0) break;
  }
  sd_bus_flush_close_unref(bus);
}

#else

Schlafwaechter::Schlafwaechter(std::function<void()> aufgewacht) : aufgewacht_(std::move(aufgewacht)) {}
void Schlafwaechter::lauf(void*) {}

#endif

Schlafwaechter::~Schlafwaechter() {
  ende_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace korvani
