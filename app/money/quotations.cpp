/*
 * Builds priced quotations, lists them, moves them through a fixed set of status changes, and
 * queues the message that sends one to a patient. Each line is priced against the clinic's current
 * rate-list version; a typed price may override the listed one, and such a line is flagged as
 * off-list. Totals come from the money rules. The quotation row is inserted first, so that its
 * items can carry its id. A status change must be one of the allowed pairs and stamps the matching
 * time. Queuing a message requires consent to contact and the active template, and moves a draft
 * to sent.
 */
#include "app/money/quotations.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "app/core/clock.h"
#include "app/core/record.h"
#include "app/core/text.h"
#include "app/messaging/outbox.h"
#include "app/messaging/templates.h"
#include "app/money/rate_list.h"

namespace vc::money {

namespace json = boost::json;

namespace {

struct Move {
  std::string_view from;
  std::string_view to;
};
// Accepted is final; a declined or lapsed quotation can be sent again.
constexpr std::array<Move, 6> ALLOWED_MOVES = {{{DRAFT, SENT},
                                                {SENT, ACCEPTED},
                                                {SENT, DECLINED},
                                                {SENT, EXPIRED},
                                                {DECLINED, SENT},
                                                {EXPIRED, SENT}}};

// Scans the six pairs. A move to the same status, such as sent to sent, is refused, as is any move
// out of accepted.
bool allowed(std::string_view from, std::string_view to) {
  return std::any_of(ALLOWED_MOVES.begin(), ALLOWED_MOVES.end(),
                     [&](const Move& m) { return m.from == from && m.to == to; });
}

std::string now_text() { return core::iso_datetime(core::utcnow()); }

QuotationItem priced_line(const LineIn& in, const std::string& version, std::int64_t line_no) {
  std::optional<json::object> listed;
  // A line with no rate code is never looked up, so it must carry its own unit_price.
  if (!in.rate_code.empty()) listed = item(in.rate_code, version);
  const auto listed_price =
      listed ? std::optional(listed->at("price").as_int64()) : std::optional<std::int64_t>();
  if (!in.unit_price && !listed_price)
    throw core::Refusal(422, fmt::format("'{}' is not in rate list {}. Pick a listed item, or pass "
                                         "unit_price deliberately.",
                                         in.rate_code.empty() ? in.label : in.rate_code, version));
  QuotationItem line;
  line.rate_code = in.rate_code;
  // The typed label wins. The listed label is used only when the typed one is empty and the item
  // is listed.
  line.label =
      !in.label.empty() || !listed ? in.label : std::string(listed->at("label").as_string());
  line.treatment_slug = !in.treatment_slug.empty() || !listed
                            ? in.treatment_slug
                            : std::string(listed->at("treatment_slug").as_string());
  line.tooth_numbers = in.tooth_numbers;
  line.qty = in.qty;
  line.unit_price = in.unit_price ? *in.unit_price : *listed_price;
  line.line_total = line_total(line.unit_price, in.qty);
  // Off-list when the item is not listed, or when a typed price differs from the list. For
  // example, a list price of 1200 typed as 1000 gives a unit price of 1000, off_list true and
  // list_price 1200. Typing the listed price exactly keeps the line on-list.
  line.off_list = !listed || (in.unit_price && *in.unit_price != *listed_price);
  line.list_price = listed_price;
  line.line_no = line_no;
  return line;
}

std::int64_t off_list_count(const std::vector<QuotationItem>& items) {
  return std::count_if(items.begin(), items.end(), [](const auto& i) { return i.off_list; });
}

std::string text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  // A missing key or a value that is not a string reads as empty.
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

std::vector<LineIn> lines_from_json(const json::array& items) {
  std::vector<LineIn> out;
  for (const auto& v : items) {
    // Entries that are not objects are dropped without refusal.
    if (!v.is_object()) continue;
    const auto& o = v.as_object();
    LineIn line;
    line.rate_code = text(o, "rate_code");
    line.label = text(o, "label");
    line.treatment_slug = text(o, "treatment_slug");
    if (const auto* t = o.if_contains("tooth_numbers"); t && t->is_array())
      line.tooth_numbers = t->as_array();
    // qty and unit_price are read only when they are JSON integers. A real or string unit_price is
    // left unset, so that line must then be priced from the list.
    if (const auto* q = o.if_contains("qty"); q && q->is_int64()) line.qty = q->as_int64();
    if (const auto* p = o.if_contains("unit_price"); p && p->is_int64())
      line.unit_price = p->as_int64();
    out.push_back(std::move(line));
  }
  return out;
}

QuotationView create_quotation(db::Unit& db, const auth::User& by, const patients::Patient& patient,
                               const QuotationIn& in, const std::string& ip) {
  if (in.items.empty()) throw core::Refusal(422, "A quotation needs at least one item");
  const auto version = current_version(db, auth::scope(by));
  QuotationView made;
  std::vector<std::int64_t> line_totals;
  for (const auto& line : in.items) {
    // line_no counts from 0 in input order, and quotation_items sorts by it.
    made.items.push_back(priced_line(line, version, static_cast<std::int64_t>(made.items.size())));
    line_totals.push_back(made.items.back().line_total);
  }
  const auto sums = totals(line_totals, in.discount);

  auto& q = made.quotation;
  q.patient_id = patient.id;
  q.appointment_id = in.appointment_id;
  q.status = DRAFT;
  q.subtotal = sums.subtotal;
  q.discount = sums.discount;
  q.total = sums.total;
  q.notes = in.notes;
  // Valid for VALID_DAYS days counted from today's date in IST.
  q.valid_until = core::iso_date(core::add_days(core::today_ist(), VALID_DAYS));
  q.rate_list_version = version;
  q.created_by = by.id;
  q.created_at = now_text();
  const auto scope = auth::scope(by);
  db::insert(db, scope, quotations_table(), q);
  for (auto& line : made.items) {
    line.quotation_id = q.id;
    // Items are inserted without a clinic scope and are tied to the quotation only by
    // quotation_id. quotation_items reaches them through the quotation's clinic.
    line.id = db::insert_global(db, quotation_items_table(), db::values_of(line));
  }
  core::audit(db, by.actor(), "quotation.create", "quotation", q.id,
              {{"patient_id", q.patient_id},
               {"total", q.total},
               {"lines", static_cast<std::int64_t>(made.items.size())},
               {"rate_list_version", version},
               {"off_list_lines", off_list_count(made.items)}},
              ip);
  return made;
}

std::string list_filter(const std::string& patient_id, const std::string& status,
                        db::Params& params) {
  // Starting from "1 = 1" lets each filter append " AND ..." without a special case for the first.
  // Parameters are pushed in the same order as their placeholders.
  std::string where = "1 = 1";
  if (!patient_id.empty()) {
    where += " AND patient_id = ?";
    params.push_back(patient_id);
  }
  if (!status.empty()) {
    where += " AND status = ?";
    params.push_back(status);
  }
  return where;
}

std::vector<Quotation> list_quotations(db::Unit& db, const db::Scope& scope,
                                       const std::string& patient_id, const std::string& status) {
  db::Params params;
  const auto where = list_filter(patient_id, status, params);
  // The row limit is pushed after the filter values, to match the LIMIT placeholder at the end of
  // the SQL.
  params.push_back(db::val(MAX_LISTED));
  return db::from_rows<Quotation>(db::select(db, scope, quotations_table(), where, params,
                                             "ORDER BY created_at DESC, id DESC LIMIT ?"));
}

std::vector<QuotationItem> quotation_items(db::Unit& db, const db::Scope& scope,
                                           const std::string& quotation_id) {
  // The join to quotations applies the clinic scope the items cannot apply themselves.
  return db::from_rows<QuotationItem>(
      db.query("SELECT i.* FROM quotation_items i JOIN quotations q ON q.id = i.quotation_id "
               "WHERE q.clinic_id = ? AND i.quotation_id = ? ORDER BY i.line_no",
               {scope.clinic_id(), quotation_id}));
}

void move_quotation(db::Unit& db, const auth::User& by, Quotation& q, const std::string& status,
                    const std::string& via, const std::string& reason, const std::string& ip) {
  if (!allowed(q.status, status))
    throw core::Refusal(409, "A " + q.status + " quotation cannot become " + status + ".");
  q.status = status;
  db::Values changes{{"status", status}};
  // Resending a declined or expired quotation restamps sent_at and leaves the old declined stamp
  // in place. A move to expired stamps nothing.
  if (status == SENT) {
    q.sent_at = now_text();
    changes.emplace_back("sent_at", *q.sent_at);
  } else if (status == ACCEPTED) {
    q.accepted_at = now_text();
    q.accepted_via = via.empty() ? "in_person" : via;
    changes.emplace_back("accepted_at", *q.accepted_at);
    changes.emplace_back("accepted_via", q.accepted_via);
  } else if (status == DECLINED) {
    q.declined_at = now_text();
    q.declined_reason = core::first_chars(reason, MAX_REASON);
    changes.emplace_back("declined_at", *q.declined_at);
    changes.emplace_back("declined_reason", q.declined_reason);
  }
  db::update(db, auth::scope(by), quotations_table(), "id", q.id, changes);
  core::audit(db, by.actor(), "quotation." + status, "quotation", q.id,
              {{"patient_id", q.patient_id}, {"total", q.total}}, ip);
}

patients::Patient contactable_patient(db::Unit& db, const db::Scope& scope,
                                      const std::string& patient_id) {
  auto patient = patients::find_patient(db, scope, patient_id);
  // A missing patient gets the same 403 as one who refused contact.
  if (!patient) throw core::Refusal(403, NOT_CONSENTED);
  messaging::require_contact(*patient);
  return std::move(*patient);
}

messaging::Message queue_quotation_message(db::Unit& db, const auth::User& by, Quotation& q,
                                           const std::string& ip) {
  const auto scope = auth::scope(by);
  const auto patient = contactable_patient(db, scope, q.patient_id);
  const auto tpl = messaging::active_template(db, scope, "quotation_sent");
  if (!tpl) throw core::Refusal(404, "quotation_sent template not found");
  const json::object vars{{"lines", lines_text(quotation_items(db, scope, q.id))},
                          {"total", inr(q.total)},
                          {"valid_until", day_month_year(q.valid_until)}};
  auto message = messaging::compose(db, scope, *tpl, patient, vars, {"quotation", q.id, {}});
  // compose may decline to build a message, which is answered as no consent.
  if (!message) throw core::Refusal(403, NOT_CONSENTED);
  // Only a draft is moved to sent here. Messaging a quotation that is already sent, declined or
  // expired leaves its status and stamps unchanged.
  if (q.status == DRAFT) {
    q.status = SENT;
    q.sent_at = now_text();
    db::update(db, scope, quotations_table(), "id", q.id,
               {{"status", q.status}, {"sent_at", *q.sent_at}});
  }
  core::audit(db, by.actor(), "quotation.message", "quotation", q.id,
              {{"patient_id", q.patient_id}}, ip);
  return std::move(*message);
}

std::string day_month_year(const std::optional<std::string>& iso_date) {
  static constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto d = iso_date ? core::parse_date(*iso_date) : std::nullopt;
  if (!d) return "";
  // The month number picks its abbreviation from the table, so month 3 with day 5 gives "05 Mar"
  // followed by the year. A missing or unparseable date gives an empty string.
  return fmt::format("{:02} {} {}", static_cast<unsigned>(d->day()),
                     MONTHS[static_cast<unsigned>(d->month()) - 1], static_cast<int>(d->year()));
}

}  // namespace vc::money
