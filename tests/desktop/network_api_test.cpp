// Network sharing against the real listeners: the loopback one the main PC
// uses and the HTTPS one other PCs reach, spoken to over TLS by clients that
// trust only the certificate this PC made. 127.0.0.x addresses stand in for
// the other PCs.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "app/core/clock.h"
#include "app/core/settings.h"
#include "app/desktop/lan.h"
#include "app/desktop/pairing.h"
#include "app/desktop/state_file.h"
#include "tests/support/desktop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/test_server.h"

namespace vc::desktop {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::HeaderList;
using test::HttpResult;

// Another PC on the clinic network: its own address and its own cookie.
struct OtherPc {
  std::string local_ip;
  std::string cookie;  // the vc_device token, once the server set it
  std::string ca_file;
  unsigned short port = 0;

  HttpResult call(const std::string& method, const std::string& path,
                  const json::value& body = nullptr, HeaderList headers = {}) {
    if (!cookie.empty())
      headers.emplace_back("Cookie", std::string(pairing::COOKIE) + "=" + cookie);
    if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
    auto r = test::http_request(method, "https://127.0.0.1:" + std::to_string(port) + path,
                                body.is_null() ? "" : json::serialize(body), headers,
                                {.ca_file = ca_file, .local_ip = local_ip});
    if (auto set = r.header("set-cookie")) {
      const auto start = set->find('=') + 1;
      cookie = set->substr(start, set->find(';') - start);
    }
    return r;
  }
};

json::object refusal(const char* code, const char* detail) {
  return json::object{{"detail", detail}, {"code", code}};
}

class Network : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::on_postgres()) GTEST_SKIP() << "the desktop edition runs on SQLite only";
    ::setenv("VC_LAN_PORT", "0", 1);
    server = std::make_unique<test::TestServer>([this](core::Settings& s, AppOptions&) {
      s.env = "desktop";
      s.desktop = true;
      s.public_links_enabled = false;
      s.cloud_url = cloud.url();
    });
    owner = HeaderList{
        {"Authorization", "Bearer " + test::set_up_desktop_clinic(*server, "meera@smile.test")}};
    server->app().attach_lan();
  }
  void TearDown() override {
    core::set_test_now(std::nullopt);
    ::unsetenv("VC_LAN_PORT");
  }

  test::FakeCloud cloud;
  std::unique_ptr<test::TestServer> server;
  HeaderList owner;

  HttpResult switch_to(bool on) {
    return server->request("PUT", "/desktop/network",
                           json::serialize(json::object{{"enabled", on}}),
                           {owner[0], {"Content-Type", "application/json"}});
  }
  OtherPc pc(const std::string& ip) {
    const auto st = lan::status();
    return OtherPc{ip, "", (fs::path(core::settings()->data_path()) / "lan-cert.pem").string(),
                   static_cast<unsigned short>(st.at("port").as_int64())};
  }
  // Pairs the PC through the owner's screen; answers its device id.
  std::string pair(OtherPc& other, const std::string& name) {
    auto asked = other.call("POST", "/lan/pair", json::object{{"name", name}});
    EXPECT_EQ(asked.status, 200) << asked.body;
    const auto code = std::string(asked.json().at("code").as_string());
    std::string id;
    const auto st = lan::status();
    for (const auto& d : st.at("devices").as_array())
      if (d.at("name") == json::value(name)) id = std::string(d.at("id").as_string());
    auto ok = server->post("/desktop/network/devices/" + id + "/approve",
                           json::object{{"code", code}}, owner);
    EXPECT_EQ(ok.status, 200) << ok.body;
    return id;
  }
};

