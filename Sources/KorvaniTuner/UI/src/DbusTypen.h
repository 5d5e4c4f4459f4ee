// The D-Bus marshalling of our own types, registered with Qt once per process.
#pragma once

#include <QDBusMetaType>

namespace korvani::ui {

// Registers each of `Typen` in order on the first call; later calls do nothing.
template <class... Typen>
void registriereDbusTypenEinmal() {
  static const bool einmal = (qDBusRegisterMetaType<Typen>(), ..., true);
  (void)einmal;
}

}  // namespace korvani::ui
