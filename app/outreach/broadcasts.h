// Broadcasts: one promotional message queued for many patients through the
// ordinary outbox, only to those who agreed to receive offers.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/auth/users.h"
#include "app/core/store.h"
#include "app/outreach/tables.h"
#include "app/patients/tables.h"

namespace vc::outreach {

inline constexpr const char* BROADCAST_SLUG = "broadcast";
inline constexpr const char* BROADCAST_LABEL = "promotional message";
inline constexpr std::size_t MAX_RECIPIENTS = 2000;
inline constexpr std::size_t MAX_BODY = 1200;

inline constexpr const char* OPT_OUT_EN = "Reply STOP and we will not send you offers again.";
inline constexpr const char* OPT_OUT_HI = "ऑफ़र नहीं चाहिए तो STOP लिखकर भेज दें, हम दोबारा नहीं भेजेंगे।";

inline constexpr const char* NOT_ON_LIST = "No longer on the patient list";

// Why the patient may not receive a broadcast, or empty when they may: the
// same tests the outbox applies to any promotional message.
std::string ineligibility(const patients::Patient& p);

struct Composed {
  std::string text;
  std::string lang_used;
};
// The recipient's text: the Hindi body for a Hindi reader when there is one,
// {name} filled with the first name, and the opt-out line that cannot be left out.
Composed compose_for(const Broadcast& b, const patients::Patient& p);

struct AudienceQuery {
  std::string q;
  std::string source;
  bool include_ineligible = true;
  std::int64_t limit = 1000;
};
struct AudienceMember {
  patients::Patient patient;
  std::string reason;  // empty when eligible
};
struct Audience {
  std::vector<AudienceMember> items;
  std::int64_t eligible = 0;
  bool truncated = false;
};
Audience audience(db::Unit& db, const db::Scope& scope, const AudienceQuery& q);

struct Draft {
  std::string title, body_en, body_hi;
  std::vector<std::string> patient_ids;
};
// Saves a draft; refuses more than MAX_RECIPIENTS ids (422). Stages its audit.
Broadcast create_broadcast(db::Unit& db, const auth::User& by, const Draft& d,
                           const std::string& ip = "");

Broadcast broadcast_or_404(db::Unit& db, const db::Scope& scope, const std::string& id);

// How many of the broadcast's messages are in each status.
using Progress = std::map<std::string, std::int64_t>;
Progress progress_of(db::Unit& db, const db::Scope& scope, const std::string& broadcast_id);

// Queues a message for every selected patient who may receive it and has
// none of this broadcast yet; refuses a cancelled or finished broadcast (409)
// and an empty selection (422). Stages its audit row.
Broadcast queue_broadcast(db::Unit& db, const auth::User& by, const std::string& id,
                          const std::string& ip = "");
// Skips what still waits; sent messages stay sent.
Broadcast cancel_broadcast(db::Unit& db, const auth::User& by, const std::string& id,
                           std::string_view reason, const std::string& ip = "");
// Finishes a broadcast in progress once nothing waits.
Broadcast close_broadcast(db::Unit& db, const auth::User& by, const std::string& id,
                          const std::string& ip = "");

struct OptedOut {
  std::string patient_id;
  int pulled = 0;
};
// A "STOP": marketing off for the patient and their waiting promotional
// messages withdrawn; care messages continue.
OptedOut opt_out(db::Unit& db, const auth::User& by, const std::string& patient_id,
                 std::string_view reason, const std::string& ip = "");

boost::json::object broadcast_object(const Broadcast& b,
                                     const std::optional<Progress>& progress = std::nullopt);
boost::json::object progress_object(const Progress& p);

}  // namespace vc::outreach
