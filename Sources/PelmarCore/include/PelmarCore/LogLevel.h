// Log levels shared by the logger and the core's logging seam.
#pragma once

namespace korvani {

enum class LogLevel { debug, info, notice, error, fault };

}  // namespace korvani
