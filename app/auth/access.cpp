#include "app/auth/access.h"

namespace vc::auth {

void authorize(http::Context&, http::Access) {
  // No staff identity exists yet, so no caller can be resolved.
  throw http::HttpError(401, "Missing bearer token");
}

}  // namespace vc::auth
