// First-boot seeding: makes a fresh database usable and is safe on every start,
// because each step only inserts what is missing and never changes a row. It
// lives with the assembly because its steps belong to every area.
#pragma once

#include "app/core/store.h"

namespace vc {

// Every step in order (the clinic and its owner, message templates, consent
// forms, the formulary), then one commit. A failing step throws before the
// commit, so nothing of that run is kept.
void seed(db::Unit& db);

}  // namespace vc
