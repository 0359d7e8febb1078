// The lab register: a case for every piece of prosthetic work that must come
// back from an outside lab, raised from billed lines or by hand, and moved
// through its stages only by explicit moves that keep its dates coherent.
// Overdue is arithmetic on a date, worked out on every read, never stored.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/auth/users.h"
#include "app/core/clock.h"
#include "app/lab/tables.h"
#include "app/money/tables.h"
#include "app/patients/tables.h"

namespace vc::lab {

inline constexpr std::size_t MAX_LABEL = 120;
inline constexpr std::size_t MAX_CANCEL_REASON = 300;
inline constexpr const char* NO_SUCH_CASE = "No such lab case";
inline constexpr const char* COST_OWNER_ONLY = "What the lab charges is owner-only.";

// ---- the bills' side (none of these commits: the bill's transaction owns them)

// Raises the missing cases of a bill (one per lab line not yet raised); reads
// the lines from the store when none are given. Returns the cases made.
std::vector<LabCase> raise_for_bill(db::Unit& db, const db::Scope& scope,
                                    const std::string& created_by, const money::Bill& bill,
                                    const std::optional<std::vector<money::BillItem>>& lines = {});
// Cancels the bill's open cases; fitted work stays fitted. Returns how many.
std::int64_t cancel_for_bill(db::Unit& db, const db::Scope& scope, const money::Bill& bill,
                             const std::string& reason, const std::string& actor_id);
// Whether any case of the bill is past "pending" and not cancelled.
bool has_lab_work_sent(db::Unit& db, const db::Scope& scope, const money::Bill& bill);
void delete_for_bill(db::Unit& db, const db::Scope& scope, const money::Bill& bill);

// Registers the functions above as the bills' lab hooks (once, at start-up).
void register_bill_hooks();

// ---- the register

struct SyncResult {
  std::int64_t bills_scanned = 0;
  std::int64_t raised = 0;
};
// Every bill of the clinic not voided (issued on or after today − days when
// days > 0) through raise_for_bill. Audits when anything was raised.
SyncResult sync(db::Unit& db, const auth::User& by, std::int64_t days, const std::string& ip);

struct CaseIn {
  std::string patient_id;
  std::string label, rate_code, treatment_slug;
  boost::json::array tooth_numbers;
  std::int64_t units = 1;
  std::string billed_on;
  std::int64_t billed_amount = 0;
  std::string bill_id, lab_name, shade, docket_no, notes;
};
LabCase create_case(db::Unit& db, const auth::User& by, const patients::Patient& patient,
                    const CaseIn& in, const std::string& ip);

// A patch body as sent: only the named fields change.
LabCase patch_case(db::Unit& db, const auth::User& by, LabCase c, const boost::json::object& sent,
                   const std::string& ip);

struct StageIn {
  std::string stage;
  std::optional<std::int64_t> units;
  boost::json::array tooth_numbers;
  std::string on;
  std::optional<std::string> expected_on;
  std::string lab_name, docket_no, reason;
};
// Returns the case moved: the new part when a partial send split it first.
LabCase move_stage(db::Unit& db, const auth::User& by, LabCase c, const StageIn& in,
                   const std::string& ip);

struct SplitResult {
  LabCase part, remainder;
};
SplitResult split_case(db::Unit& db, const auth::User& by, LabCase c,
                       std::optional<std::int64_t> units, const boost::json::array& teeth,
                       const std::string& ip);

struct ListFilter {
  std::string stage, patient_id, lab, q;
  std::int64_t limit = 300;
};
std::vector<LabCase> list_cases(db::Unit& db, const db::Scope& scope, const ListFilter& f,
                                core::Date today);
// Every lab name used so far in the clinic, sorted.
std::vector<std::string> lab_names(db::Unit& db, const db::Scope& scope);

// The counts over every case of the clinic.
boost::json::object counts(db::Unit& db, const db::Scope& scope, core::Date today);

// Cases as answered. The cost fields are present for the owner only (absent,
// not null, for everybody else).
boost::json::array cases_out(db::Unit& db, const db::Scope& scope,
                             const std::vector<LabCase>& cases, bool owner, core::Date today);
boost::json::object case_out(db::Unit& db, const db::Scope& scope, const LabCase& c, bool owner,
                             core::Date today);

boost::json::object catalogue_out(bool owner);

struct Overdue {
  bool overdue = false;
  std::optional<std::int64_t> days;
};
Overdue overdue_of(const LabCase& c, core::Date today);
std::int64_t waiting_days(const LabCase& c, core::Date today);

}  // namespace vc::lab
