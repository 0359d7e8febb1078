// First-boot seeding: makes a fresh database usable and is safe on every start,
// because each step only inserts what is missing and never changes a row.
#pragma once

#include <stdexcept>

#include "app/core/store.h"

namespace vc::auth {

// A step refused to go on; the message is what the operator reads.
struct SeedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* PLACEHOLDER_OWNER_REFUSAL =
    "ADMIN_PASSWORD is still the default. Set a real one in the app settings before first boot "
    "— refusing to seed an owner account in prod.";

// Every step in order, then one commit. A failing step throws before the
// commit, so nothing of that run is kept.
void seed(db::Unit& db);

// The steps, none of which commits.
void seed_clinic(db::Unit& db);
void seed_owner(db::Unit& db);
// Empty until the consent forms are built; seeding already calls it in its
// place in the order.
void seed_consent_forms(db::Unit& db);
void seed_formulary(db::Unit& db);

}  // namespace vc::auth
