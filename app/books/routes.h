// The books area's HTTP routes.
#pragma once

#include "app/http/router.h"

namespace vc::books {

// The day book, its closing and reopening; expenses and their monthly summary.
void add_day_book_routes(http::Router& router);
// The stock register.
void add_stock_routes(http::Router& router);

}  // namespace vc::books
