#include "app/clinical/tables.h"

namespace vc::clinical {

using namespace db;

const Table& formulary_items_table() {
  static const Table t{
      "formulary_items",
      {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
       col::str("code").not_null().indexed(), col::str("drug_name").not_null(),
       col::str("strength").def(""), col::str("form").def(""), col::str("default_dose").def(""),
       col::str("default_frequency").def(""), col::str("default_duration").def(""),
       col::str("default_route").def("oral"), col::str("default_timing").def(""),
       col::str("default_instructions").def(""), col::str("category").def("").indexed(),
       col::str("caution").def(""), col::json("is_default_for").def("[]"),
       col::integer("sort_order").def(val(100)), col::boolean("active").def(val(true)),
       col::datetime("created_at").now()},
      // A code occurs once per clinic: prescriptions, rules and the
      // paediatric table name drugs by it.
      {{"ix_formulary_clinic_code", {"clinic_id", "code"}, true, ""}}};
  return t;
}

}  // namespace vc::clinical
