// Collects the log lines written while it lives.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vc::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;  // formatted, as written to standard error
  bool contains(const std::string& text) const;
  std::size_t count(const std::string& text) const;
  void clear();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vc::test
