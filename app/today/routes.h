// The Today dashboard's route.
#pragma once

#include "app/http/router.h"

namespace vc::today {

void add_dashboard_routes(http::Router& router);

}  // namespace vc::today
