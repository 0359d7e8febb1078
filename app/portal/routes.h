// The patient portal's HTTP routes.
#pragma once

#include "app/http/router.h"

namespace vc::portal {

// The patient's public routes and the staff's portal-link routes.
void add_portal_routes(http::Router& router);
// Staff working booking requests.
void add_booking_request_routes(http::Router& router);

}  // namespace vc::portal
