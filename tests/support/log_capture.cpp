/*
 * Installs an spdlog sink for as long as a LogCapture lives. The sink formats each message with
 * its own formatter, strips trailing line endings and appends the text to a list. lines, contains,
 * count and clear read or empty that list under a mutex of its own.
 */
#include "tests/support/log_capture.h"

#include <spdlog/sinks/base_sink.h>
#include <mutex>

#include "app/core/log.h"

namespace vc::test {

struct LogCapture::Impl : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;
  std::mutex lines_mutex;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // base_sink already locks its own mutex around sink_it_, but readers never take that lock, so
    // the list needs this second mutex.
    std::lock_guard lock(lines_mutex);
    lines.push_back(std::move(line));
  }
  void flush_() override {}
};

LogCapture::LogCapture() : impl_(std::make_shared<Impl>()) { log::add_sink(impl_); }

LogCapture::~LogCapture() { log::remove_sink(impl_); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(impl_->lines_mutex);
  return impl_->lines;
}

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

// Counts matching lines, not occurrences: for the lines "a b a" and "c", count("a") is 1. It
// searches a copy, so no lock is held meanwhile.
std::size_t LogCapture::count(const std::string& text) const {
  std::size_t n = 0;
  for (const auto& l : lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

void LogCapture::clear() {
  std::lock_guard lock(impl_->lines_mutex);
  impl_->lines.clear();
}

}  // namespace vc::test
