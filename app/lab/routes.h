// The lab area's HTTP routes: the register, the owner's costs and ledger, and
// payments to labs.
#pragma once

#include "app/http/router.h"

namespace vc::lab {

void add_lab_work_routes(http::Router& router);

}  // namespace vc::lab
