// The template catalogue: the defaults every clinic starts with, their
// seeding, the start-up category check and the lookup composers use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/store.h"
#include "app/messaging/tables.h"

namespace vc::messaging {

struct DefaultTemplate {
  std::string_view slug;
  std::string_view category;
  // The caller-supplied variables the template documents (informational).
  std::vector<std::string_view> variables;
  std::string_view body_en;
  std::string_view body_hi;
};

// The fourteen defaults, in catalogue order (the order seeding inserts them).
extern const std::vector<DefaultTemplate> DEFAULT_TEMPLATES;

// The default with that slug, or nullptr.
const DefaultTemplate* default_template(std::string_view slug);

// Stages a row for the default in the clinic: version 1, active, "whatsapp".
void insert_default_template(db::Unit& db, const db::Scope& scope, const DefaultTemplate& t);

// Seeding's template step for the configured clinic: inserts each default
// whose slug the clinic lacks, in catalogue order; never rewrites a row. Does
// not commit.
void seed_templates(db::Unit& db);

// Start-up check over every clinic's rows: a row with a default's slug gets
// that default's category back (its body is never touched), since the
// category decides whether marketing opt-in is required. Returns the number
// of rows corrected; the caller commits.
int repair_template_categories(db::Unit& db);

// The clinic's active template with that slug, if any.
std::optional<MessageTemplate> active_template(db::Unit& db, const db::Scope& scope,
                                               std::string_view slug);

}  // namespace vc::messaging
