/*
 * Handles online payment of bills. Staff routes issue, show and revoke a bill's pay link. Three
 * public routes serve the patient's pay page, the checkout callback in the browser and the
 * gateway's webhook. Token routes pass through resolve, which throttles by client address and
 * answers every non-live link with the same 404. The pay page creates a Razorpay order on first
 * need and stores its id. The callback credits the link's amount only after a valid signature and
 * a matching order, and the webhook credits by order id whatever the link's status. Refused
 * callbacks and webhooks are recorded and committed before the reply.
 */
#include "app/auth/throttle.h"
#include "app/auth/users.h"
#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/text.h"
#include "app/core/log.h"
#include "app/money/money.h"
#include "app/money/online.h"
#include "app/money/razorpay.h"
#include "app/money/routes.h"

namespace vc::money {

namespace json = boost::json;
using http::Field;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vellumcrest.clinic.payments"); }

// A null amount reaches issue_pay_link as an empty optional. hours defaults to
// PAY_LINK_DEFAULT_HOURS and must lie in 1..PAY_LINK_MAX_HOURS.
const http::Schema& issue_body() {
  static const http::Schema s{
      "PayLinkIn",
      {Field::integer("amount").nullable(),
       Field::integer("hours").def(PAY_LINK_DEFAULT_HOURS).min(1).max(PAY_LINK_MAX_HOURS)}};
  return s;
}

const http::Schema& revoke_body() {
  static const http::Schema s{"PayLinkRevokeIn", {Field::string("reason").def("").max_length(200)}};
  return s;
}

// All three fields default to "". A missing order id therefore always takes callback's refused
// branch: either the link has no order id or the two ids differ.
const http::Schema& callback_body() {
  static const http::Schema s{"PayCallbackIn",
                              {Field::string("razorpay_order_id").def("").max_length(60),
                               Field::string("razorpay_payment_id").def("").max_length(60),
                               Field::string("razorpay_signature").def("").max_length(200)}};
  return s;
}

Bill bill_or_404(http::Context& ctx) {
  return ctx.find_or_404<Bill>(bills_table(), ctx.param("bill_id"), "Bill not found");
}

// An empty or unparseable stamp becomes "" in the reply instead of raising an error.
std::string iso_or_empty(const std::string& stamp) {
  const auto t = core::parse_datetime(stamp);
  return t ? core::iso_datetime(*t) : "";
}

// An expiry that does not parse counts as not ahead, so the link reads as inactive.
bool still_ahead(const PaymentLink& link) {
  const auto t = core::parse_datetime(link.expires_at);
  return t && *t > core::utcnow();
}

json::object clinic_card(const core::Settings& s) {
  return json::object{
      {"name", s.clinic_name}, {"phone", s.clinic_phone}, {"whatsapp", s.clinic_whatsapp}};
}

// A patient with no language preference gets "en".
std::string lang_of(const patients::Patient& p) { return p.lang_pref.empty() ? "en" : p.lang_pref; }

// Pay links carry no staff sign-in: the installation's clinic is the only one
// their tokens are looked up in.
db::Scope link_scope() { return db::Scope::installation(); }

// The public pay routes' resolve: the sign-in throttle guards the address,
// a never-issued token counts against it, and every dead link answers alike.
ResolvedPayLink resolve(http::Context& ctx) {
  // The empty second argument keys the check on the client address alone. A blocked caller gets a
  // 429 carrying verdict.retry_after in Retry-After.
  const auto verdict = auth::login_throttle.check(ctx.client_ip, "");
  if (!verdict.allowed)
    throw http::HttpError(429, "Too many attempts. Try again shortly.",
                          {{"Retry-After", std::to_string(verdict.retry_after)}});
  auto found = resolve_pay_token(ctx.db(), link_scope(), ctx.param("token"));
  // Only tokens never issued count as failures. Expired, revoked or paid links add nothing to the
  // throttle.
  if (found.unknown) auth::login_throttle.record_failure(ctx.client_ip, "");
  // When resolve_pay_token reports expired_now, that write is committed before the 404 below is
  // thrown, so it is kept even though the request fails.
  if (found.expired_now) ctx.db().commit();
  // Every non-live link gets the same message, so the reply never tells an unknown token from a
  // dead one.
  if (!found.live) throw http::HttpError(404, pay_link_dead(ctx.settings()));
  return found;
}

json::value issue(http::Context& ctx) {
  // An unconfigured gateway is refused with 503 before the bill is even looked up.
  if (!razorpay::checkout_configured(ctx.settings())) throw http::HttpError(503, NOT_CONFIGURED);
  const auto bill = bill_or_404(ctx);
  const auto hours = ctx.body.i64("hours", PAY_LINK_DEFAULT_HOURS);
  const auto made = issue_pay_link(ctx.db(), ctx.caller(), ctx.settings(), bill,
                                   ctx.body.opt_i64("amount"), hours, ctx.client_ip);
  ctx.db().commit();
  // Integer division drops the paise, so 12345 paise shows as 123.
  const auto amount = made.link.amount_paise / 100;
  return json::object{{"id", made.link.id},
                      {"url", made.url},
                      {"amount", amount},
                      {"amount_display", inr(amount)},
                      {"expires_at", iso_or_empty(made.link.expires_at)},
                      {"wa_link", made.wa_link}};
}

json::value status(http::Context& ctx) {
  const auto bill = bill_or_404(ctx);
  const bool configured = razorpay::checkout_configured(ctx.settings());
  const auto link = newest_pay_link(ctx.db(), ctx.scope(), bill.id);
  if (!link) return json::object{{"active", false}, {"configured", configured}};
  // A pending link past its expiry reads active false while its status still says pending.
  const bool active = link->status == LINK_PENDING && still_ahead(*link);
  const auto amount = link->amount_paise / 100;
  return json::object{
      {"active", active},
      {"configured", configured},
      {"id", link->id},
      {"status", link->status},
      {"amount", amount},
      {"amount_display", inr(amount)},
      {"url", active ? pay_link_url(ctx.settings(), link->token) : ""},
      {"expires_at", iso_or_empty(link->expires_at)},
      {"view_count", link->view_count},
      {"paid_at", link->paid_at ? json::value(iso_or_empty(*link->paid_at)) : json::value(nullptr)},
      {"payment_id", link->payment_id}};
}

json::value revoke(http::Context& ctx) {
  const auto bill = bill_or_404(ctx);
  const auto count =
      revoke_pay_links(ctx.db(), ctx.caller(), bill, ctx.body.str("reason"), ctx.client_ip);
  ctx.db().commit();
  return json::object{{"ok", true}, {"revoked", count}};
}

json::value public_read(http::Context& ctx) {
  auto found = resolve(ctx);
  auto& link = found.link;
  const auto& s = ctx.settings();
  // The view is counted before the paid check, so views of paid links are counted too.
  count_pay_view(ctx.db(), link_scope(), link);
  if (link.status == LINK_PAID) {
    ctx.db().commit();
    // A missing or unparseable paid_at gives paid_on "".
    const auto paid = link.paid_at ? core::parse_datetime(*link.paid_at) : std::nullopt;
    return json::object{{"state", "paid"},
                        {"bill_id", found.bill.id},
                        {"amount_display", inr(link.amount_paise / 100)},
                        {"paid_on", paid ? core::fmt_date(*paid) : ""},
                        {"clinic", clinic_card(s)},
                        {"lang", lang_of(found.patient)}};
  }
  // The view is kept whatever happens next; the order call must not hold the writer.
  ctx.db().commit();
  if (!razorpay::checkout_configured(s)) throw http::HttpError(503, NOT_CONFIGURED);
  auto order_id = link.razorpay_order_id;
  // An order is created only when the link has none stored. Later page loads reuse the stored id
  // without calling the gateway.
  if (order_id.empty()) {
    try {
      order_id = razorpay::create_order(s, link.amount_paise, link.id, found.bill.id);
    } catch (const razorpay::GatewayError& e) {
      // Only the gateway error code is logged. The patient gets a 502 that carries the clinic
      // phone.
      logger()->warn("pay page {} could not create an order: {}", link.id, e.code());
      throw http::HttpError(502,
                            "We could not start the payment just now. Please call the "
                            "clinic on " +
                                s.clinic_phone + ".");
    }
    // A separate write unit is needed because the request's own transaction was already committed
    // above. The page uses the id that keep_order_id returns, not necessarily the one just
    // created.
    db::Unit unit(ctx.store(), db::Mode::Write);
    order_id = keep_order_id(unit, link_scope(), link.id, order_id);
    unit.commit();
  }
  const auto issued = core::parse_datetime(found.bill.issued_at);
  // greeting_name is the first word of the trimmed name. With no space, find returns npos and
  // substr takes the whole name.
  const auto name = core::trim(found.patient.name);
  return json::object{{"state", "pending"},
                      {"bill_id", found.bill.id},
                      {"issued_on", issued ? core::fmt_date(*issued) : ""},
                      {"amount_paise", link.amount_paise},
                      {"amount_display", inr(link.amount_paise / 100)},
                      {"greeting_name", std::string(name.substr(0, name.find(' ')))},
                      {"lang", lang_of(found.patient)},
                      {"order_id", order_id},
                      {"key_id", s.razorpay_key_id},
                      {"clinic", clinic_card(s)}};
}

json::value callback(http::Context& ctx) {
  const auto found = resolve(ctx);
  const auto& link = found.link;
  GatewayEvent e;
  e.source = "callback";
  e.event = "checkout.callback";
  e.order_id = ctx.body.str("razorpay_order_id");
  e.payment_id = ctx.body.str("razorpay_payment_id");
  const auto signature = ctx.body.str("razorpay_signature");
  // Refusal follows from any one of three things: a bad signature, a link with no order, or a
  // callback order id that differs from the link's.
  if (!razorpay::callback_signature_valid(ctx.settings(), e.order_id, e.payment_id, signature) ||
      link.razorpay_order_id.empty() || e.order_id != link.razorpay_order_id) {
    record_refused(ctx.db(), link_scope(), e, link.id, "signature_or_order_mismatch");
    ctx.db().commit();
    logger()->warn("pay callback for link {} failed verification", link.id);
    throw http::HttpError(400,
                          "We could not verify that payment. Do not pay again — please call "
                          "the clinic on " +
                              ctx.settings().clinic_phone + " and we will check.");
  }
  // No amount is read from the browser: the link's own amount is credited.
  e.amount_paise = link.amount_paise;
  // resolve has already rejected non-live links, so only a live link is credited here, with the
  // amount taken from the link.
  credit_payment(ctx.db(), link_scope(), link, e);
  ctx.db().commit();
  return json::object{
      {"state", "paid"},
      {"bill_id", found.bill.id},
      {"amount_display", inr(link.amount_paise / 100)},
      {"message", "Thank you — your payment has been received. The clinic has a record of it."}};
}

json::value webhook(http::Context& ctx) {
  const auto& s = ctx.settings();
  auto log = logger();
  if (!razorpay::webhook_configured(s)) {
    log->error(
        "razorpay webhook received but RAZORPAY_WEBHOOK_SECRET is unset — payment NOT "
        "recorded");
    throw http::HttpError(503, NOT_CONFIGURED);
  }
  // The signature is checked over the raw body bytes before any parsing. stored_body keeps a copy
  // of the body for the event record.
  const auto& raw = ctx.req.body;
  GatewayEvent e;
  e.source = "webhook";
  e.body = razorpay::stored_body(raw);
  const auto scope = link_scope();
  const auto ok = json::object{{"ok", true}};
  if (!razorpay::webhook_signature_valid(s, raw,
                                         ctx.req.header("x-razorpay-signature").value_or(""))) {
    record_refused(ctx.db(), scope, e, "", "bad_signature");
    ctx.db().commit();
    log->warn("razorpay webhook signature failed ({} bytes)", raw.size());
    throw http::HttpError(400, "bad_signature");
  }
  boost::system::error_code ec;
  const auto parsed = json::parse(razorpay::decode_utf8(raw), ec);
  // An unparseable body is recorded and answered with ok rather than an error status.
  if (ec) {
    record_refused(ctx.db(), scope, e, "", "unparseable");
    ctx.db().commit();
    return ok;
  }
  const auto said = razorpay::read_webhook(parsed);
  e.event = said.event;
  e.order_id = said.order_id;
  e.payment_id = said.payment_id;
  e.amount_paise = said.amount_paise;
  e.method = said.method;
  // Credit is given only when both the event is payment.captured and the status is captured.
  // Anything else is recorded as not_a_capture:<event>, or not_a_capture:unknown when the event is
  // empty.
  if (said.event != "payment.captured" || said.status != "captured") {
    record_refused(ctx.db(), scope, e, "",
                   "not_a_capture:" + (said.event.empty() ? std::string("unknown") : said.event));
    ctx.db().commit();
    return ok;
  }
  // Whatever the link's status: a captured payment for a revoked or expired
  // link's order is money the patient has paid.
  const auto link = link_by_order(ctx.db(), scope, said.order_id);
  // An order matching no link is recorded, logged and still answered with ok.
  if (!link) {
    record_refused(ctx.db(), scope, e, "", "unknown_order");
    ctx.db().commit();
    log->warn("razorpay webhook for unknown order {}", said.order_id);
    return ok;
  }
  const auto credit = credit_payment(ctx.db(), scope, *link, e);
  ctx.db().commit();
  // The reply passes on credit_payment's own credited flag and reason.
  return json::object{{"ok", true}, {"credited", credit.credited}, {"reason", credit.reason}};
}

}  // namespace

