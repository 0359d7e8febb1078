#include "app/patients/tables.h"

#include "app/core/record.h"

namespace vc::patients {

using namespace db;

const Table& patients_table() {
  static const Table t{
      .name = "patients",
      .id_prefix = "PAT",
      .columns = {col::str("id").primary(),
                  col::str("clinic_id").not_null().indexed(),
                  col::str("name").not_null(),
                  col::str("phone").not_null().indexed(),
                  col::str("alt_phone").def(""),
                  col::str("email").def(""),
                  col::date("dob"),
                  col::str("gender").def(""),
                  col::str("address").def(""),
                  col::str("area").def("").indexed(),
                  col::str("pincode").def(""),
                  col::json("medical_flags").def("{}"),
                  col::str("notes").def(""),
                  col::real("weight_kg"),
                  col::date("weight_recorded_on"),
                  col::integer("age_years"),
                  col::date("age_recorded_on"),
                  col::str("lang_pref").def("en"),
                  col::boolean("consent_to_contact").def(val(true)),
                  col::boolean("marketing_opt_in").def(val(false)),
                  col::datetime("marketing_opt_in_at"),
                  col::str("source").def(""),
                  col::str("referred_by").def(""),
                  col::datetime("first_seen_at").now(),
                  col::datetime("last_seen_at"),
                  col::date("recall_due_on"),
                  col::date("anniversary_date"),
                  col::boolean("active").def(val(true)),
                  col::datetime("anonymised_at"),
                  col::str("created_by").def(""),
                  col::datetime("created_at").now()},
      .indexes = {{"ix_patients_clinic_phone", {"clinic_id", "phone"}, false, ""},
                  {"ix_patients_clinic_name", {"clinic_id", "name"}, false, ""},
                  // Today's birthdays and anniversaries are exact dates looked up per year.
                  {"ix_patients_clinic_dob", {"clinic_id", "dob"}, false, ""},
                  {"ix_patients_clinic_anniversary", {"clinic_id", "anniversary_date"}, false, ""},
                  // The register search reads only these columns: walking this index in
                  // name order answers the count and the page without touching the table.
                  {"ix_patients_clinic_active_name",
                   {"clinic_id", "active", "name", "id", "phone"},
                   false,
                   ""}},
      // The register search finds fragments of names and phone numbers.
      .text_search = {"name", "phone"},
      .record = describe_record<Patient>("Patient")};
  return t;
}

const Table& case_files_table() {
  static const Table t{
      .name = "case_files",
      .id_prefix = "CAS",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("patient_id").not_null().indexed(),
                  col::str("appointment_id").def("").indexed(),
                  col::str("stage").def("other").indexed(), col::str("description").def(""),
                  col::json("tooth_numbers").def("[]"), col::str("mime").def(""),
                  col::integer("byte_size").def(val(0)), col::str("sha256").def("").indexed(),
                  col::str("original_name").def(""), col::date("taken_on").not_null().indexed(),
                  col::datetime("uploaded_at").now(), col::str("uploaded_by").def(""),
                  col::datetime("removed_at"), col::str("removed_by").def(""),
                  col::str("remove_reason").def(""), col::str("notes").def("")},
      .indexes =
          {{"ix_casefile_patient_taken", {"clinic_id", "patient_id", "taken_on"}, false, ""}},
      .record = describe_record<CaseFile>("CaseFile")};
  return t;
}

void ensure_search_index(db::Unit& db) { ensure_text_search(db, patients_table()); }

void insert_patient(Unit& db, const Scope& scope, Patient& p) {
  insert(db, scope, patients_table(), p);
}

std::optional<Patient> find_patient(Unit& db, const Scope& scope, const std::string& id) {
  return find<Patient>(db, scope, patients_table(), id);
}

}  // namespace vc::patients
