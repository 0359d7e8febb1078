// Outreach routes: website enquiries, imported contacts and broadcasts.
#pragma once

#include "app/http/router.h"

namespace vc::outreach {

void add_enquiry_routes(http::Router& router);
void add_broadcast_routes(http::Router& router);

}  // namespace vc::outreach
