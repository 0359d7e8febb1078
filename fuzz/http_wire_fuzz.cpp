// The bytes of a connection through the transport's parser, limits and
// refusals: heads, chunked and sized bodies, targets and query strings,
// pipelined requests, arriving in pieces.
//
// Input: one byte giving the number of cuts, that many bytes giving where the
// input is cut into arrivals, then the bytes of the connection.
#include <algorithm>
#include <vector>

#include "app/core/log.h"
#include "app/http/transport.h"
#include "fuzz/fuzz_support.h"

using namespace vc;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::vector<std::size_t> cuts(in.byte() % 8);
  for (auto& c : cuts) c = in.byte();
  const auto bytes = in.rest();
  // Cut offsets spread over the input.
  for (auto& c : cuts) c = c * bytes.size() / 256;
  std::sort(cuts.begin(), cuts.end());

  http::TransportLimits limits;
  limits.header_limit = 2048;
  limits.body_limit = 4096;
  limits.body_limit_for = [](const http::Request& head) -> std::size_t {
    if (head.path == "/upload") return 16384;
    if (head.path == "/broken") throw std::runtime_error("no limit for this path");
    return 4096;
  };
  const auto whole = http::read_wire(bytes, limits);
  const auto pieces = http::read_wire(bytes, limits, cuts);

  // How the bytes arrive must not change what is read.
  VC_FUZZ_CHECK(whole.requests.size() == pieces.requests.size());
  VC_FUZZ_CHECK(whole.refusal.has_value() == pieces.refusal.has_value());
  if (whole.refusal) VC_FUZZ_CHECK(whole.refusal->status == pieces.refusal->status);
  for (std::size_t i = 0; i < whole.requests.size(); ++i) {
    const auto& a = whole.requests[i];
    const auto& b = pieces.requests[i];
    VC_FUZZ_CHECK(a.method == b.method && a.path == b.path && a.query == b.query &&
                  a.headers == b.headers && a.body == b.body);
  }
  for (const auto& r : whole.requests) {
    // What reaches a handler is within the limits and holds no NUL in its path.
    VC_FUZZ_CHECK(r.body.size() <= (r.path == "/upload" ? 16384u : 4096u));
    VC_FUZZ_CHECK(r.path.find('\0') == std::string::npos);
    VC_FUZZ_CHECK(r.header("content-encoding") == std::nullopt);
  }
  if (whole.refusal) {
    const int status = whole.refusal->status;
    VC_FUZZ_CHECK(status == 400 || status == 413 || status == 415 || status == 431 ||
                  status == 500 || status == 501);
  }
  return 0;
}
