// Today's message queue: everything due on the current IST day becomes an
// outbox row once, however often (and however concurrently) the console asks.
// Nothing here sends anything; staff do, from the links.
#pragma once

#include <boost/json.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/clock.h"
#include "app/core/settings.h"
#include "app/core/store.h"
#include "app/diary/tables.h"
#include "app/messaging/tables.h"
#include "app/patients/tables.h"

namespace vc::messaging {

// Treatments that earn a post-operative check two days later.
inline constexpr std::array<std::string_view, 5> SURGICAL = {
    "gum-treatment", "dental-implants", "tooth-extraction", "root-canal-treatment",
    "wisdom-tooth-removal"};

struct QueueAbout {
  std::string related_type{};
  std::string related_id{};
  core::Date day{};
  std::string prep_slug{};  // a treatment whose visit preparation is appended
};

// One message under the queue's rules: marketing opt-in, consent, an active
// and not anonymised patient, and at most one per (patient, template, day) in
// any status. The key is claimed in `message_queue_keys` in the same write,
// so two racing builds cannot both create it. Does not commit.
std::optional<Message> queue_message(db::Unit& db, const db::Scope& scope,
                                     const patients::Patient& patient, const MessageTemplate& tpl,
                                     const boost::json::object& vars, const QueueAbout& about);

// The clinic's message for that key, if any, in any status; one withdrawn
// because its visit changed (withdraw_visit_messages) does not count.
std::optional<Message> queued_message(db::Unit& db, const db::Scope& scope,
                                      const std::string& patient_id, std::string_view slug,
                                      core::Date day);

// Creates today's reminders, post-operative checks, review requests,
// reschedule offers, due recalls, birthdays and anniversaries; returns the
// number created per template slug (slugs with none are absent). The caller
// commits.
std::map<std::string, std::int64_t> build_today(db::Unit& db, const db::Scope& scope,
                                                const core::Settings& settings);

struct Reminder {
  std::optional<Message> message;
  bool created = false;
};

// The diary's Remind action: today's 2h reminder for a visit today, else the
// 24h one, under the queue's key, so pressing it twice (or after the daily
// build) gives the same row. Does not commit.
Reminder remind_for_appointment(db::Unit& db, const db::Scope& scope,
                                const core::Settings& settings, diary::Appointment a,
                                const patients::Patient& patient);

// Remind pressed on a visit: refuses (409) a visit that is not open or whose
// day has passed, (404) a missing patient, (403) one who may not be
// contacted, (409) when no reminder can be made; otherwise the reminder.
// Does not commit.
Reminder remind_visit(db::Unit& db, const db::Scope& scope, const core::Settings& settings,
                      const diary::Appointment& a);

// A one-off message from any active template, with `context` as its
// variables; refuses (404) an unknown patient or template, (409) a closed
// record, (403) a patient who may not be contacted or has not opted in to a
// marketing one. Each call makes a new row; does not commit.
struct Adhoc {
  Message message;
  patients::Patient patient;
};
Adhoc compose_adhoc(db::Unit& db, const db::Scope& scope, const std::string& patient_id,
                    const std::string& template_slug, const boost::json::object& context);

// Why a one-off message of this template may not go to this patient (the
// sentence compose_adhoc would refuse with), or "" when it may.
std::string adhoc_refusal(const patients::Patient& patient, const MessageTemplate& tpl);

// The text compose_adhoc would make, without making it: the rendering in the
// patient's language, and the refusal it would meet ("" when none). Refuses
// (404) an unknown patient or template.
struct AdhocPreview {
  std::string rendered;
  std::string lang_used;
  std::string refusal;
};
AdhocPreview preview_adhoc(db::Unit& db, const db::Scope& scope, const std::string& patient_id,
                           const std::string& template_slug, const boost::json::object& context);

// Queues a review request for one patient now, under every gate of the daily
// queue, naming the treatment of the latest completed visit; refusals as the
// route answers them. Does not commit.
Message request_review(db::Unit& db, const db::Scope& scope, const std::string& patient_id);

}  // namespace vc::messaging
