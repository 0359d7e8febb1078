/*
 * Keeps the built-in message catalogue and the routines that put it into the database and hold it
 * there. `seed_templates` inserts any default the installation's clinic lacks.
 * `repair_template_categories` resets the category of any row in any clinic whose slug matches a
 * default. `active_template` is the per-clinic lookup used when a message is composed. Both
 * seeding and repair go through `default_template` or the catalogue vector, and neither commits:
 * the caller owns the transaction. A row's category matters because marketing templates also need
 * the patient's opt-in.
 */
#include "app/messaging/templates.h"

#include "app/core/record.h"

#include <boost/json.hpp>
#include <set>

#include "app/core/ids.h"
#include "app/core/log.h"
#include "app/core/settings.h"

namespace vc::messaging {

// Each Hindi body keeps the English lines, empty lines and placeholders, with
// the clinic name and the reschedule and phone clauses in their Hindi forms.
const std::vector<DefaultTemplate> DEFAULT_TEMPLATES = {
    {"appointment_confirm",
     UTILITY,
     {"name", "date", "time", "treatment"},
     "Namaste {name}, your appointment at {clinic_name} is confirmed for {date} at "
     "{time}{treatment_clause}.\n"
     "\n"
     "{address_block}{reschedule_line}\n"
     "\n"
     "— {clinic_name}{phone_suffix}",
     "नमस्ते {name}, {clinic_name_hi} में आपका अपॉइंटमेंट {date} को {time}{treatment_clause} पक्का हो गया "
     "है।\n"
     "\n"
     "{address_block}{reschedule_line_hi}\n"
     "\n"
     "— {clinic_name_hi}{phone_suffix}"},
    {"appointment_reminder_24h",
     UTILITY,
     {"name", "date", "time"},
     "Namaste {name}, a reminder of your appointment at {clinic_name} tomorrow, {date}, at "
     "{time}.\n"
     "\n"
     "{reschedule_line}\n"
     "\n"
     "— {clinic_name}{area_suffix}",
     "नमस्ते {name}, याद दिला दें कि कल, {date} को {time} पर {clinic_name_hi} में आपका अपॉइंटमेंट है।\n"
     "\n"
     "{reschedule_line_hi}\n"
     "\n"
     "— {clinic_name_hi}{area_suffix}"},
    {"appointment_reminder_2h",
     UTILITY,
     {"name", "time"},
     "Namaste {name}, we are expecting you at {clinic_name} today at {time}.\n"
     "\n"
     "{address_block}Running late? Just reply here.\n"
     "\n"
     "— {clinic_name}",
     "नमस्ते {name}, आज {time} पर {clinic_name_hi} में हम आपका इंतज़ार कर रहे हैं।\n"
     "\n"
     "{address_block}देर हो रही हो तो बस यहीं जवाब दें।\n"
     "\n"
     "— {clinic_name_hi}"},
    {"reschedule_offer",
     UTILITY,
     {"name"},
     "Namaste {name}, we missed you at {clinic_name}. No problem at all — when would suit you "
     "better?\n"
     "\n"
     "{reschedule_pick}Just reply with a day that works.\n"
     "\n"
     "— {clinic_name}{area_suffix}",
     "नमस्ते {name}, {clinic_name_hi} में आपसे मुलाक़ात नहीं हो पाई। कोई बात नहीं — आपके लिए कौन-सा समय बेहतर "
     "रहेगा?\n"
     "\n"
     "{reschedule_pick_hi}जो दिन आपके लिए ठीक हो, बस वह लिखकर जवाब दें।\n"
     "\n"
     "— {clinic_name_hi}{area_suffix}"},
    {"review_request",
     MARKETING,
     {"name", "treatment"},
     "Namaste {name}, thank you for visiting {clinic_name}.\n"
     "\n"
     "If you have half a minute, a short review helps other patients find us: {review_link}\n"
     "\n"
     "It helps most if you mention the treatment you had.\n"
     "\n"
     "— {clinic_name}",
     "नमस्ते {name}, {clinic_name_hi} आने के लिए धन्यवाद।\n"
     "\n"
     "अगर आपके पास आधा मिनट हो, तो एक छोटा-सा रिव्यू दूसरे मरीज़ों को हम तक पहुँचने में मदद करता है: "
     "{review_link}\n"
     "\n"
     "रिव्यू में अपने इलाज का ज़िक्र करें, तो सबसे ज़्यादा मदद होती है।\n"
     "\n"
     "— {clinic_name_hi}"},
    {"post_op_check",
     UTILITY,
     {"name", "treatment"},
     "Namaste {name}, just checking how you are feeling after your {treatment} at {clinic_name}.\n"
     "\n"
     "Some tenderness for a few days is normal. But if the pain is increasing, there is swelling, "
     "or you have a fever, please call us{phone_on}.\n"
     "\n"
     "— {clinic_name}",
     "नमस्ते {name}, {clinic_name_hi} में आपके {treatment} के बाद अब आप कैसा महसूस कर रहे हैं, बस यही जानना "
     "चाहते थे।\n"
     "\n"
     "कुछ दिनों तक हल्का दर्द रहना सामान्य है। लेकिन अगर दर्द बढ़ रहा हो, सूजन हो या बुख़ार हो, तो कृपया "
     "हमें{phone_on_hi} कॉल करें।\n"
     "\n"
     "— {clinic_name_hi}"},
    {"recall_due",
     UTILITY,
     {"name", "reason"},
     "Namaste {name}, it has been a while since your last visit to {clinic_name} — {reason} is "
     "due.\n"
     "\n"
     "A check-up now is what catches a small cavity while it still needs a filling rather than a "
     "root canal.\n"
     "\n"
     "Reply here to book{phone_or}.\n"
     "\n"
     "— {clinic_name}{area_suffix}",
     "नमस्ते {name}, {clinic_name_hi} में आपकी पिछली विज़िट को काफ़ी समय हो गया है — अब {reason} का समय "
     "है।\n"
     "\n"
     "अभी जाँच करा लेने से छोटी-सी कैविटी तभी पकड़ में आ जाती है जब उसे रूट कैनाल की नहीं, सिर्फ़ फ़िलिंग की ज़रूरत "
     "होती है।\n"
     "\n"
     "बुक करने के लिए यहीं जवाब दें{phone_or_hi}।\n"
     "\n"
     "— {clinic_name_hi}{area_suffix}"},
    {"quotation_sent",
     UTILITY,
     {"name", "lines", "total", "valid_until"},
     "Namaste {name}, here is the estimate we discussed at {clinic_name}.\n"
     "\n"
     "{lines}\n"
     "\n"
     "Total: {total}\n"
     "Valid until {valid_until}.\n"
     "\n"
     "This is what the treatment costs at our published rates — the final figure only changes if "
     "the treatment plan does, and we would explain before that happens.\n"
     "\n"
     "Any questions, just reply here.\n"
     "— {clinic_name}",
     "नमस्ते {name}, {clinic_name_hi} में जिस अनुमानित खर्च पर हमारी बात हुई थी, वह यह है।\n"
     "\n"
     "{lines}\n"
     "\n"
     "कुल: {total}\n"
     "{valid_until} तक मान्य।\n"
     "\n"
     "हमारी प्रकाशित दरों पर इलाज का यही खर्च है — अंतिम राशि तभी बदलेगी जब इलाज की योजना बदले, और ऐसा "
     "होने से पहले हम आपको समझा देंगे।\n"
     "\n"
     "कोई भी सवाल हो, तो बस यहीं जवाब दें।\n"
     "— {clinic_name_hi}"},
    {"consent_request",
     UTILITY,
     {"name", "title", "consent_link"},
     "Namaste {name}, before your treatment please read and confirm this consent form: {title}\n"
     "\n"
     "{consent_link}\n"
     "\n"
     "It explains what will happen, the risks, and the alternatives. Please read it properly and "
     "ask us anything that is not clear — that is what it is for.\n"
     "\n"
     "— {clinic_name}",
     "नमस्ते {name}, इलाज से पहले कृपया यह सहमति पत्र पढ़कर इसकी पुष्टि करें: {title}\n"
     "\n"
     "{consent_link}\n"
     "\n"
     "इसमें बताया गया है कि क्या किया जाएगा, उसके जोखिम क्या हैं और दूसरे विकल्प क्या हैं। कृपया इसे ध्यान से पढ़ें और "
     "जो भी बात साफ़ न हो, हमसे पूछें — यह इसी लिए है।\n"
     "\n"
     "— {clinic_name_hi}"},
    {"bill_issued",
     UTILITY,
     {"name", "bill_id", "lines", "total", "balance"},
     "Namaste {name}, here is your bill from {clinic_name} ({bill_id}).\n"
     "\n"
     "{lines}\n"
     "\n"
     "Total: {total}\n"
     "Balance due: {balance}\n"
     "\n"
     "We accept cash, UPI and cards. Card EMI is available on larger treatments — ask us if that "
     "would help.\n"
     "\n"
     "— {clinic_name}",
     "नमस्ते {name}, {clinic_name_hi} से आपका बिल ({bill_id}) यह है।\n"
     "\n"
     "{lines}\n"
     "\n"
     "कुल: {total}\n"
     "बकाया राशि: {balance}\n"
     "\n"
     "हम नकद, UPI और कार्ड स्वीकार करते हैं। बड़े इलाज के लिए कार्ड पर EMI की सुविधा भी है — अगर इससे मदद मिले "
     "तो हमसे पूछें।\n"
     "\n"
     "— {clinic_name_hi}"},
    {"instalment_reminder",
     UTILITY,
     {"name", "amount", "due_on", "seq", "count", "remaining"},
     "Namaste {name}, a reminder that instalment {seq} of {count} — {amount} — for your treatment "
     "at {clinic_name} is due on {due_on}.\n"
     "\n"
     "After this, {remaining} remains. You can pay by cash, UPI or card at the clinic. If the date "
     "is difficult, just reply and we will work it out.\n"
     "\n"
     "— {clinic_name}{phone_suffix}",
     "नमस्ते {name}, याद दिला दें कि {clinic_name_hi} में आपके इलाज की {count} में से किस्त {seq} — {amount} "
     "— {due_on} को देय है।\n"
     "\n"
     "इसके बाद {remaining} बाकी रहेगा। आप क्लिनिक पर नकद, UPI या कार्ड से भुगतान कर सकते हैं। अगर यह तारीख "
     "मुश्किल हो, तो बस जवाब दें, हम कोई रास्ता निकाल लेंगे।\n"
     "\n"
     "— {clinic_name_hi}{phone_suffix}"},
    {"payment_reminder",
     UTILITY,
     {"name", "bill_id", "balance", "due_on"},
     "Namaste {name}, a gentle reminder that {balance} is outstanding on your bill {bill_id} from "
     "{clinic_name} (due {due_on}).\n"
     "\n"
     "You can pay by cash, UPI or card at the clinic. If the timing is difficult, please tell us — "
     "we would rather work something out than have you avoid coming in.\n"
     "\n"
     "— {clinic_name}{phone_suffix}",
     "नमस्ते {name}, विनम्र अनुस्मारक: {clinic_name_hi} के आपके बिल {bill_id} पर {balance} बकाया है (देय "
     "तिथि {due_on})।\n"
     "\n"
     "आप क्लिनिक पर नकद, UPI या कार्ड से भुगतान कर सकते हैं। अगर अभी भुगतान करना मुश्किल हो, तो कृपया हमें बताएँ "
     "— हम चाहेंगे कि मिलकर कोई रास्ता निकले, न कि आप आना ही छोड़ दें।\n"
     "\n"
     "— {clinic_name_hi}{phone_suffix}"},
    {"birthday",
     MARKETING,
     {"name"},
     "Namaste {name}, many happy returns of the day from all of us at {clinic_name}. We hope your "
     "year ahead is a healthy one.\n"
     "\n"
     "— {signoff}",
     "नमस्ते {name}, {clinic_name_hi} में हम सबकी ओर से आपको जन्मदिन की हार्दिक शुभकामनाएँ। आपका आने वाला "
     "साल सेहतमंद रहे।\n"
     "\n"
     "— {signoff}"},
    {"anniversary",
     MARKETING,
     {"name", "years"},
     "Namaste {name}, it has been {years} year(s) since your first visit to {clinic_name}. Thank "
     "you for trusting us with your care.\n"
     "\n"
     "— {clinic_name}{area_suffix}",
     "नमस्ते {name}, {clinic_name_hi} में आपकी पहली विज़िट को {years} साल हो गए हैं। अपनी देखभाल के लिए हम "
     "पर भरोसा करने का धन्यवाद।\n"
     "\n"
     "— {clinic_name_hi}{area_suffix}"},
};

// Scans the fourteen defaults in catalogue order and returns the first slug match, or nullptr for
// an unknown slug. The pointer refers into the static vector, so it stays valid for the program's
// life.
const DefaultTemplate* default_template(std::string_view slug) {
  for (const auto& t : DEFAULT_TEMPLATES)
    if (t.slug == slug) return &t;
  return nullptr;
}

void insert_default_template(db::Unit& db, const db::Scope& scope, const DefaultTemplate& t) {
  // Only the slug, category, bodies and variables are copied from the default. Channel, version
  // and active keep the struct's defaults ("whatsapp", 1, true). The id and clinic are left to
  // `db::insert` and the scope passed to it.
  MessageTemplate row;
  row.slug = t.slug;
  row.category = t.category;
  row.body_en = t.body_en;
  row.body_hi = t.body_hi;
  // Each `string_view` becomes an owned string, so the stored row does not point into the
  // catalogue.
  row.variables.assign(t.variables.begin(), t.variables.end());
  db::insert(db, scope, message_templates_table(), row);
}

void seed_templates(db::Unit& db) {
  // Works only on the installation's configured clinic. Other clinics get no defaults from this
  // call.
  const auto scope = db::Scope::installation();
  // `std::less<>` makes the lookup transparent, so `contains` below can take the default's
  // `string_view` slug without building a string.
  std::set<std::string, std::less<>> have;
  // Every existing slug counts, whether active or not. A default the clinic deactivated or edited
  // is therefore never re-inserted or overwritten.
  for (const auto& row :
       db.query("SELECT slug FROM message_templates WHERE clinic_id = ?", {scope.clinic_id()}))
    have.insert(row.str("slug"));
  // With twelve of the fourteen slugs already present, only the two missing defaults are inserted,
  // in catalogue order.
  for (const auto& t : DEFAULT_TEMPLATES)
    if (!have.contains(t.slug)) insert_default_template(db, scope, t);
  // This is logged whether or not anything was inserted.
  log::get("vellumcrest.clinic.seed")->info("message templates ensured");
}

// Walks every clinic's template rows, unscoped. The ordering gives a repeatable order of warnings
// and updates.
int repair_template_categories(db::Unit& db) {
  auto log = log::get("vellumcrest.clinic");
  int corrected = 0;
  // All clinics at once: this is the installation's own check at start-up,
  // not a read on behalf of one clinic's staff.
  for (const auto& row :
       db.query("SELECT id, slug, category FROM message_templates ORDER BY clinic_id, slug, id")) {
    const auto* def = default_template(row.str("slug"));
    const auto category = row.str("category");
    // Rows whose slug is not a default are left alone, as are rows already in the right category.
    if (!def || category == def->category) continue;
    log->warn("template '{}' was categorised '{}', correcting to '{}'", def->slug, category,
              def->category);
    // The update is keyed by row id, so each duplicate row sharing a slug is corrected and counted
    // on its own.
    db.exec("UPDATE message_templates SET category = ? WHERE id = ?",
            {std::string(def->category), row.str("id")});
    ++corrected;
  }
  if (corrected > 0) {
    // Picks the plural by count: one gives "1 template category", three give "3 template
    // categories".
    log->warn("corrected {} template categor{}", corrected, corrected == 1 ? "y" : "ies");
  }
  return corrected;
}

// Filters by the clinic's scope, slug and active flag. Sorting by `updated_at` descending with
// `id` as a tie-break makes the choice deterministic when two active rows share a slug.
std::optional<MessageTemplate> active_template(db::Unit& db, const db::Scope& scope,
                                               std::string_view slug) {
  // Nothing stops a second active row with one slug; the newest edit wins.
  auto rows =
      db::select(db, scope, message_templates_table(), "slug = ? AND active = ?",
                 {std::string(slug), db::val(true)}, "ORDER BY updated_at DESC, id LIMIT 1");
  // A clinic with no active row for the slug gets nullopt. There is no fallback to the built-in
  // default here.
  if (rows.empty()) return std::nullopt;
  return db::from_row<MessageTemplate>(rows.front());
}

}  // namespace vc::messaging
