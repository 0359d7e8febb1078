// The outbox and the template catalogue: tables and records.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/store.h"
#include "app/core/table.h"

namespace vc::messaging {

// Template categories: a marketing message also needs the patient's opt-in.
inline constexpr const char* UTILITY = "utility";
inline constexpr const char* MARKETING = "marketing";

// Message statuses.
inline constexpr const char* QUEUED = "queued";
inline constexpr const char* OPENED = "opened";
inline constexpr const char* MARKED_SENT = "marked_sent";
inline constexpr const char* SKIPPED = "skipped";
inline constexpr const char* CANCELLED = "cancelled";

// A row of `message_templates`.
struct MessageTemplate {
  std::string id;
  std::string clinic_id;
  std::string slug;
  std::string channel = "whatsapp";
  std::string category = UTILITY;
  std::string body_en;
  std::string body_hi;
  std::vector<std::string> variables;
  std::int64_t version = 1;
  bool active = true;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(MessageTemplate, (),
                      (id, clinic_id, slug, channel, category, body_en, body_hi, variables, version,
                       active, updated_at))

// A row of `messages`: a snapshot of the text and link as they were composed.
struct Message {
  std::string id;
  std::string clinic_id;
  std::string patient_id;
  std::string template_slug;
  std::string category = UTILITY;
  std::string rendered;
  std::string lang_used = "en";
  std::string wa_link;
  std::string status = QUEUED;
  std::string related_type;
  std::string related_id;
  std::optional<std::string> queued_for;  // IST day, "YYYY-MM-DD"
  std::optional<std::string> opened_at;
  std::optional<std::string> marked_sent_at;
  std::string sent_by;
  std::string skipped_reason;
  std::string provider_message_id;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(Message, (),
                      (id, clinic_id, patient_id, template_slug, category, rendered, lang_used,
                       wa_link, status, related_type, related_id, queued_for, opened_at,
                       marked_sent_at, sent_by, skipped_reason, provider_message_id, created_at))

const db::Table& message_templates_table();
const db::Table& messages_table();
// The daily queue's claim on (clinic, patient, template, day): one row per
// message the queue made. Ad hoc messages take no claim, so they repeat freely.
const db::Table& message_queue_keys_table();

}  // namespace vc::messaging