// Each route whose handler commits sets writes. The three /public routes set Access::Public and
// need no staff sign-in.
void add_online_payment_routes(http::Router& router) {
  router.add({.method = "POST",
              .path = "/bills/{bill_id}/pay-link",
              .writes = true,
              .body = &issue_body(),
              .status = 201,
              .summary = "Issue a link to pay the bill online",
              .tag = "payments",
              .handler = issue});
  router.add({.method = "GET",
              .path = "/bills/{bill_id}/pay-link",
              .summary = "The bill's newest pay link",
              .tag = "payments",
              .handler = status});
  router.add({.method = "POST",
              .path = "/bills/{bill_id}/pay-link/revoke",
              .writes = true,
              .body = &revoke_body(),
              .summary = "Revoke the bill's live pay link",
              .tag = "payments",
              .handler = revoke});
  router.add({.method = "GET",
              .path = "/public/pay/{token}",
              .access = http::Access::Public,
              .writes = true,
              .summary = "What the pay page shows",
              .tag = "public",
              .handler = public_read});
  router.add({.method = "POST",
              .path = "/public/pay/{token}/callback",
              .access = http::Access::Public,
              .writes = true,
              .body = &callback_body(),
              .summary = "Checkout hands a payment back in the patient's browser",
              .tag = "public",
              .handler = callback});
  router.add({.method = "POST",
              .path = "/public/razorpay/webhook",
              .access = http::Access::Public,
              .writes = true,
              .summary = "The gateway's signed record of a payment",
              .tag = "public",
              .handler = webhook});
}

}  // namespace vc::money
