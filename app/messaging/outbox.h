// The outbox: who may be messaged, composing a message row, and withdrawing
// promotional messages when a patient opts out.
#pragma once

#include <array>
#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/store.h"
#include "app/messaging/tables.h"
#include "app/patients/tables.h"

namespace vc::messaging {

inline constexpr const char* OPTED_OUT_REASON = "Patient opted out of promotional messages";

// May this patient be contacted at all: the one rule every message, link and
// reminder follows (consent_to_contact).
bool may_contact(const patients::Patient& patient);
inline constexpr const char* NOT_CONSENTED = "This patient has not consented to being contacted";
// Refuses (403 NOT_CONSENTED) a patient who may not be contacted.
void require_contact(const patients::Patient& patient);

// The consent rule at creation: every message needs may_contact, and a
// marketing one also needs marketing_opt_in.
bool may_receive(const patients::Patient& patient, std::string_view category);

// A message as its composer made it; the row starts "queued".
struct NewMessage {
  std::string patient_id{};
  std::string template_slug{};
  std::string category = UTILITY;
  std::string rendered{};
  std::string lang_used = "en";
  std::string wa_link{};
  std::string related_type{};
  std::string related_id{};
  std::optional<std::string> queued_for{};  // IST day; null only for broadcast rows
};

// Stages the row (id prefix MSG, status "queued") without committing.
Message add_message(db::Unit& db, const db::Scope& scope, const NewMessage& m);

// What a composed message is about, and the day it belongs to (today in IST
// when not given).
struct About {
  std::string related_type{};
  std::string related_id{};
  std::optional<std::string> queued_for{};
};

// Extra text added after rendering, given the language actually used (the
// daily queue's visit-preparation block); the link is built from its result.
using Finish = std::function<std::string(std::string text, const std::string& lang_used)>;

// Composes one message from a template the caller looked up (active_template):
// consent rule, render, `finish`, link from the patient's phone, row. Returns
// nothing, and stages nothing, when the patient may not receive it. Does not
// commit.
std::optional<Message> compose(db::Unit& db, const db::Scope& scope, const MessageTemplate& tpl,
                               const patients::Patient& patient,
                               const boost::json::object& ctx = {}, const About& about = {},
                               const Finish& finish = {});

inline constexpr std::size_t MAX_SKIPPED_REASON = 200;

// Staff opened WhatsApp for the message: the first opening time is kept, and
// only a "queued" message becomes "opened". Opening is not sending.
void mark_opened(db::Unit& db, const db::Scope& scope, Message& m);
// Staff say it went out, whatever its status.
void mark_sent(db::Unit& db, const db::Scope& scope, Message& m, const std::string& by_user_id);
// Staff will not send it, whatever its status; the reason is cut to 200 characters.
void mark_skipped(db::Unit& db, const db::Scope& scope, Message& m, std::string_view reason);

// Why a visit's waiting messages were withdrawn: they name a time that is no
// longer true.
inline constexpr const char* VISIT_MOVED =
    "The visit was moved, and this message gave the old time.";
inline constexpr const char* VISIT_CANCELLED = "The visit was cancelled.";
inline constexpr const char* VISIT_MISSED = "The patient did not come to this visit.";
inline constexpr const char* VISIT_VOIDED = "The visit was voided.";
// The templates whose text names a visit's date or time.
inline constexpr std::array<std::string_view, 3> TIMED_TEMPLATES = {
    "appointment_confirm", "appointment_reminder_24h", "appointment_reminder_2h"};

inline constexpr std::array<std::string_view, 4> VISIT_CHANGE_REASONS = {
    VISIT_MOVED, VISIT_CANCELLED, VISIT_MISSED, VISIT_VOIDED};

// Marks the visit's "queued" and "opened" messages that name its time
// "skipped" with `reason`; sent ones stay as they are. Their day's queue key
// is released, so a reminder with the right time can be made again that
// day. Returns how many changed; the caller commits it with the change to the
// visit.
int withdraw_visit_messages(db::Unit& db, const db::Scope& scope, const std::string& appointment_id,
                            std::string_view reason);

// Marks the patient's "queued" and "opened" marketing messages "skipped" with
// OPTED_OUT_REASON; sent and utility messages stay as they are. Returns how
// many changed. The caller commits it with the opt-in change itself.
int pull_queued_marketing(db::Unit& db, const db::Scope& scope, const patients::Patient& patient);

}  // namespace vc::messaging
