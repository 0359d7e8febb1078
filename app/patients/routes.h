// The patient register's routes, case files, erasure and voiding.
#pragma once

#include <string_view>

#include "app/http/router.h"

namespace vc::patients {

void add_patient_routes(http::Router& router);
void add_case_file_routes(http::Router& router);
void add_erasure_routes(http::Router& router);

// A case-file upload, which the transport lets carry a larger body.
bool is_case_file_upload(std::string_view method, std::string_view path);

}  // namespace vc::patients
