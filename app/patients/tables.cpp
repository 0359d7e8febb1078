/*
 * Declares the patients, case_files and patient_name_pairs tables and keeps a letter-pair index of
 * active patients' names beside the register. letter_pairs breaks a name into its distinct
 * lowercase two-letter pairs, and insert_pairs stores one row per pair in a single INSERT.
 * index_name clears and rewrites one patient's pairs, and insert_patient stages a patient and its
 * pairs together. ensure_search_index builds the text search index and backfills the pair table
 * when it is empty. Table definitions are function-local statics built on first call.
 */
#include "app/patients/tables.h"

#include <algorithm>

#include "app/core/record.h"
#include "app/patients/name_pairs.h"

namespace vc::patients {

using namespace db;

const Table& patients_table() {
  // Built once on first call; the columns follow the Patient struct's members in the same order,
  // and describe_record ties the row to that struct.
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
  // stage defaults to "other" and tooth_numbers to an empty JSON array, matching the CaseFile
  // struct's defaults; sha256 is indexed so rows can be found by digest.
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

const Table& name_pairs_table() {
  // Every column is marked primary, so a given pair for the same clinic, name and patient is
  // stored once; no id prefix is set.
  static const Table t{
      .name = "patient_name_pairs",
      .columns = {col::str("clinic_id").primary(), col::str("pair").primary(),
                  col::str("name").primary(), col::str("patient_id").primary()},
      // A rename or an erasure drops the patient's rows whatever name they were made from.
      .indexes = {{"ix_patient_name_pairs_patient", {"clinic_id", "patient_id"}, false, ""}}};
  return t;
}

std::vector<std::string> letter_pairs(std::string_view name) {
  // Only ASCII letters count, so a space, digit or any byte of a multi-byte character breaks a
  // pair; lower maps A..Z to a..z by adding 32.
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  std::vector<std::string> out;
  // Writing the bound as i + 1 < size avoids unsigned underflow on an empty name. For example,
  // "Anand" yields an, na, an, nd, which becomes an, na, nd after sorting and deduplication.
  for (std::size_t i = 0; i + 1 < name.size(); ++i)
    if (letter(name[i]) && letter(name[i + 1])) out.push_back({lower(name[i]), lower(name[i + 1])});
  // Sorting then unique drops repeated pairs, which would otherwise give identical key rows within
  // one multi-row insert.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// One statement for all of a patient's pairs.
void insert_pairs(Unit& db, const std::string& clinic_id, const std::string& id,
                  const std::string& name) {
  const auto pairs = letter_pairs(name);
  // A name with no two adjacent letters produces no rows and no statement.
  if (pairs.empty()) return;
  std::string sql = "INSERT INTO patient_name_pairs (clinic_id, pair, name, patient_id) VALUES ";
  Params params;
  params.reserve(pairs.size() * 4);
  for (const auto& pair : pairs) {
    // params.empty() tells the first tuple from later ones, which need a leading comma; two pairs
    // give "VALUES (?, ?, ?, ?), (?, ?, ?, ?)" with eight parameters.
    sql += params.empty() ? "(?, ?, ?, ?)" : ", (?, ?, ?, ?)";
    // The values follow the column list: clinic_id, pair, name, patient_id.
    params.insert(params.end(), {clinic_id, pair, name, id});
  }
  db.exec(sql, params);
}

}  // namespace

void index_name(Unit& db, const Scope& scope, const Patient& p) {
  // Deleting first drops the pairs of an old name and makes repeated calls give the same rows; an
  // inactive patient ends with none.
  db.exec("DELETE FROM patient_name_pairs WHERE clinic_id = ? AND patient_id = ?",
          {scope.clinic_id(), p.id});
  if (p.active) insert_pairs(db, scope.clinic_id(), p.id, p.name);
}

void ensure_name_pairs(Unit& db) {
  // Skips when the pair table already holds any row or when no active patient exists, so the
  // backfill runs only on an empty pair table with something to fill.
  if (db.query_one("SELECT 1 AS one FROM patient_name_pairs LIMIT 1") ||
      !db.query_one("SELECT 1 AS one FROM patients WHERE active = ? LIMIT 1", {val(true)}))
    return;
  // Every clinic's register at once: this keeps a store-wide index in step,
  // like the trigram index's rebuild, and reads nothing to show anyone.
  for (const auto& row :
       db.query("SELECT clinic_id, id, name FROM patients WHERE active = ?", {val(true)}))
    insert_pairs(db, row.str("clinic_id"), row.str("id"), row.str("name"));
}

void ensure_search_index(db::Unit& db) {
  // The text search index comes first, then the pair backfill, which returns early once the pair
  // table holds rows.
  ensure_text_search(db, patients_table());
  ensure_name_pairs(db);
}

void insert_patient(Unit& db, const Scope& scope, Patient& p) {
  // insert sets p.id, which insert_pairs then reads, so the pairs must come after it.
  insert(db, scope, patients_table(), p);
  if (p.active) insert_pairs(db, scope.clinic_id(), p.id, p.name);
}

std::optional<Patient> find_patient(Unit& db, const Scope& scope, const std::string& id) {
  // Inactive patients are returned too; callers such as resolve check active themselves.
  return find<Patient>(db, scope, patients_table(), id);
}

}  // namespace vc::patients
