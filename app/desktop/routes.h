// The desktop edition's routes, their access rules, and the setup gate.
#pragma once

#include <atomic>
#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <string>

#include "app/core/store.h"
#include "app/http/context.h"
#include "app/http/router.h"

namespace vc::desktop {

inline constexpr const char* SIGN_IN_FIRST = "Sign in first";
inline constexpr const char* OWNER_ONLY = "Only the clinic owner can do this";

// The access rules of the /desktop routes, as route checks.
void signed_in(http::Context& ctx);
void owner(http::Context& ctx);
// Anyone at the PC before setup is complete; afterwards the owner.
void owner_or_setup(http::Context& ctx);

// Sections of GET /desktop/state that later parts of the desktop edition
// fill (backup, update, reading): each registers a function at start-up.
// Unregistered sections answer an empty object.
using StateSection = std::function<boost::json::value(http::Context&)>;
void set_state_section(const std::string& key, StateSection section);

void add_desktop_routes(http::Router& router);
// Backup and restore. `after_restore` readies a restored database (its missing
// tables, the setup gate) before the profile is applied from it.
void add_backup_routes(http::Router& router, std::function<void(db::Store&)> after_restore);
// The network screen's routes (the switch, approving and removing PCs) and
// the pairing routes the other PC calls.
void add_network_routes(http::Router& router);
// Version, release notes, the update check and the reading feed.
void add_about_routes(http::Router& router);

// The setup gate: on the desktop edition, until setup is complete, only the
// console's files and the /desktop/ routes answer; everything else is 409
// "setup_required". Once it has seen setup complete it stops asking.
class SetupGate {
 public:
  // The refusal for this request, or nothing when it may pass.
  std::optional<http::Response> check(const http::Request& req, db::Store& store);
  // After a restore: the database may be one that was never set up.
  void forget() { complete_ = false; }

 private:
  std::atomic<bool> complete_{false};
};

}  // namespace vc::desktop