TEST_F(Network, TheGuardAnswersByPeerSwitchPathAndDevice) {
  // Off: the listener is not even open.
  EXPECT_EQ(lan::status().at("listening"), false);
  auto on = switch_to(true);
  ASSERT_EQ(on.status, 200) << on.body;
  const auto st = on.json().as_object();
  EXPECT_EQ(st.at("enabled"), true);
  EXPECT_EQ(st.at("listening"), true);
  EXPECT_EQ(st.at("error"), "");
  EXPECT_EQ(st.at("restart_needed"), false);
  EXPECT_TRUE(std::regex_match(std::string(st.at("fingerprint").as_string()),
                               std::regex("([0-9A-F]{4} ){5}[0-9A-F]{4}")))
      << st.at("fingerprint");

  auto reception = pc("127.0.0.2");
  auto stranger = pc("127.0.0.3");
  pair(reception, "Reception");

  struct Case {
    OtherPc* from;
    const char* method;
    std::string path;
    bool signed_in;
    int status;
    json::value body;  // null: only the status is checked
  };
  const auto not_paired = refusal("device_not_paired", lan::NOT_PAIRED);
  const auto main_only = refusal("main_pc_only", lan::MAIN_PC_ONLY);
  const std::vector<Case> cases = {
      {&stranger, "GET", "/console/", false, 200, nullptr},
      {&stranger, "GET", "/health", false, 200, nullptr},
      {&stranger, "GET", "/", false, 307, nullptr},
      {&stranger, "GET", "/desktop/state", false, 200, nullptr},
      {&stranger, "GET", "/api/desktop/state", false, 200, nullptr},
      {&stranger, "GET", "/desktop/logo", false, 404, json::object{{"detail", "No logo"}}},
      {&stranger, "GET", "/patients", true, 403, not_paired},
      {&stranger, "GET", "/api/patients", true, 403, not_paired},
      {&stranger, "GET", "/desktop/profile", true, 403, not_paired},
      {&reception, "GET", "/patients", true, 200, nullptr},
      {&reception, "GET", "/api/patients", true, 200, nullptr},
      {&reception, "GET", "/patients", false, 401, nullptr},
      {&reception, "POST", "/desktop/restore", true, 403, main_only},
      {&reception, "GET", "/desktop/network", true, 403, main_only},
      {&reception, "GET", "/api/desktop/network", true, 403, main_only},
      {&reception, "POST", "/desktop/setup", true, 403, main_only},
      {&reception, "POST", "/desktop/account/login", true, 403, main_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from->local_ip + " " + c.method + " " + c.path);
    auto r = c.from->call(c.method, c.path,
                          c.method == std::string("POST") ? json::value(json::object{}) : nullptr,
                          c.signed_in ? owner : HeaderList{});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.is_null()) {
      EXPECT_EQ(r.json(), c.body);
    }
  }
  // What each PC learns about itself.
  auto mine = reception.call("GET", "/desktop/state").json().at("lan");
  EXPECT_EQ(
      mine,
      (json::object{
          {"remote", true}, {"paired", true}, {"device", "Reception"}, {"pending_code", ""}}));
  auto theirs = stranger.call("GET", "/desktop/state").json();
  EXPECT_EQ(theirs.at("lan").at("paired"), false);
  EXPECT_EQ(theirs.at("account"), json::object{});
  EXPECT_EQ(server->get("/desktop/state").json().at("lan").at("remote"), false);

  // Switched off: refused at once although the listener is still there...
  lan::set_enabled(false);
  EXPECT_EQ(reception.call("GET", "/console/").json(), refusal("network_off", lan::SWITCHED_OFF));
  // ...and back on without a restart.
  lan::set_enabled(true);
  EXPECT_EQ(reception.call("GET", "/console/").status, 200);
  // The owner's switch closes the listener itself.
  ASSERT_EQ(switch_to(false).status, 200);
  EXPECT_EQ(lan::status().at("listening"), false);
  EXPECT_EQ(lan::status().at("enabled"), false);
}

