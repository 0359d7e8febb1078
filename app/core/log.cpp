/*
 * Hands out named spdlog loggers that all write through one shared distribution sink, which starts
 * with stderr. Because loggers hold that sink, add_sink and remove_sink take effect on loggers
 * made earlier; set_level updates each existing logger and the level that get gives to new ones.
 * One mutex guards the logger map and the level.
 */
#include "app/core/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <map>
#include <mutex>

namespace vc::log {

namespace {

// Level names as operators know them from other tools: WARNING, not "warning".
class LevelName : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view names[] = {"DEBUG", "DEBUG",    "INFO", "WARNING",
                                                 "ERROR", "CRITICAL", "OFF"};
    // Indexed by spdlog's level enum, trace through off, so trace also prints as DEBUG.
    const auto name = names[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelName>();
  }
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks;
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  spdlog::level::level_enum level = spdlog::level::info;

  Registry() : sinks(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(make_formatter());
    sinks->add_sink(err);
    // The shared sink passes every level; each logger's own level does the filtering.
    sinks->set_level(spdlog::level::trace);
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelName>('*');
  // %e adds milliseconds after a comma, and %* inserts the LevelName text.
  f->set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n: %v");
  return f;
}

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(name);
  // Repeat calls with the same name return the same logger, so level changes reach every holder.
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(name, r.sinks);
  logger->set_level(r.level);
  r.loggers.emplace(name, logger);
  return logger;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  // Each added sink gets the same formatter, so every output shares one layout.
  sink->set_formatter(make_formatter());
  registry().sinks->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  registry().sinks->remove_sink(sink);
}

void set_level(spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.level = level;
  for (auto& [name, logger] : r.loggers) logger->set_level(level);
}

}  // namespace vc::log
