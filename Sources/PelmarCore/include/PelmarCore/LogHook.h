// A logging seam for the core: the application wires it to the system log,
// tests collect the lines. An empty hook drops them.
#pragma once

#include <functional>
#include <string_view>

#include "PelmarCore/LogLevel.h"

namespace korvani {

using LogHook = std::function<void(LogLevel level, std::string_view message)>;

}  // namespace korvani
