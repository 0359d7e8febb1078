// Request shapes of the patient register: what a body may carry and how each
// value is cleaned before any route sees it.
#pragma once

#include "app/http/schema.h"
#include "app/patients/register.h"

namespace vc::patients {

const http::Schema& patient_in_schema();      // registration
const http::Schema& patient_patch_schema();   // edit: every field optional, null changes nothing
const http::Schema& patient_search_schema();  // GET /patients query

// The validated body as module input: null and absent fields stay empty.
PatientFields patient_fields(const http::Validated& body);

}  // namespace vc::patients
