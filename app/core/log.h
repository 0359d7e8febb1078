// Logging: "2026-12-15 10:11:17,123 INFO vellumcrest.clinic: message".
#pragma once

#include <spdlog/spdlog.h>
#include <memory>
#include <string>

namespace vc::log {

// A logger of that name writing to the shared sinks (standard error, and the
// desktop log file once configured). Made on first use.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Adds a sink to every logger, present and future (tests capture lines this way).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
void set_level(spdlog::level::level_enum level);

// The line pattern, for sinks made elsewhere.
std::unique_ptr<spdlog::formatter> make_formatter();

}  // namespace vc::log
