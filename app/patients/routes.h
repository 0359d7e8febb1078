// The patient register's routes.
#pragma once

#include "app/http/router.h"

namespace vc::patients {

void add_patient_routes(http::Router& router);

}  // namespace vc::patients
