/*
 * Sets up a fresh desktop clinic through the setup route, then signs in with the owner password
 * and returns the session token. Both steps record a test failure on refusal without aborting the
 * test.
 */
#include "tests/support/desktop.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace vc::test {

namespace json = boost::json;

std::string set_up_desktop_clinic(TestServer& server, const std::string& doctor_email,
                                  std::string login_email) {
  // An empty `login_email` means signing in as the doctor.
  if (login_email.empty()) login_email = doctor_email;
  const auto r = server.post(
      "/desktop/setup",
      json::object{
          {"clinic", json::object{{"name", "Smile Dental"}, {"phone", "080 4000 1234"}}},
          {"doctors", json::array{json::object{
                          {"name", "Dr Meera Rao"}, {"email", doctor_email}, {"reg", "KA-1"}}}},
          {"owner_password", "owner-pass-123"},
          {"ratelist", json::array{json::object{{"label", "Consultation"},
                                                {"category", "General"},
                                                {"treatment_type", "consultation"},
                                                {"price", 300}}}}});
  EXPECT_EQ(r.status, 200) << r.body;
  const auto login = server.post(
      "/auth/login", json::object{{"email", login_email}, {"password", "owner-pass-123"}});
  EXPECT_EQ(login.status, 200) << login.body;
  // If sign-in failed, it returns an empty token after recording the failure, so callers carry on
  // instead of crashing on a missing field.
  return login.status == 200 ? std::string(login.json().at("token").as_string()) : "";
}

}  // namespace vc::test
