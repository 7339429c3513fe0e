#pragma once
// One logger for the process. The service logs at WARNING and above and
// writes no access log; the desktop launcher points the logger at its
// rotating file and lowers the level to INFO.
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace app {

std::shared_ptr<spdlog::logger> logger();
// Replaces the sinks with one rotating file (2 MiB, ".1" to ".3" kept),
// lines "YYYY-MM-DD HH:MM:SS,mmm LEVEL message". Safe to call again.
void configure_rotating_log(const std::string& path, spdlog::level::level_enum level);

}  // namespace app
