// The warranty register: the promises the clinic has to serve, and until
// when. Raised by a completed visit (through the diary's completion step) or
// by hand; claimed or voided by a person, never deleted.
#pragma once

#include "app/core/errors.h"

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/auth/users.h"
#include "app/core/clock.h"
#include "app/core/store.h"
#include "app/diary/tables.h"
#include "app/patients/tables.h"
#include "app/warranty/tables.h"

namespace vc::warranty {

inline constexpr std::int64_t EXPIRING_DAYS = 30;
inline constexpr const char* NOT_FOUND = "No such warranty";

// The state shown: "claimed", "void", "needs_term", "expired" or "active".
std::string state_of(const Warranty& w, core::Date today);
// Days from today to the expiry (negative once expired); null without an
// expiry or once claimed or void.
std::optional<std::int64_t> days_left(const Warranty& w, core::Date today);
bool is_expiring(const Warranty& w, core::Date today);

// Raises the warranty a completed visit carries, once per visit; nothing for
// a treatment without terms. Does not commit.
std::optional<Warranty> open_for_appointment(db::Unit& db, const auth::User& by,
                                             const diary::Appointment& appointment,
                                             const patients::Patient& patient,
                                             core::Date completed_on);

// Makes the diary raise warranties when visits complete. Called at start-up.
void register_completion_step();

// Lets a patient's erasure count the patient's warranties and clear their
// card numbers and notes. Called at start-up.
void register_erasure_steps();

struct WarrantyIn {
  std::string warranty_key;
  std::string treatment_slug;
  std::string appointment_id;
  std::optional<std::int64_t> tier_years;
  std::string provider;
  std::string card_id;
  boost::json::array tooth_numbers;
  std::string starts_on;
  std::optional<std::int64_t> custom_days;
  std::string custom_label;
  std::string notes;
};
Warranty create(db::Unit& db, const auth::User& by, const patients::Patient& patient,
                const WarrantyIn& in);

struct WarrantyPatch {
  std::optional<std::string> provider, card_id, notes;
  std::optional<std::int64_t> tier_years;
};
Warranty update(db::Unit& db, const auth::User& by, Warranty w, const WarrantyPatch& patch);

// The state before the claim is returned beside the claimed warranty.
std::string claim(db::Unit& db, const auth::User& by, Warranty& w, const std::string& note,
                  const std::string& appointment_id);
void void_warranty(db::Unit& db, const auth::User& by, Warranty& w, const std::string& reason);

struct RegisterQuery {
  std::string state;
  std::string patient_id;
  bool unreviewed = false;
  std::int64_t limit = 200;
};
// {items, counts, expiring_days}
boost::json::object register_json(db::Unit& db, const db::Scope& scope, const RegisterQuery& q);

boost::json::object warranty_json(db::Unit& db, const db::Scope& scope, const Warranty& w);

}  // namespace vc::warranty
