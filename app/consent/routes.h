// The consent routes: staff requests and records, and the patient's
// public signing link.
#pragma once

#include "app/http/router.h"

namespace vc::consent {

void add_consent_routes(http::Router& router);

}  // namespace vc::consent
