// The recall routes.
#pragma once

#include "app/http/router.h"

namespace vc::messaging {

void add_recall_routes(http::Router& router);

}  // namespace vc::messaging
