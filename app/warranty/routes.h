// The warranty register's routes.
#pragma once

#include "app/http/router.h"

namespace vc::warranty {

// /warranties: the register, the types for the picker, create, paperwork,
// claim and void.
void add_warranty_routes(http::Router& router);

}  // namespace vc::warranty
