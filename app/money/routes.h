// The money area's HTTP routes.
#pragma once

#include "app/http/router.h"

namespace vc::money {

// GET /rate-list, the list the quotation builder picks from.
void add_rate_list_route(http::Router& router);
void add_quotation_routes(http::Router& router);
// Bills, payments and concessions.
void add_bill_routes(http::Router& router);
// Copies of bills handed to patients, and what the print layout needs.
void add_bill_document_routes(http::Router& router);
// Pay links, the pay page's public routes and the gateway's webhook.
void add_online_payment_routes(http::Router& router);
// Instalment plans on bills, the due list and reminders.
void add_instalment_routes(http::Router& router);


}  // namespace vc::money
