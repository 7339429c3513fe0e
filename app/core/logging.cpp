/*
 * Holds the process logger behind a mutex. The first call to logger() creates a stderr logger at
 * warning level unless configure_rotating_log has already installed a rotating file logger, and
 * each later configure call swaps the shared pointer. Both loggers use the same pattern, in which
 * the custom flag '*' prints the level names. A caller still holding an older logger keeps it
 * alive after a swap.
 */
#include "app/core/logging.h"

#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace app {

namespace {

// Level names as the log file spells them (INFO, WARNING, ERROR).
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  // trace and debug both print DEBUG; any other level, such as off, keeps INFO.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const char* name = "INFO";
    switch (msg.level) {
      case spdlog::level::trace: name = "DEBUG"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: break;
    }
    dest.append(name, name + std::char_traits<char>::length(name));
  }
  // The formatter copies its custom flags through clone, so each copy gets a fresh LevelFlag.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // Date, then time with milliseconds after a comma, the level name, then the message.
  f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %v");
  return f;
}

std::mutex g_mutex;
std::shared_ptr<spdlog::logger> g_logger;

}  // namespace

std::shared_ptr<spdlog::logger> logger() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_logger) {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    g_logger = std::make_shared<spdlog::logger>("settlement", sink);
    g_logger->set_formatter(make_formatter());
    g_logger->set_level(spdlog::level::warn);
  }
  return g_logger;
}

void configure_rotating_log(const std::string& path, spdlog::level::level_enum level) {
  // 2097152 bytes is 2 MiB, 3 rotated files are kept, and false means no rotation when the file is
  // opened.
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, 2097152, 3, false);
  auto l = std::make_shared<spdlog::logger>("settlement", sink);
  l->set_formatter(make_formatter());
  l->set_level(level);
  // Info and higher are flushed at once, so lines reach the file without waiting for the buffer.
  l->flush_on(spdlog::level::info);
  // The logger is built outside the lock; only the pointer swap is guarded.
  std::lock_guard<std::mutex> lock(g_mutex);
  g_logger = l;
}

}  // namespace app