TEST_F(Network, TheLoopbackListenerAnswersOnlyThisPc) {
  // A request that reached the loopback listener from elsewhere (a port
  // proxy), through the whole pipeline.
  for (const auto& [peer, refused] :
       std::vector<std::pair<std::string, bool>>{{"192.168.1.20", true},
                                                 {"::ffff:10.0.0.5", true},
                                                 {"127.0.0.1", false},
                                                 {"::1", false},
                                                 {"", false}}) {
    SCOPED_TRACE(peer);
    http::Request req;
    req.method = "GET";
    req.target = req.path = "/health";
    req.peer_ip = peer;
    auto r = server->app().handle(req);
    EXPECT_EQ(r.status, refused ? 403 : 200) << r.body;
    if (refused) {
      EXPECT_EQ(json::parse(r.body), refusal("network_off", lan::USE_NETWORK_ADDRESS));
    }
  }
  // The network screen and the pairing routes each keep to their own side.
  EXPECT_EQ(server->post("/lan/pair", json::object{}).json(),
            (json::object{{"detail", "Open this from the other PC"}}));
  EXPECT_EQ(server->get("/lan/pair/status").status, 409);
  EXPECT_EQ(server->get("/desktop/network").status, 401);
}

TEST_F(Network, PairingEndToEndWithTwoPcs) {
  ASSERT_EQ(switch_to(true).status, 200);
  auto reception = pc("127.0.0.2");
  auto surgery = pc("127.0.0.3");
  EXPECT_EQ(reception.call("GET", "/lan/pair/status").json(),
            (json::object{{"state", "none"}, {"code", ""}, {"name", ""}}));

  auto asked = reception.call("POST", "/lan/pair", json::object{{"name", "  Reception desk  "}});
  ASSERT_EQ(asked.status, 200) << asked.body;
  const auto set_cookie = *asked.header("set-cookie");
  for (const char* flag : {"HttpOnly", "Secure", "SameSite=Strict", "Max-Age=157680000", "Path=/"})
    EXPECT_NE(set_cookie.find(flag), std::string::npos) << set_cookie;
  const auto code = std::string(asked.json().at("code").as_string());
  EXPECT_TRUE(std::regex_match(code, std::regex("[ACDEFGHJKMNPQRTUVWXY34679]{6}"))) << code;
  EXPECT_EQ(asked.json().at("name"), "Reception desk");
  // Asking again from the same browser gives the same request.
  EXPECT_EQ(reception.call("POST", "/lan/pair", json::object{{"name", "again"}}).json(),
            asked.json());
  EXPECT_EQ(reception.call("GET", "/lan/pair/status").json(), asked.json());
  auto other = surgery.call("POST", "/lan/pair", json::object{});
  ASSERT_EQ(other.status, 200);
  EXPECT_EQ(other.json().at("name"), "Clinic PC");
  EXPECT_EQ(reception.call("GET", "/desktop/state").json().at("lan").at("pending_code"),
            json::value(code));

  // The owner's list: both waiting, never a code or a token.
  auto list = server->get("/desktop/network", owner);
  ASSERT_EQ(list.status, 200);
  const auto devices = list.json().at("devices").as_array();
  ASSERT_EQ(devices.size(), 2u);
  for (const auto& d : devices) {
    EXPECT_EQ(d.as_object().size(), 7u) << d;
    EXPECT_FALSE(d.as_object().contains("code"));
    EXPECT_FALSE(d.as_object().contains("token_hash"));
    EXPECT_EQ(d.at("status"), "pending");
  }
  EXPECT_EQ(devices[0].at("ip"), "127.0.0.2");
  const auto reception_id = std::string(devices[0].at("id").as_string());
  const auto surgery_id = std::string(devices[1].at("id").as_string());
  EXPECT_TRUE(std::regex_match(reception_id, std::regex("DEV-[0-9A-F]{8}")));
  // Only the token's hash is kept.
  const auto file = state::pretty(state::load());
  EXPECT_EQ(file.find(reception.cookie), std::string::npos);

  // A wrong code, then the right one typed in lower case with a hyphen.
  auto wrong = server->post("/desktop/network/devices/" + reception_id + "/approve",
                            json::object{{"code", "AAAAAA"}}, owner);
  EXPECT_EQ(wrong.status, 422);
  EXPECT_EQ(wrong.json(), (json::object{{"detail", pairing::WRONG_CODE}}));
  std::string typed = code.substr(0, 3) + "-" + code.substr(3);
  for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto ok = server->post("/desktop/network/devices/" + reception_id + "/approve",
                         json::object{{"code", " " + typed + " "}}, owner);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(reception.call("GET", "/lan/pair/status").json(),
            (json::object{{"state", "approved"}, {"code", ""}, {"name", "Reception desk"}}));
  EXPECT_EQ(reception.call("GET", "/patients", nullptr, owner).status, 200);
  EXPECT_EQ(surgery.call("GET", "/patients", nullptr, owner).status, 403);

  // The surgery's request approved twice at the same moment: one wins.
  const auto surgery_code = std::string(other.json().at("code").as_string());
  std::barrier start(2);
  int statuses[2] = {0, 0};
  std::vector<std::thread> owners;
  for (int i = 0; i < 2; ++i)
    owners.emplace_back([&, i] {
      start.arrive_and_wait();
      statuses[i] = server
                        ->post("/desktop/network/devices/" + surgery_id + "/approve",
                               json::object{{"code", surgery_code}}, owner)
                        .status;
    });
  for (auto& t : owners) t.join();
  std::sort(std::begin(statuses), std::end(statuses));
  EXPECT_EQ(statuses[0], 200);
  EXPECT_EQ(statuses[1], 404);
  EXPECT_EQ(surgery.call("GET", "/patients", nullptr, owner).status, 200);

  // Removed while in use: its next request is refused.
  auto removed =
      server->post("/desktop/network/devices/" + reception_id + "/remove", json::object{}, owner);
  ASSERT_EQ(removed.status, 200);
  EXPECT_EQ(removed.json().at("devices").as_array().size(), 1u);
  EXPECT_EQ(reception.call("GET", "/patients", nullptr, owner).json(),
            refusal("device_not_paired", lan::NOT_PAIRED));
  EXPECT_EQ(reception.call("GET", "/lan/pair/status").json().at("state"), "none");
  auto again =
      server->post("/desktop/network/devices/" + reception_id + "/remove", json::object{}, owner);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json(), (json::object{{"detail", "No such PC"}}));
}

