#include "app/clinical/tables.h"

#include "app/core/record.h"

namespace vc::clinical {

using namespace db;

const Table& formulary_items_table() {
  static const Table t{
      .name = "formulary_items",
      .id_prefix = "FRM",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("code").not_null().indexed(), col::str("drug_name").not_null(),
                  col::str("strength").def(""), col::str("form").def(""),
                  col::str("default_dose").def(""), col::str("default_frequency").def(""),
                  col::str("default_duration").def(""), col::str("default_route").def("oral"),
                  col::str("default_timing").def(""), col::str("default_instructions").def(""),
                  col::str("category").def("").indexed(), col::str("caution").def(""),
                  col::json("is_default_for").def("[]"), col::integer("sort_order").def(val(100)),
                  col::boolean("active").def(val(true)), col::datetime("created_at").now()},
      // A code occurs once per clinic: prescriptions, rules and the
      // paediatric table name drugs by it.
      .indexes = {{"ix_formulary_clinic_code", {"clinic_id", "code"}, true, ""}},
      .record = describe_record<FormularyItem>("FormularyItem")};
  return t;
}

}  // namespace vc::clinical
