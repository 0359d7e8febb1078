/*
 * Builds the validation schemas for registering, editing and searching patients, and turns a
 * validated body into PatientFields. The registration and edit shapes come from one field list,
 * differing only in whether a field is required or defaulted, or else nullable. Checks attached to
 * fields rewrite values in place, cleaning phones, normalising gender and language and rounding
 * weight, so routes see cleaned data. Each schema is built once as a function-local static.
 * patient_fields reads every field as optional and records which names the client sent, using the
 * patch schema's field list.
 */
#include "app/patients/schemas.h"

#include "app/patients/ages.h"

namespace vc::patients {

namespace json = boost::json;
using http::Field;
using http::FieldCheck;

namespace {

// Replaces the value with the cleaned phone; an error text is returned only when clean_phone
// rejects it.
const FieldCheck PHONE_CHECK = [](json::value& v) -> std::optional<std::string> {
  auto cleaned = clean_phone(v.as_string());
  if (!cleaned) return std::string(PHONE_ERROR);
  v = json::string(*cleaned);
  return std::nullopt;
};

// Gender and language checks never fail: whatever arrives is replaced by its normalised form.
const FieldCheck GENDER_CHECK = [](json::value& v) -> std::optional<std::string> {
  v = json::string(normalise_gender(v.as_string()));
  return std::nullopt;
};

const FieldCheck LANG_CHECK = [](json::value& v) -> std::optional<std::string> {
  v = json::string(normalise_lang(v.as_string()));
  return std::nullopt;
};

// Replaces the number with round_weight's result, read as a double whether an integer or a decimal
// was sent.
const FieldCheck WEIGHT_CHECK = [](json::value& v) -> std::optional<std::string> {
  v = round_weight(v.to_number<double>());
  return std::nullopt;
};

// The fields shared by both shapes; `patch` makes each optional and nullable
// with no default, so only what was sent counts.
std::vector<Field> patient_fields_for(bool patch) {
  // Registration gives a field its default; a patch makes it nullable with no default, so an
  // absent field stays absent instead of being filled.
  const auto opt = [patch](Field f, json::value def) {
    return patch ? std::move(f).nullable() : std::move(f).def(std::move(def));
  };
  // Text fields default to the empty string on registration.
  const auto text = [&](const char* name) { return opt(Field::string(name), ""); };
  const auto phone = [&](Field f) { return std::move(f).with_check(PHONE_CHECK); };

  Field name = Field::string("name");
  // Trimming and the 2..120 character bounds apply to registration only; a patch name is only
  // nullable.
  name = patch ? std::move(name).nullable()
               : std::move(name).required().trimmed().min_length(2).max_length(120);
  Field phone_field = Field::string("phone");
  phone_field = patch ? std::move(phone_field).nullable() : std::move(phone_field).required();

  // dob, weight_kg and age_years carry no default in either shape and are nullable in both; weight
  // is bounded by MIN_WEIGHT_KG and MAX_WEIGHT_KG and age by 0..MAX_AGE_YEARS.
  return {
      std::move(name),
      phone(std::move(phone_field)),
      phone(text("alt_phone")),
      text("email"),
      Field::date("dob").nullable(),
      opt(Field::string("gender"), "").with_check(GENDER_CHECK),
      text("address"),
      text("area"),
      text("pincode"),
      opt(Field::string("lang_pref"), "en").with_check(LANG_CHECK),
      opt(Field::object("medical_flags"), json::object{}),
      text("notes"),
      Field::number("weight_kg")
          .nullable()
          .min(MIN_WEIGHT_KG)
          .max(MAX_WEIGHT_KG)
          .with_check(WEIGHT_CHECK),
      Field::integer("age_years").nullable().min(0).max(MAX_AGE_YEARS),
      opt(Field::boolean("consent_to_contact"), true),
      opt(Field::boolean("marketing_opt_in"), false),
      text("source"),
      text("referred_by"),
  };
}

// Each specialisation maps a C++ type to the Validated accessor that reads it as optional; the
// double and bool versions test has() before reading.
template <class T>
std::optional<T> value_of(const http::Validated& v, std::string_view name);

template <>
std::optional<std::string> value_of<std::string>(const http::Validated& v, std::string_view name) {
  return v.opt_str(name);
}
template <>
std::optional<std::int64_t> value_of<std::int64_t>(const http::Validated& v,
                                                   std::string_view name) {
  return v.opt_i64(name);
}
template <>
std::optional<double> value_of<double>(const http::Validated& v, std::string_view name) {
  if (!v.has(name)) return std::nullopt;
  return v.num(name);
}
template <>
std::optional<bool> value_of<bool>(const http::Validated& v, std::string_view name) {
  if (!v.has(name)) return std::nullopt;
  return v.flag(name);
}
template <>
std::optional<json::object> value_of<json::object>(const http::Validated& v,
                                                   std::string_view name) {
  // A value that is not an object, such as an explicit null, comes back empty; an object is copied
  // out.
  const auto& value = v.at(name);
  if (!value.is_object()) return std::nullopt;
  return value.as_object();
}

}  // namespace

const http::Schema& patient_in_schema() {
  // Built on first use and shared by every request after.
  static const http::Schema s{"PatientIn", patient_fields_for(false)};
  return s;
}

const http::Schema& patient_patch_schema() {
  static const http::Schema s{"PatientPatch", patient_fields_for(true)};
  return s;
}

const http::Schema& patient_search_schema() {
  // Search text defaults to empty and is capped at MAX_SEARCH_LENGTH; limit defaults to 50 within
  // 0..200 and offset defaults to 0.
  static const http::Schema s{
      "PatientSearch",
      {Field::string("q").def("").max_length(MAX_SEARCH_LENGTH),
       Field::integer("limit").def(50).min(0).max(200), Field::integer("offset").def(0).min(0)}};
  return s;
}

PatientFields patient_fields(const http::Validated& body) {
  PatientFields f;
  f.name = value_of<std::string>(body, "name");
  f.phone = value_of<std::string>(body, "phone");
  f.alt_phone = value_of<std::string>(body, "alt_phone");
  f.email = value_of<std::string>(body, "email");
  f.dob = value_of<std::string>(body, "dob");
  f.gender = value_of<std::string>(body, "gender");
  f.address = value_of<std::string>(body, "address");
  f.area = value_of<std::string>(body, "area");
  f.pincode = value_of<std::string>(body, "pincode");
  f.lang_pref = value_of<std::string>(body, "lang_pref");
  f.notes = value_of<std::string>(body, "notes");
  f.source = value_of<std::string>(body, "source");
  f.referred_by = value_of<std::string>(body, "referred_by");
  f.medical_flags = value_of<json::object>(body, "medical_flags");
  f.weight_kg = value_of<double>(body, "weight_kg");
  f.age_years = value_of<std::int64_t>(body, "age_years");
  f.consent_to_contact = value_of<bool>(body, "consent_to_contact");
  f.marketing_opt_in = value_of<bool>(body, "marketing_opt_in");
  // The patch schema lists every patient field, so its names serve as the set to test; f.sent
  // holds each name that body.sent reports.
  for (const auto& field : patient_patch_schema().fields)
    if (body.sent(field.name)) f.sent.insert(field.name);
  return f;
}

}  // namespace vc::patients
