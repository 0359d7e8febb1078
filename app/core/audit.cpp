/*
 * Defines the schema of the clinics and audit_log tables and records audit rows. audit() drops
 * listed personal keys from the detail object, then inserts one row inside a savepoint of the
 * caller's unit, stamped with the UTC time from the shared clock, which tests can pin. Errors
 * other than misuse are logged and swallowed, so the caller's action carries on.
 */
#include "app/core/audit.h"

#include <array>

#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/log.h"

namespace vc::core {

using namespace db;

const Table& clinics_table() {
  // Built once on first call as a function-local static, so every caller shares one Table object
  // and its address.
  static const Table t{
      .name = "clinics",
      .columns = {col::str("id").primary(), col::str("name").not_null(),
                  col::str("legal_name").def(""), col::str("address").def(""),
                  col::str("phone").def(""), col::str("whatsapp").def(""),
                  col::str("timezone").def("Asia/Kolkata"), col::str("open_time").def("11:00"),
                  col::str("close_time").def("21:00"), col::integer("chairs").def(val(1)),
                  col::str("rate_list_version").def("2025-01"),
                  col::boolean("active").def(val(true)), col::datetime("created_at").now()}};
  return t;
}

// Five columns carry an index; detail defaults to an empty JSON object and at to the time of
// insert.
const Table& audit_log_table() {
  static const Table t{
      .name = "audit_log",
      .id_prefix = "AUD",
      .id_length = 10,
      .columns = {col::str("id").primary(), col::str("clinic_id").def("").indexed(),
                  col::str("actor_id").def("").indexed(), col::str("actor_role").def(""),
                  col::str("action").not_null().indexed(), col::str("entity_type").def(""),
                  col::str("entity_id").def("").indexed(), col::json("detail").def("{}"),
                  col::str("ip").def(""), col::datetime("at").now().indexed()}};
  return t;
}

namespace {

// Personal and clinical facts never enter the trail, whoever passes them.
constexpr std::array<std::string_view, 12> SCRUBBED_KEYS = {
    "dob",      "name",      "email",     "notes",        "phone",         "address",
    "rendered", "alt_phone", "weight_kg", "patient_name", "medical_flags", "weight_kg_at_issue"};

// Exact, case-sensitive match by linear search over the twelve keys.
bool scrubbed(std::string_view key) {
  return std::find(SCRUBBED_KEYS.begin(), SCRUBBED_KEYS.end(), key) != SCRUBBED_KEYS.end();
}

}  // namespace

void audit(Unit& db, const std::optional<Actor>& actor, const std::string& action,
           const std::string& entity_type, const std::string& entity_id,
           const boost::json::object& detail, const std::string& ip) {
  // Everything from scrubbing to insert sits inside the try, so even a failure to serialize the
  // detail is only logged.
  try {
    // Only the top-level keys of detail are checked; a kept value is copied whole, nested objects
    // included.
    boost::json::object clean;
    for (const auto& kv : detail)
      if (!scrubbed(kv.key())) clean.emplace(kv.key(), kv.value());
    // A savepoint keeps a failed insert from spoiling the caller's transaction.
    db.savepoint([&] {
      // With no actor, clinic, actor id and role are stored as empty strings, the same as the
      // column defaults.
      db::detail::insert_row(db, audit_log_table(),
                             {{"clinic_id", actor ? actor->clinic_id : ""},
                              {"actor_id", actor ? actor->id : ""},
                              {"actor_role", actor ? actor->role : ""},
                              {"action", action},
                              {"entity_type", entity_type},
                              {"entity_id", entity_id},
                              {"detail", core::serialize(clean)},
                              {"ip", ip},
                              {"at", iso_datetime(utcnow())}});
    });
  } catch (const db::MisuseError&) {
    throw;  // a fault in the caller's code, not a failure to record
  } catch (const std::exception& e) {
    // The action and the error text are logged; the row itself is lost and the caller is not told.
    log::get("vellumcrest.clinic.audit")
        ->warn("audit row for {} not recorded: {}", action, e.what());
  } catch (...) {
    // A thrown object that is not a std::exception carries no message, so only the action is
    // named.
    log::get("vellumcrest.clinic.audit")->warn("audit row for {} not recorded", action);
  }
}

}  // namespace vc::core
