// The clinical area's tables.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "app/core/table.h"

namespace vc::clinical {

// A row of `formulary_items`. `is_default_for` keeps the stored JSON text: a
// hand-edited list that cannot be read is shown as none rather than failing
// the whole formulary.
struct FormularyItem {
  std::string id;
  std::string clinic_id;
  std::string code;
  std::string drug_name;
  std::string strength;
  std::string form;
  std::string default_dose;
  std::string default_frequency;
  std::string default_duration;
  std::string default_route = "oral";
  std::string default_timing;
  std::string default_instructions;
  std::string category;
  std::string caution;
  std::string is_default_for = "[]";
  std::int64_t sort_order = 100;
  bool active = true;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(FormularyItem, (),
                      (id, clinic_id, code, drug_name, strength, form, default_dose,
                       default_frequency, default_duration, default_route, default_timing,
                       default_instructions, category, caution, is_default_for, sort_order, active,
                       created_at))

// The clinic's own short list of drugs with adult starting defaults.
const db::Table& formulary_items_table();

}  // namespace vc::clinical
