/*
 * Exercises the consent flow over HTTP. The desk login requests a signature for a patient and
 * form; the patient opens and signs it through a public link that needs no login; the desk then
 * reads, withdraws or messages the record. request() returns the new record's id and the token cut
 * from its sign URL, sign() posts to the public link with a phone user agent, and record() fetches
 * what the desk sees. The tests check that a link shows only the form wording and accepts one
 * agreement even under concurrent posts. They also check that it dies once used or withdrawn, and
 * that its wording is fixed when the link is made.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/core/text.h"
#include "tests/diary/diary_support.h"

namespace vc::consent {
namespace {

namespace json = boost::json;

// The detail the public endpoints give in these tests for a used, a withdrawn and a never-issued
// token alike.
constexpr const char* DEAD = "This link is no longer valid";

class ConsentApi : public test::DiaryFixture {
 protected:
  std::string asha;

  void SetUp() override {
    start();
    asha = patient("Asha Rao");
  }

  // The request's id and its link's token.
  std::pair<std::string, std::string> request(const std::string& patient_id,
                                              const std::string& slug = "rct") {
    const auto r =
        server->post("/consents/request",
                     json::object{{"patient_id", patient_id}, {"form_slug", slug}}, desk.auth());
    EXPECT_EQ(r.status, 201) << r.body;
    // On failure it returns an empty pair so the test carries on with an empty id and token; the
    // EXPECT above has already recorded the failure.
    if (r.status != 201) return {};
    const std::string url(r.json().at("sign_url").as_string());
    // The token is everything after ?t= in the sign URL.
    return {std::string(r.json().at("id").as_string()), url.substr(url.find("?t=") + 3)};
  }

  test::HttpResult sign(const std::string& token, json::object body) {
    // No auth header is sent, because the public endpoint is reached without a login; this
    // User-Agent is what the record later shows.
    return server->post("/public/consent/" + token, body,
                        {{"User-Agent", "Phone browser"}, {"Content-Type", "application/json"}});
  }

  std::string detail(const test::HttpResult& r) {
    return std::string(r.json().at("detail").as_string());
  }

  json::value record(const std::string& id) {
    return server->get("/consents/" + id, desk.auth()).json();
  }
};

// The forms are expected in slug order, each with a non-empty Hindi title, and a slug with no form
// gives 404.
TEST_F(ConsentApi, SixFormsAreSeededInEnglishAndHindi) {
  const auto r = server->get("/consent-forms", desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> slugs;
  const auto forms = r.json();
  for (const auto& f : forms.at("items").as_array()) {
    slugs.emplace_back(f.at("slug").as_string());
    EXPECT_FALSE(f.at("title_hi").as_string().empty());
  }
  EXPECT_EQ(slugs, (std::vector<std::string>{"anaesthesia", "data_processing", "extraction",
                                             "implant", "photography", "rct"}));
  const auto rct = server->get("/consent-forms/rct", desk.auth()).json();
  EXPECT_EQ(rct.at("title_en"), "Consent for root canal treatment");
  EXPECT_NE(std::string(rct.at("body_en").as_string()).find("\nWHAT WILL HAPPEN\n"),
            std::string::npos);
  EXPECT_EQ(server->get("/consent-forms/tattoo", desk.auth()).status, 404);
}

TEST_F(ConsentApi, ALinkShowsOnlyTheWordingAndSignsOnce) {
  const auto [id, token] = request(asha);
  auto r = server->get("/public/consent/" + token);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto shown = r.json().as_object();
  EXPECT_EQ(shown.size(), 4u);  // title, body, lang, clinic: never who the patient is
  EXPECT_EQ(shown.at("title"), "Consent for root canal treatment");
  EXPECT_EQ(shown.at("lang"), "en");
  // The raw body is searched as well, so the patient's name appears nowhere in the reply.
  EXPECT_EQ(r.body.find("Asha"), std::string::npos);

  // Refused signatures change nothing and leave the link usable.
  r = sign(token, {{"agreed", false}, {"typed_name", "Asha Rao"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(detail(r), "Consent was not given");
  // " A " trims to a single letter, which is refused as not a full name.
  r = sign(token, {{"agreed", true}, {"typed_name", " A "}});
  EXPECT_EQ(detail(r), "Please type your full name to confirm");
  EXPECT_EQ(record(id).at("agreed"), false);

  // A 150-character name is accepted and stored cut to 120 characters rather than refused.
  r = sign(token, {{"agreed", true}, {"typed_name", std::string(150, 'a')}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto signed_at = r.json().at("agreed_at");
  const auto rec = record(id);
  EXPECT_EQ(rec.at("agreed"), true);
  EXPECT_EQ(rec.at("typed_name").as_string().size(), 120u);
  EXPECT_EQ(rec.at("agreed_at"), signed_at);
  EXPECT_EQ(rec.at("user_agent"), "Phone browser");
  // The signer's address is recorded; the test server is reached over loopback.
  EXPECT_EQ(rec.at("ip"), "127.0.0.1");

  // Used: both halves of the link are dead and the signature stands.
  EXPECT_EQ(detail(server->get("/public/consent/" + token)), DEAD);
  r = sign(token, {{"agreed", true}, {"typed_name", "Someone Else"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), DEAD);
  EXPECT_EQ(record(id).at("typed_name").as_string().size(), 120u);
  // A token that was never issued gets the same reply as a used one.
  EXPECT_EQ(detail(sign("NoSuchToken123", {{"agreed", true}, {"typed_name", "Asha"}})), DEAD);
}

// Text PostgreSQL refuses and JSON cannot carry never reaches the store: a
// typed name with NUL or broken UTF-8 is refused naming the field, and a
// header is repaired before it is kept.
TEST_F(ConsentApi, BytesNoDatabaseStoresAreRefusedOrRepaired) {
  const auto [id, token] = request(asha);
  // The three bodies carry an escaped NUL, an escaped lone surrogate and a raw 0xFF byte.
  const std::string bodies[] = {
      R"({"agreed": true, "typed_name": "Asha\u0000Rao"})",
      R"({"agreed": true, "typed_name": "Asha \ud800 Rao"})",
      std::string(R"({"agreed": true, "typed_name": "Asha )") + "\xff" + R"( Rao"})",
  };
  for (const auto& body : bodies) {
    // The trace is cleaned so that the failure output carries no bad bytes itself.
    SCOPED_TRACE(core::clean_text(body));
    const auto r = server->request("POST", "/public/consent/" + token, body,
                                   {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 422) << r.body;
    ASSERT_TRUE(core::is_clean_text(r.body));
    // The parser refuses broken UTF-8 itself; a NUL is well-formed JSON and is
    // refused by name.
    if (&body == &bodies[0]) {
      EXPECT_EQ(r.json().at("detail").at(0).at("loc"), (json::array{"body", "typed_name"}));
    }
  }
  EXPECT_EQ(record(id).at("agreed"), false);

  // A 0xFF byte in the User-Agent header is not refused; it is stored with U+FFFD in its place, as
  // checked below.
  auto r = server->post(
      "/public/consent/" + token, json::object{{"agreed", true}, {"typed_name", "Asha Rao"}},
      {{"User-Agent", "Phone\xff browser"}, {"Content-Type", "application/json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = server->get("/consents/" + id, desk.auth());
  ASSERT_TRUE(core::is_clean_text(r.body));
  EXPECT_EQ(r.json().at("user_agent"), "Phone\xEF\xBF\xBD browser");
}

TEST_F(ConsentApi, TwoSignaturesRacingOnOneLinkSignOnce) {
  const auto [id, token] = request(asha);
  // Six threads post agreements to one token at once. Exactly one may get 200, and the other five
  // must get the dead-link 404.
  std::atomic<int> signed_ok{0}, dead{0};
  std::vector<std::thread> phones;
  for (int i = 0; i < 6; ++i)
    phones.emplace_back([&, i] {
      const auto r =
          test::http_request("POST", server->url("/public/consent/" + token),
                             json::serialize(json::object{
                                 {"agreed", true}, {"typed_name", "Signer " + std::to_string(i)}}),
                             {{"Content-Type", "application/json"}});
      if (r.status == 200) ++signed_ok;
      if (r.status == 404) ++dead;
    });
  for (auto& t : phones) t.join();
  EXPECT_EQ(signed_ok, 1);
  EXPECT_EQ(dead, 5);
  // A signed record has its token set to NULL, so this count also shows that the one link was used
  // up.
  EXPECT_EQ(
      count("SELECT COUNT(*) AS n FROM consent_records WHERE agreed = TRUE AND token IS NULL"), 1);
}

TEST_F(ConsentApi, WithdrawalKeepsTheAgreementAndKillsAnUnsignedLink) {
  const auto [signed_id, signed_token] = request(asha);
  ASSERT_EQ(sign(signed_token, {{"agreed", true}, {"typed_name", "Asha Rao"}}).status, 200);
  // A 250-character reason is accepted and stored cut to 200.
  auto r = server->post("/consents/" + signed_id + "/revoke",
                        json::object{{"reason", std::string(250, 'r')}}, desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  auto rec = record(signed_id);
  EXPECT_EQ(rec.at("agreed"), true);
  EXPECT_EQ(rec.at("typed_name"), "Asha Rao");
  EXPECT_EQ(rec.at("revoked_reason").as_string().size(), 200u);
  EXPECT_EQ(rec.at("revoked_at"), r.json().at("revoked_at"));
  // A second withdrawal is refused with 409, even with no reason given.
  r = server->post("/consents/" + signed_id + "/revoke", json::object{}, desk.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(detail(r), "Already withdrawn");

  // Withdrawing a request that was never signed kills its link: opening and signing both fail, and
  // the record stays unagreed.
  const auto [open_id, open_token] = request(asha);
  ASSERT_EQ(server->post("/consents/" + open_id + "/revoke", json::object{}, desk.auth()).status,
            200);
  EXPECT_EQ(detail(server->get("/public/consent/" + open_token)), DEAD);
  r = sign(open_token, {{"agreed", true}, {"typed_name", "Asha Rao"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(record(open_id).at("agreed"), false);
}

TEST_F(ConsentApi, TheSignedWordingIsTheWordingFrozenAtTheRequest) {
  // A patient whose language preference is upper-case HI gets the Hindi wording, and the record's
  // lang is lower-case.
  const auto meera = patient("Meera Devi", [](patients::Patient& p) { p.lang_pref = "HI"; });
  const auto [hi_id, hi_token] = request(meera);
  EXPECT_EQ(record(hi_id).at("lang"), "hi");
  EXPECT_EQ(record(hi_id).at("title"), "रूट कैनाल उपचार के लिए सहमति");

  const auto [id, token] = request(asha);
  const auto frozen = record(id).at("body");
  {
    // A new version is published and the old wording edited in place.
    db::Unit u(server->app().store(), db::Mode::Write);
    u.exec("UPDATE consent_forms SET body_en = 'edited' WHERE slug = 'rct'");
    // Version 2 of rct is added alongside the edited version 1; the pending link must still show
    // the body copied when it was made.
    u.exec(
        "INSERT INTO consent_forms (id, clinic_id, slug, version, title_en, body_en, active, "
        "published_at) VALUES ('CFM-NEW2', ?, 'rct', 2, 'New title', 'Version two', TRUE, "
        "'2026-08-10T00:00:00')",
        {core::settings()->clinic_id});
    u.commit();
  }
  EXPECT_EQ(server->get("/public/consent/" + token).json().at("body"), frozen);
  ASSERT_EQ(sign(token, {{"agreed", true}, {"typed_name", "Asha Rao"}}).status, 200);
  const auto rec = record(id);
  EXPECT_EQ(rec.at("body"), frozen);
  // The signed record keeps form version 1, while the form endpoint now reports version 2.
  EXPECT_EQ(rec.at("form_version"), 1);
  EXPECT_EQ(server->get("/consent-forms/rct", desk.auth()).json().at("version"), 2);
}

TEST_F(ConsentApi, RequestsAndMessagesAreRefusedWhereTheyShouldBe) {
  // An unknown slug is refused with a detail naming the slug.
  auto r = server->post("/consents/request",
                        json::object{{"patient_id", asha}, {"form_slug", "tattoo"}}, desk.auth());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "No active consent form 'tattoo'");
  r = server->post("/consents/request",
                   json::object{{"patient_id", "PAT-NOPE00"}, {"form_slug", "rct"}}, desk.auth());
  EXPECT_EQ(detail(r), "Patient not found");

  const auto [id, token] = request(asha);
  // For an open request, the reply's wa_link contains the signing token.
  r = server->post("/consents/" + id + "/message", json::object{}, desk.auth());
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_NE(std::string(r.json().at("wa_link").as_string()).find(token), std::string::npos);

  // Once signed there is no working link left to send.
  ASSERT_EQ(sign(token, {{"agreed", true}, {"typed_name", "Asha Rao"}}).status, 200);
  r = server->post("/consents/" + id + "/message", json::object{}, desk.auth());
  EXPECT_EQ(r.status, 409);

  // A patient with consent_to_contact false can still be sent a consent request, but messaging
  // about it is refused with 403.
  const auto quiet =
      patient("No Contact", [](patients::Patient& p) { p.consent_to_contact = false; });
  const auto [quiet_id, quiet_token] = request(quiet);
  r = server->post("/consents/" + quiet_id + "/message", json::object{}, desk.auth());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(detail(r), "This patient has not consented to being contacted");
  // Only the one successful message was stored; the 409 and 403 attempts wrote none.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM messages WHERE related_type = 'consent'"), 1);
}

}  // namespace
}  // namespace vc::consent
