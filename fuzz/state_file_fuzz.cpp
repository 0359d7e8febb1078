// The desktop edition's state file as found on disk (a user may have edited
// it, a crash may have cut it short), read by the state, pairing and the
// network guard, with a device cookie and a path as a network request sends.
//
// Input: the Cookie header up to the first newline, the path on the next
// line, then the content of desktop.json.
#include <fstream>

#include "app/core/log.h"
#include "app/desktop/lan.h"
#include "app/desktop/pairing.h"
#include "app/desktop/state_file.h"
#include "fuzz/fuzz_support.h"

using namespace vc;
namespace state = vc::desktop::state;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::set_level(spdlog::level::off);
  auto s = fuzz::scratch_settings();
  s.desktop = true;
  core::install_settings(s);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const auto cookie = in.text();
  const auto path = in.text();
  const auto file = in.rest();
  {
    std::ofstream out(state::path(), std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }

  const auto loaded = state::load();
  // What is written reads back the same.
  const auto written = state::update({});
  VC_FUZZ_CHECK(written == loaded);
  VC_FUZZ_CHECK(state::load() == loaded);
  (void)state::pretty(loaded);

  (void)desktop::pairing::devices();
  (void)desktop::pairing::public_devices();
  const auto token = desktop::pairing::cookie_token(std::string(cookie));
  const auto device = desktop::pairing::device_for(token);
  if (device) VC_FUZZ_CHECK(!token.empty());

  http::Request req;
  req.method = "GET";
  req.path = std::string(path);
  req.peer_ip = "192.168.1.20";
  req.from_lan_listener = true;
  req.headers.emplace_back("cookie", std::string(cookie));
  const bool enabled = desktop::lan::enabled();
  (void)desktop::lan::port();
  const auto refused = desktop::lan::guard(req, true);
  // A switched-off network refuses every request from it.
  if (!enabled) VC_FUZZ_CHECK(refused.has_value());
  return 0;
}
