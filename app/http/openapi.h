// The machine-readable API description and the two documentation pages that
// read it. The pages load their scripts from this server only, never a CDN,
// so the documentation works on a clinic PC without internet.
#pragma once

#include <boost/json.hpp>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/http/message.h"
#include "app/http/router.h"

namespace vc::http {

inline constexpr const char* API_TITLE = "Vellumcrest Clinic API";
inline constexpr const char* API_VERSION = "0.1.0";
inline constexpr const char* API_DESCRIPTION =
    "Patients, appointments and staff-assisted WhatsApp messaging.";

// OpenAPI 3.1 document of every documented route, at the root and under /api.
boost::json::value openapi_document(const Router& router);

// The HTML pages answered at /docs (Swagger UI) and /redoc (ReDoc).
Response docs_page();
Response redoc_page();

// The scripts and styles those pages load, read from the npm packages under
// `node_modules`. Only a fixed list of paths is answered; anything else, or a
// file missing from the installation, gives nothing.
std::optional<Response> docs_asset(const std::filesystem::path& node_modules,
                                   std::string_view path);

}  // namespace vc::http
