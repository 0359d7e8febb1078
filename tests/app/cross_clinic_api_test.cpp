// Every staff route that names a record in its path is walked as a signed-in
// owner of another clinic: each must answer 404, as if the record did not
// exist. Driven by the route table, so a route is covered the day it is added;
// a new kind of path parameter needs a fixture below.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "app/auth/throttle.h"
#include "app/core/clock.h"
#include "app/http/router.h"
#include "tests/patients/case_files_support.h"
#include "tests/support/staff.h"
#include "tests/support/test_server.h"

namespace vc {
namespace {

namespace json = boost::json;
using http::FieldType;

// A value each field accepts, so a refusal can only come from the scoping.
json::value sample(const http::Field& f) {
  // Fields whose format is checked by name get a value of the right shape here. The name lookup
  // runs before the choices and type checks, so these entries win over both.
  static const std::map<std::string, json::value> by_name = {
      {"phone", "9876543210"},
      {"email", "someone@example.test"},
      {"due_on", "2026-09-01"},
      {"period", "2026-09"},
      {"html", "<!doctype html><html><body><p>A bill as handed over.</p></body></html>"}};
  // A match by name decides the value, whatever the field's declared type; a field named "phone"
  // gets the ten-digit string even if it is typed as a plain string.
  if (auto it = by_name.find(f.name); it != by_name.end()) return it->second;
  // A field with a fixed list gets its first allowed choice, so a membership check cannot refuse
  // it.
  if (!f.choices.empty()) return json::string(f.choices.front());
  switch (f.type) {
    case FieldType::Integer:
      // The schema's minimum, when there is one, is used so that a lower bound cannot refuse the
      // value; without a minimum the value is 1. A field with min_value 5 gets 5.
      return static_cast<std::int64_t>(f.min_value ? *f.min_value : 1);
    case FieldType::Number:
      return f.min_value ? *f.min_value : 1.0;
    case FieldType::Boolean:
      return true;
    case FieldType::Date:
      return "2026-09-01";
    case FieldType::DateTime:
      return "2026-09-01T10:00:00";
    case FieldType::Object:
      // Empty containers satisfy a type check; nothing here fills their inner fields.
      return json::object{};
    case FieldType::Array:
      return json::array{};
    default:
      // Strings and any other type fall back to the literal "sample".
      return "sample";
  }
}

// Only required fields are filled, so optional-field rules never come into play; a null schema (a
// route with no body) gives an empty object.
json::object required_body(const http::Schema* schema) {
  json::object out;
  if (schema)
    for (const auto& f : schema->fields)
      if (f.is_required) out[f.name] = sample(f);
  return out;
}

// Builds "?a=1&b=x" from the required fields: the first pair opens with '?', later ones with '&'.
// A null schema or no required field gives "", leaving the path as it is.
std::string required_query(const http::Schema* schema) {
  std::string out;
  if (schema)
    for (const auto& f : schema->fields)
      if (f.is_required) {
        const auto v = sample(f);
        // String values go in without their JSON quotes; others are serialized, so an integer 1
        // becomes "1" and a boolean becomes "true".
        out += (out.empty() ? "?" : "&") + f.name + "=" +
               (v.is_string() ? std::string(v.as_string()) : json::serialize(v));
      }
  return out;
}

// Walks the router's route table rather than a fixed list. For each non-public route with a path
// parameter, it fills every {name} from the fixtures below. It sends the call as the owner of
// clinic CLN-ELSEWHERE and expects 404. Before the walk, the test creates one record of each kind
// through the API as the local owner, so every placeholder has a real id to point at.
TEST(CrossClinic, EveryRouteWithARecordInItsPathHidesAnotherClinicsRecord) {
  // Online payment configured, so that its routes reach their record lookup.
  test::TestServer server([](core::Settings& s, AppOptions&) {
    s.razorpay_key_id = "rzp_test_CROSSCLINIC";
    s.razorpay_key_secret = "cross-clinic-key-secret";
    s.razorpay_webhook_secret = "cross-clinic-webhook-secret";
  });
  // The owner of the installation's own clinic; every fixture record below is created by this
  // account.
  auto mine = test::make_staff(server, "owner");
  // The fourth argument puts this owner in a different clinic, CLN-ELSEWHERE; it is the caller for
  // every walked route.
  auto stranger = test::make_staff(server, "owner", "", "CLN-ELSEWHERE");

  // One record of the installation's clinic per kind of path parameter.
  auto made = server.post("/patients", json::object{{"name", "Asha Rao"}, {"phone", "9876543210"}},
                          mine.auth());
  // ASSERT stops the test here, since every later record hangs off this patient.
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string patient_id(made.json().at("id").as_string());
  made = server.post("/recalls", json::object{{"patient_id", patient_id}, {"due_on", "2026-09-01"}},
                     mine.auth());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string recall_id(made.json().at("id").as_string());
  // EXPECT rather than ASSERT, because gtest's fatal assertions cannot sit in a lambda that
  // returns a value; a failed creation is reported and .at() then throws on the missing key.
  const auto id_of = [](const test::HttpResult& r, const char* key) {
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(r.json().at(key).as_string());
  };
  const auto quotation_id =
      id_of(server.post("/quotations",
                        json::object{{"patient_id", patient_id},
                                     {"items", json::array{json::object{{"rate_code", "VC001"}}}}},
                        mine.auth()),
            "id");
  const auto bill_id =
      id_of(server.post("/bills",
                        json::object{{"patient_id", patient_id},
                                     {"items", json::array{json::object{{"unit_price", 1000}}}}},
                        mine.auth()),
            "id");
  // The payment and concession answers carry their ids under their own keys, not "id".
  const auto payment_id = id_of(
      server.post("/bills/" + bill_id + "/payments", json::object{{"amount", 100}}, mine.auth()),
      "payment_id");
  const auto concession_id = id_of(
      server.post("/bills/" + bill_id + "/concession", json::object{{"amount", 100}}, mine.auth()),
      "concession_id");
  made = server.post("/appointments",
                     json::object{{"patient_id", patient_id}, {"starts_at", "2030-06-03T12:00:00"}},
                     mine.auth());
  ASSERT_EQ(made.status, 201) << made.body;
  const auto appointment_id = std::string(made.json().at("id").as_string());
  // Booking an appointment also yields a confirmation message, whose id fills {message_id}.
  const auto message_id = std::string(made.json().at("confirmation_message_id").as_string());
  const auto finding_id = id_of(
      server.post("/findings",
                  json::object{{"patient_id", patient_id}, {"kind", "gen"}, {"text", "Halitosis"}},
                  mine.auth()),
      "id");
  const auto proc_id = id_of(server.post("/procedures",
                                         json::object{{"patient_id", patient_id},
                                                      {"form", "rest"},
                                                      {"data", json::object{{"tooth", "21"}}}},
                                         mine.auth()),
                             "id");
  const auto consent_id = id_of(
      server.post("/consents/request",
                  json::object{{"patient_id", patient_id}, {"form_slug", "rct"}}, mine.auth()),
      "id");
  const auto rx_id = id_of(
      server.post("/prescriptions",
                  json::object{{"patient_id", patient_id},
                               {"appointment_id", appointment_id},
                               {"items", json::array{json::object{{"drug_name", "Paracetamol"}}}}},
                  mine.auth()),
      "id");
  // A front-desk account added by the local owner; its id fills {user_id}.
  const auto account = test::add_staff(server, mine, "front_desk");
  const auto case_id =
      id_of(server.post("/lab-cases", json::object{{"patient_id", patient_id}, {"label", "Crown"}},
                        mine.auth()),
            "id");
  const auto settlement_id =
      id_of(server.post("/lab-settlements", json::object{{"period", "2026-09"}, {"amount", 100}},
                        mine.auth()),
            "id");
  const auto document_id =
      id_of(server.post("/bills/" + bill_id + "/document",
                        json::object{{"html",
                                      "<!doctype html><html><body><p>A bill as handed over, "
                                      "once.</p></body></html>"}},
                        mine.auth()),
            "id");
  // A small JPEG built by the test helper, uploaded as a case file so {case_file_id} has a target.
  const auto case_file_id = id_of(
      test::upload(server, patient_id, mine.auth(), test::image_bytes(test::JPEG_HEAD, 64)), "id");
  // The portal link's url carries its token after "?t=". The substr call takes everything after
  // those three characters, and the request is then posted on the public portal route with no
  // sign-in.
  const auto portal_url =
      id_of(server.post("/portal-links/" + patient_id, json::object{}, mine.auth()), "url");
  // Asked for two days ahead at noon, so the requested time lies in the future.
  const auto request_id =
      id_of(server.post(
                "/public/portal/" + portal_url.substr(portal_url.find("?t=") + 3) + "/request",
                json::object{{"requested_for",
                              core::iso_date(core::add_days(core::today_ist(), 2)) + "T12:00:00"}}),
            "id");
  const auto in_days = [](int n) { return core::iso_date(core::add_days(core::today_ist(), n)); };
  // The two instalments add up to 800, which is the bill's 1000 less the 100 payment and the 100
  // concession posted above.
  made = server.post(
      "/bills/" + bill_id + "/plan",
      json::object{
          {"instalments", json::array{json::object{{"due_on", in_days(7)}, {"amount", 400}},
                                      json::object{{"due_on", in_days(37)}, {"amount", 400}}}}},
      mine.auth());
  ASSERT_EQ(made.status, 201) << made.body;
  const auto plan_id = std::string(made.json().at("id").as_string());
  const auto inst_id = std::string(made.json().at("instalments").at(0).at("id").as_string());
  const auto expense_id = id_of(
      server.post("/expenses", json::object{{"amount", 250}, {"category", "other"}}, mine.auth()),
      "id");
  const auto item_id =
      id_of(server.post("/stock", json::object{{"name", "Gloves"}}, mine.auth()), "id");
  const auto warranty_id = id_of(
      server.post("/warranties", json::object{{"patient_id", patient_id}, {"warranty_key", "rct"}},
                  mine.auth()),
      "id");
  // The visit note is written with PUT and answers 200, so it is checked here rather than through
  // id_of.
  made = server.request("PUT", "/patients/" + patient_id + "/visit-note",
                        json::serialize(json::object{{"complaint", "Pain"}}), mine.auth());
  ASSERT_EQ(made.status, 200) << made.body;
  const auto note_id = std::string(made.json().at("id").as_string());
  // These limits are process-wide; resetting them keeps enquiries from earlier tests from refusing
  // the public enquiry below.
  auth::enquiry_ip_limit.reset();
  auth::enquiry_phone_limit.reset();
  auth::enquiry_global_limit.reset();
  ASSERT_EQ(
      server
          .post("/public/enquiry",
                json::object{{"name", "Meera Joshi"}, {"phone", "9876543210"}, {"consent", true}})
          .status,
      201);
  // The id is read straight from the table; this server's database holds only this one enquiry.
  std::string enquiry_id;
  {
    // The read unit lives only in this block, so it is closed before any further request runs.
    db::Unit db(server.app().store(), db::Mode::Read);
    enquiry_id = db.query_one("SELECT id FROM enquiries")->str("id");
  }
  const auto broadcast_id =
      id_of(server.post("/broadcasts",
                        json::object{{"title", "Offer"},
                                     {"body_en", "Dear {name}, cleaning is half price."},
                                     {"patient_ids", json::array{patient_id}}},
                        mine.auth()),
            "id");
  // Keys are the placeholder names as written between braces in route paths. "slug" is the literal
  // form slug used for the consent above.
  const std::map<std::string, std::string> fixtures = {
      {"enquiry_id", enquiry_id},
      {"broadcast_id", broadcast_id},
      {"user_id", account.id},
      {"case_id", case_id},
      {"settlement_id", settlement_id},
      {"document_id", document_id},
      {"warranty_id", warranty_id},
      {"note_id", note_id},
      {"patient_id", patient_id},
      {"request_id", request_id},
      {"rx_id", rx_id},
      {"finding_id", finding_id},
      {"proc_id", proc_id},
      {"consent_id", consent_id},
      {"slug", "rct"},
      {"recall_id", recall_id},
      {"quotation_id", quotation_id},
      {"bill_id", bill_id},
      {"payment_id", payment_id},
      {"concession_id", concession_id},
      {"appointment_id", appointment_id},
      {"message_id", message_id},
      {"case_file_id", case_file_id},
      {"plan_id", plan_id},
      {"inst_id", inst_id},
      {"expense_id", expense_id},
      {"item_id", item_id},
  };

  // Counts the routes actually exercised, so the final check fails if the table is empty or every
  // route is skipped.
  int walked = 0;
  for (const auto& route : server.app().router().routes()) {
    // Public routes have no signed-in caller to scope by, and a path without '{' names no record,
    // so both are left out.
    if (route->access == http::Access::Public || route->path.find('{') == std::string::npos)
      continue;
    std::string path = route->path;
    bool complete = true;
    // The search starts again from the front after each replacement because the string has
    // changed. "/bills/{bill_id}/payments/{payment_id}" takes two rounds.
    for (auto open = path.find('{'); open != std::string::npos; open = path.find('{')) {
      // name is the text strictly between the braces, for example "bill_id" from "{bill_id}".
      const auto close = path.find('}', open);
      const auto name = path.substr(open + 1, close - open - 1);
      auto it = fixtures.find(name);
      // A missing fixture fails the test but only skips this route, so one report lists every
      // uncovered route.
      if (it == fixtures.end()) {
        ADD_FAILURE() << route->method << " " << route->path << ": no fixture for {" << name
                      << "}; add one here so the route is walked";
        complete = false;
        break;
      }
      // Replaces the whole "{name}", braces included, with the id.
      path.replace(open, close - open + 1, it->second);
    }
    if (!complete) continue;
    SCOPED_TRACE(route->method + " " + route->path);
    // Required query fields are added, so a query check cannot answer before the record lookup.
    const auto target = path + required_query(route->query);
    // Bodies a route checks before it looks the record up.
    static const std::map<std::string, json::object> checked_first = {
        {"POST /enquiries/{enquiry_id}/status", {{"status", "closed"}}}};
    // The key is the method plus the path template, not the filled-in path.
    const auto first = checked_first.find(route->method + " " + route->path);
    // The body is chosen in order: an explicit override, else the required fields of the route's
    // schema, else an empty string for routes that declare no body.
    const auto body = first != checked_first.end() ? json::serialize(first->second)
                      : route->body                ? json::serialize(required_body(route->body))
                                                   : "";
    // The other clinic's owner is a valid, signed-in caller, so any refusal must come from the
    // record scoping.
    auto headers = stranger.auth();
    headers.emplace_back("Content-Type", "application/json");
    const auto r = server.request(route->method, target, body, headers);
    // 404, not 403: the other clinic cannot tell a foreign record from one that does not exist.
    EXPECT_EQ(r.status, 404) << r.body;
    // And the record is really there for its own clinic's staff.
    if (route->method == "GET") {
      EXPECT_EQ(server.get(target, mine.auth()).status, 200);
    }
    ++walked;
  }
  // Guards against a walk that silently covered nothing.
  EXPECT_GT(walked, 0);
}

}  // namespace
}  // namespace vc
