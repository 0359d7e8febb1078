// The appointment diary's routes and the patient's reschedule link.
#pragma once

#include "app/http/router.h"

namespace vc::diary {

void add_appointment_routes(http::Router& router);
// The handler with the diary's refusals (diary::Refusal) answered as HTTP errors.
http::Handler refusing(http::Handler handler);
void add_reschedule_routes(http::Router& router);

}  // namespace vc::diary
