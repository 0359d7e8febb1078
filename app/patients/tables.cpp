#include "app/patients/tables.h"

namespace vc::patients {

using namespace db;

const Table& patients_table() {
  static const Table t{"patients",
                       {col::str("id").primary(),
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
                       {{"ix_patients_clinic_phone", {"clinic_id", "phone"}, false, ""},
                        {"ix_patients_clinic_name", {"clinic_id", "name"}, false, ""},
                        // The register search reads only these columns: walking this index in
                        // name order answers the count and the page without touching the table.
                        {"ix_patients_clinic_active_name",
                         {"clinic_id", "active", "name", "id", "phone"},
                         false,
                         ""}}};
  return t;
}

namespace {

boost::json::object json_object(const std::string& text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.as_object());
}

std::optional<double> opt_num(const Row& row, std::string_view column) {
  if (row.is_null(column)) return std::nullopt;
  return row.num(column);
}

}  // namespace

void ensure_search_index(db::Unit& db) {
  if (db.dialect() != db::Dialect::Sqlite || has_search_index(db)) return;
  // External content: the index holds trigrams only and reads names and phones
  // from `patients` by rowid. A VACUUM may renumber those rowids, so anything
  // that ever runs one must rebuild this index afterwards.
  db.exec(
      "CREATE VIRTUAL TABLE patients_search USING fts5(name, phone, content='patients', "
      "content_rowid='rowid', tokenize='trigram')");
  db.exec(
      "CREATE TRIGGER patients_search_insert AFTER INSERT ON patients BEGIN "
      "INSERT INTO patients_search(rowid, name, phone) VALUES (new.rowid, new.name, new.phone); "
      "END");
  db.exec(
      "CREATE TRIGGER patients_search_delete AFTER DELETE ON patients BEGIN "
      "INSERT INTO patients_search(patients_search, rowid, name, phone) "
      "VALUES ('delete', old.rowid, old.name, old.phone); END");
  db.exec(
      "CREATE TRIGGER patients_search_update AFTER UPDATE OF name, phone ON patients BEGIN "
      "INSERT INTO patients_search(patients_search, rowid, name, phone) "
      "VALUES ('delete', old.rowid, old.name, old.phone); "
      "INSERT INTO patients_search(rowid, name, phone) VALUES (new.rowid, new.name, new.phone); "
      "END");
  db.exec("INSERT INTO patients_search(patients_search) VALUES ('rebuild')");
}

bool has_search_index(db::Unit& db) {
  return db.dialect() == db::Dialect::Sqlite && db::table_exists(db, "patients_search");
}

Patient patient_from_row(const Row& row) {
  Patient p;
  p.id = row.str("id");
  p.clinic_id = row.str("clinic_id");
  p.name = row.str("name");
  p.phone = row.str("phone");
  p.alt_phone = row.str("alt_phone");
  p.email = row.str("email");
  p.dob = row.opt_str("dob");
  p.gender = row.str("gender");
  p.address = row.str("address");
  p.area = row.str("area");
  p.pincode = row.str("pincode");
  p.medical_flags = json_object(row.str("medical_flags"));
  p.notes = row.str("notes");
  p.weight_kg = opt_num(row, "weight_kg");
  p.weight_recorded_on = row.opt_str("weight_recorded_on");
  p.age_years = row.opt_i64("age_years");
  p.age_recorded_on = row.opt_str("age_recorded_on");
  p.lang_pref = row.str("lang_pref");
  p.consent_to_contact = row.flag("consent_to_contact");
  p.marketing_opt_in = row.flag("marketing_opt_in");
  p.marketing_opt_in_at = row.opt_str("marketing_opt_in_at");
  p.source = row.str("source");
  p.referred_by = row.str("referred_by");
  p.first_seen_at = row.str("first_seen_at");
  p.last_seen_at = row.opt_str("last_seen_at");
  p.recall_due_on = row.opt_str("recall_due_on");
  p.anniversary_date = row.opt_str("anniversary_date");
  p.active = row.flag("active");
  p.anonymised_at = row.opt_str("anonymised_at");
  p.created_by = row.str("created_by");
  p.created_at = row.str("created_at");
  return p;
}

Values patient_values(const Patient& p) {
  return {{"id", p.id},
          {"clinic_id", p.clinic_id},
          {"name", p.name},
          {"phone", p.phone},
          {"alt_phone", p.alt_phone},
          {"email", p.email},
          {"dob", val(p.dob)},
          {"gender", p.gender},
          {"address", p.address},
          {"area", p.area},
          {"pincode", p.pincode},
          {"medical_flags", boost::json::serialize(p.medical_flags)},
          {"notes", p.notes},
          {"weight_kg", val(p.weight_kg)},
          {"weight_recorded_on", val(p.weight_recorded_on)},
          {"age_years", val(p.age_years)},
          {"age_recorded_on", val(p.age_recorded_on)},
          {"lang_pref", p.lang_pref},
          {"consent_to_contact", val(p.consent_to_contact)},
          {"marketing_opt_in", val(p.marketing_opt_in)},
          {"marketing_opt_in_at", val(p.marketing_opt_in_at)},
          {"source", p.source},
          {"referred_by", p.referred_by},
          {"first_seen_at", p.first_seen_at},
          {"last_seen_at", val(p.last_seen_at)},
          {"recall_due_on", val(p.recall_due_on)},
          {"anniversary_date", val(p.anniversary_date)},
          {"active", val(p.active)},
          {"anonymised_at", val(p.anonymised_at)},
          {"created_by", p.created_by},
          {"created_at", p.created_at}};
}

void insert_patient(Unit& db, const Patient& p) {
  auto values = patient_values(p);
  // Empty timestamps take the insertion time rather than an empty text.
  std::erase_if(values, [](const auto& v) {
    const auto* s = std::get_if<std::string>(&v.second);
    return (v.first == "first_seen_at" || v.first == "created_at") && s && s->empty();
  });
  insert(db, patients_table(), std::move(values));
}

std::optional<Patient> find_patient(Unit& db, const Scope& scope, const std::string& id) {
  auto row = select_one(db, scope, patients_table(), "id = ?", {id});
  if (!row) return std::nullopt;
  return patient_from_row(*row);
}

}  // namespace vc::patients
