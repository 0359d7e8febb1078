// The insights area's HTTP routes (owner only).
#pragma once

#include "app/http/router.h"

namespace vc::insights {

void add_revenue_routes(http::Router& router);
void add_analytics_routes(http::Router& router);

}  // namespace vc::insights
