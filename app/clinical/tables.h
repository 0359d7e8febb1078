// The clinical area's tables.
#pragma once

#include "app/core/table.h"

namespace vc::clinical {

// The clinic's own short list of drugs with adult starting defaults.
const db::Table& formulary_items_table();

}  // namespace vc::clinical
