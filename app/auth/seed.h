// The staff part of first-boot seeding: the clinic row and its owner. Each step
// only inserts what is missing and never changes a row; the whole sequence is
// vc::seed (app/seed.h).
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

// The steps, neither of which commits.
void seed_clinic(db::Unit& db);
void seed_owner(db::Unit& db);

}  // namespace vc::auth
