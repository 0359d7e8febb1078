/*
 * Runs each first-boot seeding step in a fixed order, clinic and owner before templates, forms and
 * formulary, then commits them together once.
 */
#include "app/seed.h"

#include "app/auth/seed.h"
#include "app/clinical/formulary.h"
#include "app/consent/consents.h"
#include "app/messaging/templates.h"

namespace vc {

void seed(db::Unit& db) {
  auth::seed_clinic(db);
  auth::seed_owner(db);
  messaging::seed_templates(db);
  consent::seed_forms(db);
  clinical::seed_formulary(db);
  db.commit();
}

}  // namespace vc
