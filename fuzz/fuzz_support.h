// Shared pieces of the fuzz targets: reading the input in pieces, a check
// that stops the run, and a settings record on a scratch data folder.
#pragma once

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/core/settings.h"

namespace vc::fuzz {

// A property the code under test must keep: a violation stops the run the
// way a crash does, so the fuzzer keeps the input.
#define VC_FUZZ_CHECK(cond)                                                               \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

// Reads the input front to back: single bytes for choices, and texts that
// end at a separator byte, so a seed file stays readable.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Up to the next `sep` (dropped), or everything left.
  std::string_view text(char sep = '\n') {
    const auto at = rest_.find(sep);
    const auto out = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return out;
  }
  std::string_view rest() {
    const auto out = rest_;
    rest_ = {};
    return out;
  }

 private:
  std::string_view rest_;
};

// Installs settings with a data folder of this process's own under the
// temporary folder, so targets that read files never touch a real one.
inline core::Settings scratch_settings() {
  core::Settings s;
  const auto dir =
      std::filesystem::temp_directory_path() / ("vc-fuzz-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  static const std::string made = dir.string();
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
  });
  s.data_dir = dir.string();
  s.database_url = "sqlite:///" + (dir / "fuzz.db").string();
  s.jwt_secret = "fuzz-secret-fuzz-secret-fuzz-secret!";
  s.razorpay_key_id = "rzp_test_fuzz";
  s.razorpay_key_secret = "fuzz-key-secret";
  s.razorpay_webhook_secret = "fuzz-webhook-secret";
  return s;
}

}  // namespace vc::fuzz
