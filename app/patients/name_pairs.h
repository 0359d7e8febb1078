// The letter pairs of patients' names, for the register's short searches.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/patients/tables.h"

namespace vc::patients {

// Two adjacent letters of an active patient's name, beside the name itself:
// a search for two or three letters ("an", "sha") matches a quarter of the
// register, too many for the trigram index to be quick and too short for it
// at all. One range of this table's key gives such a search its count and,
// in name order, its page. Only pairs of ASCII letters, lower-cased, are kept.
const db::Table& name_pairs_table();

// The distinct pairs of adjacent ASCII letters in `name`, lower-cased.
std::vector<std::string> letter_pairs(std::string_view name);

// Keeps a patient's pairs in step with their name and whether they are
// active: every write of either calls this (insert_patient does itself).
void index_name(db::Unit& db, const db::Scope& scope, const Patient& p);

// Fills the pairs of every clinic (ensure_search_index does too) when the table is empty while
// active patients exist (a database from before the table, a restored backup).
void ensure_name_pairs(db::Unit& db);

}  // namespace vc::patients