TEST_F(Network, PendingRequestsAreLimitedAndExpire) {
  ASSERT_EQ(switch_to(true).status, 200);
  std::vector<OtherPc> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(pc("127.0.0." + std::to_string(10 + i)));
    ASSERT_EQ(waiting.back().call("POST", "/lan/pair", json::object{}).status, 200);
  }
  auto sixth = pc("127.0.0.20");
  auto r = sixth.call("POST", "/lan/pair", json::object{});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.json(), (json::object{{"detail", pairing::TOO_MANY_WAITING}}));
  EXPECT_TRUE(sixth.cookie.empty());

  // Sixteen minutes later every request is gone, and the PCs may ask again.
  const auto later = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                     std::chrono::minutes(16);
  const auto first_id = std::string(lan::status().at("devices").as_array()[0].at("id").as_string());
  core::set_test_now(later);
  auto gone = server->post("/desktop/network/devices/" + first_id + "/approve",
                           json::object{{"code", "ACDEFG"}}, owner);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json(), (json::object{{"detail", pairing::GONE}}));
  EXPECT_EQ(waiting[0].call("GET", "/lan/pair/status").json().at("state"), "none");
  EXPECT_EQ(sixth.call("POST", "/lan/pair", json::object{}).status, 200);
}

TEST_F(Network, FifteenPcsAtMostAndSightingsAreWrittenSparingly) {
  const auto t0 = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  core::set_test_now(t0);
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    const auto made = pairing::request_pairing("PC " + std::to_string(i), "192.168.1.50");
    try {
      pairing::approve(made.device.id, made.device.code);
      ids.push_back(made.device.id);
    } catch (const core::Refusal& e) {
      EXPECT_EQ(i, 15);
      EXPECT_EQ(e.status, 422);
      EXPECT_EQ(std::string(e.what()), "Up to 15 PCs can be connected. Remove one first.");
      pairing::remove(ids.front());
      pairing::approve(made.device.id, made.device.code);
    }
  }
  EXPECT_EQ(pairing::devices().size(), 15u);

  auto seen = [&](const std::string& id) {
    for (const auto& d : pairing::devices())
      if (d.id == id) return d;
    ADD_FAILURE() << id;
    return pairing::Device{};
  };
  const auto id = ids.back();
  pairing::touch(seen(id), "192.168.1.50");
  EXPECT_EQ(seen(id).last_seen, t0.time_since_epoch().count() * 1000);
  // A minute later from the same address: not written.
  core::set_test_now(t0 + std::chrono::minutes(1));
  pairing::touch(seen(id), "192.168.1.50");
  EXPECT_EQ(seen(id).last_seen, t0.time_since_epoch().count() * 1000);
  // From a new address: written at once.
  pairing::touch(seen(id), "192.168.1.51");
  EXPECT_EQ(seen(id).ip, "192.168.1.51");
  EXPECT_EQ(seen(id).last_seen, (t0 + std::chrono::minutes(1)).time_since_epoch().count() * 1000);
  // Six minutes on from the same address: written again.
  core::set_test_now(t0 + std::chrono::minutes(7));
  pairing::touch(seen(id), "192.168.1.51");
  EXPECT_EQ(seen(id).last_seen, (t0 + std::chrono::minutes(7)).time_since_epoch().count() * 1000);
}

