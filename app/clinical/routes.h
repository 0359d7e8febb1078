// The clinical area's routes, one function per group, mounted in the
// router order of App::mount_routes.
#pragma once

#include "app/http/router.h"

namespace vc::clinical {

// GET /medical-conditions (mounted with the patient routes).
void add_condition_routes(http::Router& router);
// GET /formulary, /prescribing-rules and /paediatric-dose (with prescriptions).
void add_prescribing_routes(http::Router& router);
// Issue, void, print count and reading of prescriptions (mounted just before).
void add_prescription_routes(http::Router& router);
// GET /exam/catalogue (with the examination routes).
void add_exam_catalogue_routes(http::Router& router);
// Findings, procedure records, habits, examination settings, consultant message.
void add_exam_record_routes(http::Router& router);
// The treatment plan's items and visit notes (mounted with the examination routes).
void add_plan_note_routes(http::Router& router);

}  // namespace vc::clinical
