// The appointment diary's routes and the patient's reschedule link.
#pragma once

#include "app/http/router.h"

namespace vc::diary {

void add_appointment_routes(http::Router& router);
void add_reschedule_routes(http::Router& router);

}  // namespace vc::diary