TEST_F(Network, APortTakenIsReportedAndTheMainPcCarriesOn) {
  // Another program holds the port.
  http::Server squatter([](http::Request&) { return http::Response::empty(204); });
  const auto taken = squatter.listen("0.0.0.0", 0);
  ::setenv("VC_LAN_PORT", std::to_string(taken).c_str(), 1);
  auto r = switch_to(true);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json().at("listening"), false);
  const auto error = std::string(r.json().at("error").as_string());
  EXPECT_EQ(error.rfind("Could not open port " + std::to_string(taken) + " (", 0), 0u) << error;
  EXPECT_EQ(r.json().at("enabled"), true);
  EXPECT_EQ(server->get("/patients", owner).status, 200);
}

// A peer that is not on a private network: a network namespace of the test's
// own, joined to this one by a veth pair on documentation addresses.
TEST_F(Network, APeerOutsideThePrivateNetworksIsRefusedEvenWhenPaired) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const auto ns = "vc-test-" + std::to_string(::getpid());
  const auto veth = "vcv" + std::to_string(::getpid() % 100000);
  const auto sh = [](const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
  };
  if (sh("ip netns add " + ns) != 0) GTEST_SKIP() << "network namespaces are unavailable";
  struct Cleanup {
    std::string ns;
    ~Cleanup() { std::system(("ip netns del " + ns + " >/dev/null 2>&1").c_str()); }
  } cleanup{ns};
  if (sh("ip link add " + veth + "a type veth peer name " + veth + "b") != 0)
    GTEST_SKIP() << "veth pairs are unavailable";
  ASSERT_EQ(sh("ip link set " + veth + "b netns " + ns), 0);
  ASSERT_EQ(sh("ip addr add 198.51.100.1/30 dev " + veth + "a && ip link set " + veth + "a up"), 0);
  ASSERT_EQ(sh("ip netns exec " + ns + " ip addr add 198.51.100.2/30 dev " + veth +
               "b && ip netns exec " + ns + " ip link set " + veth + "b up && ip netns exec " + ns +
               " ip link set lo up"),
            0);

  ASSERT_EQ(switch_to(true).status, 200);
  auto reception = pc("127.0.0.2");
  pair(reception, "Reception");
  const auto out = server->dir() / "curl-out";
  const auto port = std::to_string(lan::status().at("port").as_int64());
  const auto rc = sh("ip netns exec " + ns + " curl -sk --max-time 10 -o " + out.string() +
                     " -H 'Cookie: vc_device=" + reception.cookie +
                     "' https://198.51.100.1:" + port + "/console/");
  ASSERT_EQ(rc, 0);
  std::ifstream in(out);
  const std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(json::parse(body), refusal("not_local", lan::NOT_LOCAL));
}

}  // namespace
}  // namespace vc::desktop
