// Who may use the examination, consent and prescription routes: walks every
// route of those groups as each role.
#include <gtest/gtest.h>

#include <map>

#include "tests/support/staff.h"
#include "tests/support/test_server.h"

namespace vc {
namespace {

namespace json = boost::json;

// What each role gets from a group: the refusal's detail, or "" when allowed.
struct GroupRule {
  const char* tag;
  std::map<std::string, std::string> refusal_by_role;
};

const std::vector<GroupRule> RULES = {
    {"exam", {{"front_desk", "Forbidden"}, {"dentist", ""}, {"owner", ""}}},
    {"prescriptions",
     {{"front_desk", "Not permitted to prescribe"}, {"dentist", ""}, {"owner", ""}}},
    // Consents are requested and sent by the desk; the wording is no clinical record.
    {"consents", {{"front_desk", ""}, {"dentist", ""}, {"owner", ""}}},
};

std::string filled(std::string path) {
  for (auto open = path.find('{'); open != std::string::npos; open = path.find('{'))
    path.replace(open, path.find('}', open) - open + 1, "NOPE-000000");
  return path;
}

TEST(ChairRoles, EveryRouteOfTheChairGroupsAnswersEachRoleAsItsRuleSays) {
  test::TestServer server;
  std::map<std::string, test::StaffLogin> staff;
  for (const char* role : {"front_desk", "dentist", "owner"})
    staff[role] = test::make_staff(server, role);

  int walked = 0;
  for (const auto& route : server.app().router().routes()) {
    const auto rule = std::find_if(RULES.begin(), RULES.end(),
                                   [&](const GroupRule& r) { return route->tag == r.tag; });
    if (rule == RULES.end()) continue;
    for (const auto& [role, refusal] : rule->refusal_by_role) {
      SCOPED_TRACE(route->method + " " + route->path + " as " + role);
      auto headers = staff[role].auth();
      headers.emplace_back("Content-Type", "application/json");
      const auto r = server.request(route->method, filled(route->path), "{}", headers);
      // Only the owner changes the clinic's examination settings.
      const bool owner_only = route->method == "PUT" && route->path == "/exam/settings";
      const auto expected = owner_only && role != "owner" ? std::string("Forbidden") : refusal;
      if (expected.empty()) {
        EXPECT_NE(r.status, 403) << r.body;
      } else {
        ASSERT_EQ(r.status, 403) << r.body;
        EXPECT_EQ(r.json().at("detail"), json::value(expected));
        EXPECT_EQ(r.body.find("NOPE"), std::string::npos);
      }
    }
    ++walked;
  }
  // Every group was found in the route table.
  for (const auto& rule : RULES) {
    const auto& routes = server.app().router().routes();
    EXPECT_TRUE(std::any_of(routes.begin(), routes.end(), [&](const auto& r) {
      return r->tag == rule.tag;
    })) << rule.tag;
  }
  EXPECT_GT(walked, 0);
}

}  // namespace
}  // namespace vc
