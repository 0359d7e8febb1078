/*
 * Registers a single GET route, open to clinical access, that answers every request with the
 * examination catalogue from catalogue() and reads nothing from the request.
 */
#include "app/clinical/exam_catalogue.h"
#include "app/clinical/routes.h"

namespace vc::clinical {

void add_exam_catalogue_routes(http::Router& router) {
  router.add({.method = "GET",
              .path = "/exam/catalogue",
              .access = http::Access::Clinical,
              .summary = "The examination vocabulary, forms and plan phases",
              .tag = "exam",
              .handler = [](http::Context&) -> boost::json::value { return catalogue(); }});
}

}  // namespace vc::clinical
