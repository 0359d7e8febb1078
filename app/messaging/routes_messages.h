// The outbox as the console works it: today's queue, opening, sending and
// skipping, one-off messages, the template list and review requests.
#pragma once

#include "app/http/router.h"

namespace vc::messaging {

void add_message_routes(http::Router& router);

}  // namespace vc::messaging
