// Recalls: the clinic's notes to bring a patient back when it is clinically
// due, the interval each treatment earns, and the words a recall is sent with.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/auth/users.h"
#include "app/core/clock.h"
#include "app/core/store.h"
#include "app/messaging/recall_tables.h"
#include "app/patients/tables.h"

namespace vc::messaging {

inline constexpr const char* RECALL_PENDING = "pending";
inline constexpr const char* RECALL_MESSAGED = "messaged";
inline constexpr const char* RECALL_BOOKED = "booked";
inline constexpr const char* RECALL_DISMISSED = "dismissed";
inline constexpr const char* RECALL_SUPERSEDED = "superseded";

struct RecallInterval {
  std::string_view kind;
  int days;
};

// Clinical intervals opened on completing each treatment (not a marketing cadence).
inline constexpr std::array<std::pair<std::string_view, RecallInterval>, 16> INTERVALS = {{
    {"consultation", {"checkup", 180}},
    {"emergency-dental-care", {"checkup", 90}},
    {"root-canal-treatment", {"rct_crown", 30}},
    {"dental-implants", {"implant_review", 90}},
    {"braces-and-aligners", {"ortho_review", 42}},
    {"dentures", {"denture_review", 30}},
    {"teeth-cleaning-scaling", {"checkup", 180}},
    {"gum-treatment", {"scaling", 90}},
    {"crowns-and-bridges", {"checkup", 180}},
    {"dental-fillings", {"checkup", 180}},
    {"tooth-extraction", {"checkup", 180}},
    {"wisdom-tooth-removal", {"checkup", 180}},
    {"teeth-whitening", {"checkup", 180}},
    {"veneers-and-smile-design", {"checkup", 180}},
    {"kids-dentistry", {"checkup", 180}},
    {"dental-x-ray-opg", {"checkup", 180}},
}};

// Any other or empty treatment.
inline constexpr RecallInterval DEFAULT = {"checkup", 180};

// Bill items that count as the crown an "rct_crown" recall is waiting for.
inline constexpr std::array<std::string_view, 1> CROWN_SLUGS = {"crowns-and-bridges"};

using ReasonTable = std::array<std::pair<std::string_view, std::string_view>, 7>;

inline constexpr ReasonTable REASON_EN = {{
    {"checkup", "a routine check-up and cleaning"},
    {"scaling", "a scaling and gum review"},
    {"rct_crown", "a crown on your root-treated tooth"},
    {"implant_review", "your implant review"},
    {"ortho_review", "your braces adjustment"},
    {"denture_review", "a denture fit check"},
    {"medicine_review", "a review after your medicines"},
}};

inline constexpr ReasonTable REASON_HI = {{
    {"checkup", "नियमित जाँच और सफ़ाई"},
    {"scaling", "स्केलिंग और मसूड़ों की जाँच"},
    {"rct_crown", "रूट कैनाल वाले दाँत पर क्राउन"},
    {"implant_review", "आपके इम्प्लांट की जाँच"},
    {"ortho_review", "आपके ब्रेसेस की एडजस्टमेंट"},
    {"denture_review", "डेन्चर की फ़िटिंग की जाँच"},
    {"medicine_review", "दवाइयों के बाद जाँच"},
}};

// A tooth or an implant is at stake, or a medicine course needs checking.
inline constexpr std::array<std::string_view, 3> URGENT_KINDS = {"rct_crown", "implant_review",
                                                                 "medicine_review"};

inline constexpr std::size_t MAX_DISMISSED_REASON = 200;
inline constexpr int MAX_LISTED_RECALLS = 300;

struct RecallPlan {
  std::string kind;
  core::Date due_on;
};

// The kind and due date a completed treatment earns.
RecallPlan plan(std::string_view treatment_slug, core::Date completed_on);

// The words for a kind in "hi" or (anything else) English; an unknown kind
// reads as a check-up.
std::string reason(std::string_view kind, std::string_view lang);

bool is_urgent(std::string_view kind);

// The few patient facts a recall is shown with.
struct RecallPatient {
  std::string id;
  std::string name;
  std::string phone;
  std::string lang_pref;
};

struct ListedRecall {
  Recall recall;
  std::optional<RecallPatient> patient;
};

// The clinic's recalls of `status` (the open ones, "pending" and "messaged",
// when empty), due by `today` when `due_only`, whose patient exists: ordered by
// due date, at most MAX_LISTED_RECALLS, urgent kinds first.
std::vector<ListedRecall> list_recalls(db::Unit& db, const db::Scope& scope, bool due_only,
                                       std::string_view status, core::Date today);

// Opens a "pending" recall and makes its date the patient's next recall. No
// audit: the caller's own action is the one recorded.
Recall open_recall(db::Unit& db, const db::Scope& scope, const patients::Patient& patient,
                   std::string_view kind, core::Date due_on,
                   std::string_view source_appointment_id = {},
                   std::string_view source_treatment_slug = {});

// A recall staff opened by hand, audited; the caller commits.
ListedRecall create_recall(db::Unit& db, const auth::User& by, const patients::Patient& patient,
                           std::string_view kind, core::Date due_on, const std::string& ip = "");

// The completion step of a visit: the patient has just been seen, so every
// other pending recall of theirs is superseded and the one this visit earns
// (by `plan`) is opened. Does not audit or commit; the visit's own change does.
Recall open_on_completion(db::Unit& db, const db::Scope& scope, const patients::Patient& patient,
                          std::string_view appointment_id, std::string_view treatment_slug,
                          core::Date completed_on);

// Whatever the current status; audited, the caller commits.
void dismiss_recall(db::Unit& db, const auth::User& by, const Recall& recall,
                    std::string_view reason_text, const std::string& ip = "");
void mark_booked(db::Unit& db, const auth::User& by, const Recall& recall,
                 const std::string& appointment_id, const std::string& ip = "");

}  // namespace vc::messaging
