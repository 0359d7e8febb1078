// The application's own routes and schemas for the fuzz targets: the App is
// assembled once (on a scratch database, never started) and kept.
#pragma once

#include <set>
#include <vector>

#include "app/app.h"
#include "app/core/log.h"
#include "fuzz/fuzz_support.h"

namespace vc::fuzz {

inline App& the_app() {
  static App* const app = [] {
    log::set_level(spdlog::level::off);
    core::install_settings(scratch_settings());
    AppOptions options;
    options.housekeeping = false;
    return new App(std::move(options));
  }();
  return *app;
}

// Every body and query schema a route declares, each once, in route order.
inline const std::vector<const http::Schema*>& all_schemas() {
  static const std::vector<const http::Schema*> schemas = [] {
    std::vector<const http::Schema*> out;
    std::set<const http::Schema*> seen;
    for (const auto& r : the_app().router().routes())
      for (const auto* s : {r->body, r->query})
        if (s && seen.insert(s).second) out.push_back(s);
    return out;
  }();
  return schemas;
}

}  // namespace vc::fuzz
