// Methods and paths through the application's router.
//
// Input: the method up to the first newline, then the path.
#include "app/http/router.h"
#include "fuzz/fuzz_app.h"

using namespace vc;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::the_app();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const auto method = in.text();
  const auto path = in.rest();
  const auto& router = fuzz::the_app().router();
  const auto m = router.match(method, path);
  if (m.route) {
    VC_FUZZ_CHECK(m.route->method == method);
    // Every placeholder of the template is filled, with a non-empty segment.
    for (const auto& [name, value] : m.params) VC_FUZZ_CHECK(!value.empty());
    // The same route answers under /api unless it is mounted at the root only.
    if (!m.route->root_only && path.starts_with('/') && !path.starts_with("/api")) {
      const auto under_api = router.match(method, "/api" + std::string(path));
      VC_FUZZ_CHECK(under_api.route && under_api.route->path == m.route->path);
    }
  } else {
    // No route: the methods offered for 405 never include the one asked.
    for (const auto& allowed : m.allowed) VC_FUZZ_CHECK(allowed != method);
  }
  return 0;
}
