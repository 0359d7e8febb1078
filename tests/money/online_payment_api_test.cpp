/*
 * Drives online payment through the HTTP server against a fake Razorpay gateway. Staff issue a pay
 * link for a bill, the first view of the public pay page creates one gateway order, and the
 * payment is then reported by a signed browser callback, a signed webhook, or both. start()
 * rebuilds the server with edited settings and remakes the owner, desk login and patient, so
 * anything created before a restart belongs to the old server. Callbacks are signed with the key
 * secret over "order|payment" and webhooks with the webhook secret over the raw body. Tests read
 * the database directly to check that each payment is credited once and that each refused message
 * is kept with its reason.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/auth/throttle.h"
#include "app/auth/tokens.h"
#include "app/core/clock.h"
#include "app/core/ids.h"
#include "app/messaging/wa_link.h"
#include "app/money/razorpay.h"
#include "tests/support/fake_razorpay.h"
#include "tests/support/staff.h"
#include "tests/support/test_server.h"

namespace vc::money {
namespace {

namespace json = boost::json;

// These values are handed to the server in start(). The helpers sign with the same values, so
// signatures match unless a test passes another secret.
constexpr const char* KEY_ID = "rzp_test_ABCDEFGHIJKLMN";
constexpr const char* KEY_SECRET = "key-secret-for-tests";
constexpr const char* HOOK_SECRET = "webhook-secret-for-tests";
// The one body that every dead or unknown token receives, compared byte for byte.
constexpr const char* DEAD =
    "This payment link is no longer valid. Please call the clinic on 9811100000 and we will send "
    "a new one.";

class OnlinePaymentApi : public ::testing::Test {
 protected:
  // Declared before server, so it is built first and destroyed last. The server's settings point
  // at its base URL.
  test::FakeRazorpay gateway;
  std::unique_ptr<test::TestServer> server;
  test::StaffLogin owner, desk;
  std::string patient_id;

  void SetUp() override {
    // login_throttle is shared across tests and counts unknown-token hits (see the end of the
    // file). Resetting it before and after keeps each test's count its own.
    auth::login_throttle.reset();
    start([](core::Settings&) {});
  }
  void TearDown() override {
    auth::login_throttle.reset();
    core::set_test_now(std::nullopt);
  }

  void start(const std::function<void(core::Settings&)>& edit) {
    // The old server is torn down before the replacement is built. edit runs last inside the
    // settings callback, so it overrides the defaults set above it.
    server.reset();
    server = std::make_unique<test::TestServer>([&](core::Settings& s, AppOptions&) {
      s.razorpay_key_id = KEY_ID;
      s.razorpay_key_secret = KEY_SECRET;
      s.razorpay_webhook_secret = HOOK_SECRET;
      s.razorpay_api_base = gateway.base();
      s.public_url = "https://clinic.example.test";
      s.clinic_phone = "9811100000";
      s.clinic_name = "Smile Dental";
      edit(s);
    });
    // Logins and the patient must be recreated for the new server, since its store is new.
    owner = test::make_staff(*server, "owner");
    desk = test::make_staff(*server, "front_desk");
    patient_id = make_patient("Asha Rao", "9876543210");
  }

  std::string make_patient(const std::string& name, const std::string& phone,
                           const std::string& lang = "en") {
    auto r = server->post("/patients",
                          json::object{{"name", name}, {"phone", phone}, {"lang_pref", lang}},
                          owner.auth());
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(r.json().at("id").as_string());
  }
  // Makes a one-line bill whose single unit price is the total. An empty patient means the
  // fixture's patient.
  std::string bill(std::int64_t total, const std::string& patient = "") {
    auto r = server->post(
        "/bills",
        json::object{
            {"patient_id", patient.empty() ? patient_id : patient},
            {"items", json::array{json::object{{"label", "Crown"}, {"unit_price", total}}}}},
        desk.auth());
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(r.json().at("id").as_string());
  }
  test::HttpResult link(const std::string& bill_id, const json::object& body = {}) {
    return server->post("/bills/" + bill_id + "/pay-link", body, desk.auth());
  }
  std::string token_of(const test::HttpResult& issued) {
    const std::string url(issued.json().at("url").as_string());
    // The token is everything after "?t=" in the issued URL; it comes out 48 characters long.
    return url.substr(url.find("?t=") + 3);
  }
  // Issues a link and opens it once, so that it has an order; returns token and order id.
  std::pair<std::string, std::string> opened(const std::string& bill_id,
                                             const json::object& body = {}) {
    auto issued = link(bill_id, body);
    EXPECT_EQ(issued.status, 201) << issued.body;
    const auto token = token_of(issued);
    auto r = server->get("/public/pay/" + token);
    EXPECT_EQ(r.status, 200) << r.body;
    return {token, std::string(r.json().at("order_id").as_string())};
  }
  test::HttpResult callback(const std::string& token, const std::string& order,
                            const std::string& payment, const std::string& secret = KEY_SECRET) {
    return server->post("/public/pay/" + token + "/callback",
                        json::object{{"razorpay_order_id", order},
                                     {"razorpay_payment_id", payment},
                                     {"razorpay_signature",
                                      razorpay::hmac_sha256_hex(secret, order + "|" + payment)}});
  }
  // Builds a payment.captured event with the amount in paise, rupees times 100: ₹3,000 is 300000.
  static std::string capture(const std::string& order, const std::string& payment,
                             std::int64_t paise, const std::string& method = "upi") {
    return json::serialize(json::object{
        {"entity", "event"},
        {"event", "payment.captured"},
        {"payload",
         json::object{{"payment", json::object{{"entity", json::object{{"id", payment},
                                                                       {"order_id", order},
                                                                       {"amount", paise},
                                                                       {"status", "captured"},
                                                                       {"method", method}}}}}}}});
  }
  test::HttpResult webhook(const std::string& body, const std::string& secret = HOOK_SECRET) {
    // The signature is taken over this exact string, so the body is sent unchanged. Sending a
    // reserialised copy would not match.
    return server->request("POST", "/public/razorpay/webhook", body,
                           {{"Content-Type", "application/json"},
                            {"X-Razorpay-Signature", razorpay::hmac_sha256_hex(secret, body)}});
  }
  db::Row row(const std::string& sql, const db::Params& params = {}) {
    // A read unit per call sees whatever the server has committed at that moment.
    db::Unit u(server->app().store(), db::Mode::Read);
    auto r = u.query_one(sql, params);
    EXPECT_TRUE(r) << sql;
    return *r;
  }
  // The query must alias its count as n.
  std::int64_t count(const std::string& sql, const db::Params& params = {}) {
    return row(sql, params).i64("n");
  }
};

TEST_F(OnlinePaymentApi, IssuingALinkFixesTheAmountAndReplacesTheOldOne) {
  const auto id = bill(5000);
  auto first = link(id);
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.json().at("amount"), 5000);
  EXPECT_EQ(first.json().at("amount_display"), "₹5,000");
  // Asking for a new link revokes the live one. The new link can carry its own amount and a
  // lifetime in hours.
  const auto second = link(id, {{"amount", 1500}, {"hours", 336}});
  ASSERT_EQ(second.status, 201) << second.body;
  const auto token = token_of(second);
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(std::string(second.json().at("url").as_string()),
            "https://clinic.example.test/pay/?t=" + token);
  EXPECT_EQ(
      row("SELECT amount_paise FROM payment_links WHERE token = ?", {token}).i64("amount_paise"),
      150000);
  const auto old = row("SELECT * FROM payment_links WHERE id = ?",
                       {std::string(first.json().at("id").as_string())});
  EXPECT_EQ(old.str("status"), "revoked");
  EXPECT_EQ(old.str("revoke_reason"), "Replaced by a new link");
  EXPECT_EQ(std::string(second.json().at("wa_link").as_string()),
            messaging::wa_link("919876543210", "Hello Asha, your bill " + id +
                                                   " from Smile Dental — ₹1,500. To pay online: "
                                                   "https://clinic.example.test/pay/?t=" +
                                                   token));

  struct Case {
    json::object body;
    int status;
    const char* detail;
  };
  // Lifetimes of 1 to 336 hours are accepted and 0 and 337 refused. The amount must be above zero
  // and no more than the outstanding balance.
  const Case cases[] = {
      {{{"hours", 0}}, 422, nullptr},
      {{{"hours", 337}}, 422, nullptr},
      {{{"amount", 0}}, 422, "Enter an amount to collect."},
      {{{"amount", 5001}}, 422, "₹5,001 is more than the outstanding balance of ₹5,000"},
  };
  for (const auto& c : cases) {
    auto r = link(id, c.body);
    EXPECT_EQ(r.status, c.status) << json::serialize(c.body) << r.body;
    if (c.detail) {
      EXPECT_EQ(r.json().at("detail"), c.detail);
    }
  }
  EXPECT_EQ(link("BIL-NOPE99").status, 404);

  auto status = server->get("/bills/" + id + "/pay-link", desk.auth()).json();
  EXPECT_EQ(status.at("active"), true);
  EXPECT_EQ(status.at("amount"), 1500);
  // The link has never been opened, so its view count is still zero.
  EXPECT_EQ(status.at("view_count"), 0);

  auto r = server->post("/bills/" + id + "/pay-link/revoke", json::object{{"reason", "typo"}},
                        desk.auth());
  // revoked reports how many links were revoked, one here. A second revoke then finds none live
  // and answers 404.
  EXPECT_EQ(r.json(), (json::object{{"ok", true}, {"revoked", 1}}));
  r = server->post("/bills/" + id + "/pay-link/revoke", json::object{}, desk.auth());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json().at("detail"), "No live payment link for this bill");
  status = server->get("/bills/" + id + "/pay-link", desk.auth()).json();
  EXPECT_EQ(status.at("active"), false);
  EXPECT_EQ(status.at("url"), "");

  ASSERT_EQ(
      server
          ->post("/bills/" + id + "/void", json::object{{"reason", "entered twice"}}, owner.auth())
          .status,
      200);
  // A voided bill cannot get a new link.
  r = link(id);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "This bill is voided and cannot be paid online.");
}

TEST_F(OnlinePaymentApi, ThePayPageCreatesOneOrderWithTheLinksAmountAndShowsNoClinicalDetail) {
  const auto id = bill(2500);
  const auto token = token_of(link(id));
  auto r = server->get("/public/pay/" + token);
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = r.json().as_object();
  EXPECT_EQ(v.at("state"), "pending");
  EXPECT_EQ(v.at("amount_paise"), 250000);
  EXPECT_EQ(v.at("amount_display"), "₹2,500");
  // The page greets by first name only. The asserts that follow check that neither the item label
  // nor the patient's phone appears anywhere in the body.
  EXPECT_EQ(v.at("greeting_name"), "Asha");
  EXPECT_EQ(v.at("key_id"), KEY_ID);
  EXPECT_EQ(v.at("order_id"), "order_FAKE1");
  EXPECT_EQ(v.at("clinic"),
            (json::object{{"name", "Smile Dental"}, {"phone", "9811100000"}, {"whatsapp", ""}}));
  EXPECT_EQ(r.body.find("Crown"), std::string::npos);
  EXPECT_EQ(r.body.find("9876543210"), std::string::npos);

  // The Orders call: Basic authentication, the amount in paise, the link as receipt.
  auto seen = gateway.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/orders");
  EXPECT_EQ(seen[0].header("authorization"),
            "Basic " + std::string("cnpwX3Rlc3RfQUJDREVGR0hJSktMTU46a2V5LXNlY3JldC1mb3ItdGVzdHM="));
  const auto link_id = row("SELECT id FROM payment_links WHERE token = ?", {token}).str("id");
  EXPECT_EQ(
      json::parse(seen[0].body),
      (json::object{{"amount", 250000},
                    {"currency", "INR"},
                    {"receipt", link_id},
                    {"notes", json::object{{"bill", id}, {"source", "vellumcrest-clinic"}}}}));

  // Later views reuse the order and are counted.
  EXPECT_EQ(server->get("/public/pay/" + token).json().at("order_id"), "order_FAKE1");
  EXPECT_EQ(gateway.seen().size(), 1u);
  // Both views are counted.
  EXPECT_EQ(row("SELECT view_count FROM payment_links WHERE id = ?", {link_id}).i64("view_count"),
            2);
}

TEST_F(OnlinePaymentApi, AGatewayThatFailsAnswers502AndBillingCarriesOn) {
  // Two gateway failures: an error status, and a success status whose body is not JSON. Each must
  // give the patient 502 and log its own code.
  for (const auto& [status, body, code] :
       {std::tuple{500, std::string(R"({"error":"down"})"), "razorpay_refused"},
        std::tuple{200, std::string("not json"), "razorpay_bad_response"}}) {
    // The fake gateway answers the next order call with this status and body.
    gateway.answer_with(status, body);
    const auto id = bill(700);
    const auto token = token_of(link(id));
    auto r = server->get("/public/pay/" + token);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.json().at("detail"),
              "We could not start the payment just now. Please call the clinic on 9811100000.");
    EXPECT_TRUE(server->logs().contains(std::string("could not create an order: ") + code));
    // The view is counted even though no order could be made.
    EXPECT_EQ(
        row("SELECT view_count FROM payment_links WHERE token = ?", {token}).i64("view_count"), 1);
  }
  // Nobody listening at all.
  start([](core::Settings& s) { s.razorpay_api_base = "http://127.0.0.1:1"; });
  auto r = server->get("/public/pay/" + token_of(link(bill(700))));
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(server->logs().contains("could not create an order: upstream_unavailable"));
}

TEST_F(OnlinePaymentApi, RoutesThatNeedTheGatewayAnswer503UntilItIsConfigured) {
  // With all three secrets cleared, link routes answer 503, the status route reports configured
  // false, and webhooks are refused.
  start([](core::Settings& s) {
    s.razorpay_key_id.clear();
    s.razorpay_key_secret.clear();
    s.razorpay_webhook_secret.clear();
  });
  EXPECT_TRUE(server->logs().contains(
      "online payment: disabled — no Razorpay keys set. Bills are unaffected; pay links answer "
      "503."));
  const auto id = bill(700);
  auto r = link(id);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json().at("detail"), "payments_not_configured");
  EXPECT_EQ(server->get("/bills/" + id + "/pay-link", desk.auth()).json(),
            (json::object{{"active", false}, {"configured", false}}));
  r = webhook(capture("order_X", "pay_X", 100));
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(server->logs().contains(
      "razorpay webhook received but RAZORPAY_WEBHOOK_SECRET is unset — payment NOT recorded"));

  // Clearing only the webhook secret is logged as half-configured, because callbacks could still
  // take money that no webhook records.
  start([](core::Settings& s) { s.razorpay_webhook_secret.clear(); });
  EXPECT_TRUE(server->logs().contains(
      "online payment: HALF-CONFIGURED — RAZORPAY_WEBHOOK_SECRET unset. Patients may be charged "
      "without the payment being recorded. Set all three or none."));
  start([](core::Settings&) {});
  // The enabled log shows only the start of the key id.
  EXPECT_TRUE(server->logs().contains("online payment: enabled (key rzp_test_ABC…)"));
}

TEST_F(OnlinePaymentApi, CallbackThenWebhookCreditOnceWithTwoAcceptedEvents) {
  const auto id = bill(3000);
  const auto [token, order] = opened(id);
  // The callback credits the bill at once. The second callback answers paid again without
  // crediting.
  auto r = callback(token, order, "pay_ONE");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (json::object{{"state", "paid"},
                                    {"bill_id", id},
                                    {"amount_display", "₹3,000"},
                                    {"message",
                                     "Thank you — your payment has been received. The clinic has "
                                     "a record of it."}}));
  // A second callback answers the same.
  EXPECT_EQ(callback(token, order, "pay_ONE").json().at("state"), "paid");

  r = webhook(capture(order, "pay_ONE", 300000, "netbanking"));
  ASSERT_EQ(r.status, 200) << r.body;
  // A webhook for a payment the callback already credited is accepted as an event but credits
  // nothing. The identical next delivery is a duplicate_event.
  EXPECT_EQ(r.json(),
            (json::object{{"ok", true}, {"credited", false}, {"reason", "already_credited"}}));
  r = webhook(capture(order, "pay_ONE", 300000));
  EXPECT_EQ(r.json(),
            (json::object{{"ok", true}, {"credited", false}, {"reason", "duplicate_event"}}));

  EXPECT_EQ(count("SELECT count(*) AS n FROM payments WHERE bill_id = ?", {id}), 1);
  // The two accepted events are the first callback and the first webhook. The repeats of each are
  // not accepted.
  EXPECT_EQ(count("SELECT count(*) AS n FROM payment_events WHERE accepted = ?", {db::val(true)}),
            2);
  const auto p = row("SELECT * FROM payments WHERE bill_id = ?", {id});
  EXPECT_EQ(p.i64("amount"), 3000);
  EXPECT_EQ(p.str("method"), "card");  // the callback carries no method
  EXPECT_EQ(p.str("reference"), order);
  EXPECT_EQ(p.str("razorpay_payment_id"), "pay_ONE");
  // Online payments have no staff receiver, and the audit entry names the gateway as actor.
  EXPECT_EQ(p.str("received_by"), "");
  EXPECT_EQ(p.str("note"), "Online payment via callback");
  const auto b = row("SELECT * FROM bills WHERE id = ?", {id});
  EXPECT_EQ(b.str("status"), "paid");
  EXPECT_EQ(b.i64("balance"), 0);
  const auto l = row("SELECT * FROM payment_links WHERE token = ?", {token});
  EXPECT_EQ(l.str("status"), "paid");
  // The paid link points at the payment row that settled it.
  EXPECT_EQ(l.str("payment_id"), p.str("id"));
  EXPECT_EQ(count("SELECT count(*) AS n FROM audit_log WHERE action = ? AND actor_id = ?",
                  {"payment.online", "system:razorpay"}),
            1);

  // The pay page now shows the paid state.
  auto page = server->get("/public/pay/" + token).json();
  EXPECT_EQ(page.at("state"), "paid");
  EXPECT_EQ(page.at("amount_display"), "₹3,000");
}

TEST_F(OnlinePaymentApi, ConcurrentDeliveriesOfOnePaymentCreditItExactlyOnce) {
  const auto id = bill(4200);
  const auto made = opened(id);
  const std::string token = made.first, order = made.second;
  const auto body = capture(order, "pay_RACE", 420000, "upi");
  std::atomic<int> credited{0}, answered{0};
  std::vector<std::thread> deliveries;
  // Six webhooks and two callbacks (i = 3 and 7) all race on the same payment.
  for (int i = 0; i < 8; ++i)
    deliveries.emplace_back([&, i] {
      const auto r = i % 4 == 3 ? callback(token, order, "pay_RACE") : webhook(body);
      if (r.status == 200) ++answered;
      const auto v = r.json();
      // Callback replies carry no credited field. If a callback wins the race, no reply reports
      // credited, hence at most one rather than exactly one.
      if (v.as_object().contains("credited") && v.at("credited") == true) ++credited;
    });
  for (auto& t : deliveries) t.join();
  EXPECT_EQ(answered, 8);
  EXPECT_LE(credited, 1);
  EXPECT_EQ(count("SELECT count(*) AS n FROM payments WHERE razorpay_payment_id = ?", {"pay_RACE"}),
            1);
  // One accepted event per source that reached it; duplicates of a source leave none.
  EXPECT_EQ(count("SELECT count(*) AS n FROM payment_events WHERE accepted = ? AND source = ?",
                  {db::val(true), "webhook"}),
            1);
  EXPECT_EQ(count("SELECT count(*) AS n FROM payment_events WHERE accepted = ? AND source = ?",
                  {db::val(true), "callback"}),
            1);
  const auto b = row("SELECT * FROM bills WHERE id = ?", {id});
  // The amount is credited once: 4200, not a multiple of it.
  EXPECT_EQ(b.i64("amount_paid"), 4200);
  EXPECT_EQ(b.str("status"), "paid");
}

TEST_F(OnlinePaymentApi, RefusedGatewayMessagesAreKeptWithTheirReasons) {
  const auto id = bill(1000);
  const auto [token, order] = opened(id);
  struct Case {
    std::string body;
    std::string secret;
    int status;
    std::string reason;
  };
  // A bad signature answers 400. Every other refusal of a properly signed message answers 200, and
  // each one adds a refused event carrying its reason.
  const Case cases[] = {
      {capture(order, "pay_BAD", 100000), "not-the-secret", 400, "bad_signature"},
      {"{not json", HOOK_SECRET, 200, "unparseable"},
      {R"({"event":"payment.failed"})", HOOK_SECRET, 200, "not_a_capture:payment.failed"},
      {R"({"payload":{}})", HOOK_SECRET, 200, "not_a_capture:unknown"},
      {capture("order_NOBODY", "pay_LOST", 100000), HOOK_SECRET, 200, "unknown_order"},
      {capture(order, "pay_LESS", 99900), HOOK_SECRET, 200, "amount_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto before =
        count("SELECT count(*) AS n FROM payment_events WHERE refused_reason = ?", {c.reason});
    auto r = webhook(c.body, c.secret);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(count("SELECT count(*) AS n FROM payment_events WHERE refused_reason = ? AND "
                    "accepted = ?",
                    {c.reason, db::val(false)}),
              before + 1);
  }
  // The response names the refusal reason as its detail.
  EXPECT_EQ(webhook(capture(order, "pay_BAD", 100000), "x").json().at("detail"), "bad_signature");
  EXPECT_TRUE(server->logs().contains("payment pay_LESS amount 99900 does not match link"));
  // After all these refusals there is no payment and no accepted event.
  EXPECT_EQ(count("SELECT count(*) AS n FROM payments"), 0);
  EXPECT_EQ(count("SELECT count(*) AS n FROM payment_events WHERE accepted = ?", {db::val(true)}),
            0);
  // A missing signature header is refused like a wrong one.
  EXPECT_EQ(
      server->request("POST", "/public/razorpay/webhook", capture(order, "pay_X", 100000)).status,
      400);

  // A forged or mismatched callback is refused and recorded.
  auto r = callback(token, order, "pay_FORGED", "wrong-key");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json().at("detail"),
            "We could not verify that payment. Do not pay again — please call the clinic on "
            "9811100000 and we will check.");
  EXPECT_EQ(callback(token, "order_OTHER", "pay_FORGED").status, 400);
  EXPECT_EQ(count("SELECT count(*) AS n FROM payment_events WHERE refused_reason = ?",
                  {"signature_or_order_mismatch"}),
            2);
  // Nothing refused has changed the bill.
  EXPECT_EQ(row("SELECT status FROM bills WHERE id = ?", {id}).str("status"), "unpaid");
}

TEST_F(OnlinePaymentApi, OverpaymentAndConcessionCases) {
  // A desk payment after the link was sent: the online payment still goes in full.
  const auto over = bill(5000);
  const auto [token, order] = opened(over);
  ASSERT_EQ(
      server->post("/bills/" + over + "/payments", json::object{{"amount", 2000}}, desk.auth())
          .status,
      201);
  // The desk took 2000 after the 5000 link was sent, and the gateway payment is still credited in
  // full.
  auto r = webhook(capture(order, "pay_OVER", 500000, "card"));
  EXPECT_EQ(r.json().at("credited"), true) << r.body;
  auto b = row("SELECT * FROM bills WHERE id = ?", {over});
  EXPECT_EQ(b.i64("amount_paid"), 7000);
  // 2000 + 5000 = 7000 paid against 5000 leaves a balance of -2000. Status is paid, and the
  // overpayment is audited and logged as a refund owed.
  EXPECT_EQ(b.i64("balance"), -2000);
  EXPECT_EQ(b.str("status"), "paid");
  EXPECT_EQ(count("SELECT count(*) AS n FROM audit_log WHERE action = ? AND entity_id = ?",
                  {"payment.online_overpaid", over}),
            1);
  EXPECT_TRUE(
      server->logs().contains("bill " + over + " overpaid online by ₹2,000 -- refund owed"));

  // A concession before the link: the link is for what is left, and settles the bill.
  const auto conceded = bill(20000);
  ASSERT_EQ(
      server
          ->post("/bills/" + conceded + "/concession", json::object{{"amount", 5000}}, owner.auth())
          .status,
      201);
  auto issued = link(conceded);
  // After a 5000 concession on 20000, a link with no amount asks for the 15000 left, and paying it
  // brings the balance to 0.
  EXPECT_EQ(issued.json().at("amount"), 15000);
  const auto [token2, order2] = opened(conceded);
  ASSERT_EQ(callback(token2, order2, "pay_CONC").status, 200);
  b = row("SELECT * FROM bills WHERE id = ?", {conceded});
  EXPECT_EQ(b.i64("balance"), 0);
  EXPECT_EQ(b.i64("amount_paid"), 15000);
  EXPECT_EQ(b.str("status"), "paid");
  (void)token;
}

TEST_F(OnlinePaymentApi, ExpiredRevokedAndUnknownTokensGetOneDeadAnswer) {
  core::set_test_now(core::make_datetime(*core::parse_date("2026-08-10"), 6, 30));
  // The desk token is reissued after the clock is pinned.
  desk.token = auth::make_token(desk.user.id);
  const auto paid_bill = bill(800);
  // A two-hour link issued at 06:30 is paid straight away.
  const auto [paid_token, order] = opened(paid_bill, {{"hours", 2}});
  ASSERT_EQ(callback(paid_token, order, "pay_EARLY").status, 200);
  EXPECT_EQ(server->get("/public/pay/" + paid_token).json().at("state"), "paid");

  const auto revoked = token_of(link(bill(900)));
  const auto other = bill(950);
  const auto replaced = token_of(link(other));
  // Issuing a second link for this bill revokes the one held in replaced.
  link(other);
  ASSERT_EQ(server->post("/bills/" + bill(990) + "/pay-link", json::object{}, desk.auth()).status,
            201);
  {
    db::Unit u(server->app().store(), db::Mode::Write);
    // Revoked directly in the store, bypassing the route.
    u.exec("UPDATE payment_links SET status = 'revoked' WHERE token = ?", {revoked});
    u.commit();
  }

  // Two hours on, 08:30 is the end of the paid link's lifetime, and it is already treated as dead.
  core::set_test_now(core::make_datetime(*core::parse_date("2026-08-10"), 8, 30));
  // A paid, a revoked, a replaced and a never-issued token all get the same 404 body, so the
  // answer does not tell them apart.
  for (const auto& t : {paid_token, revoked, replaced, core::new_token(48)}) {
    auto r = server->get("/public/pay/" + t);
    EXPECT_EQ(r.status, 404) << t;
    EXPECT_EQ(r.body, json::serialize(json::object{{"detail", DEAD}}));
  }
  // Past its time, even the paid link is now "expired".
  EXPECT_EQ(row("SELECT status FROM payment_links WHERE token = ?", {paid_token}).str("status"),
            "expired");
  // Only the never-issued token counts toward the login throttle.
  EXPECT_EQ(auth::login_throttle.sizes().first, 1u);  // only the unknown token counted

  // A captured payment for an expired link's order is still money paid.
  const auto late = webhook(capture(order, "pay_LATE", 80000));
  // The late capture is credited even though its link is now expired.
  EXPECT_EQ(late.json().at("credited"), true) << late.body;
}

}  // namespace
}  // namespace vc::money
