/*
 * Registers the routes for sharing the app over the local network: the main PC's screen to read
 * and switch sharing and to approve or remove other PCs, and the pairing routes another PC calls.
 * Access is split by listener: main-PC routes refuse any request from the LAN listener and need
 * the owner, while the pairing routes answer only on it. A PC is recognised by a pairing token in
 * its cookie, set when it first asks to pair, and the main PC approves it by matching its code.
 */
#include "app/core/log.h"
#include "app/desktop/lan.h"
#include "app/desktop/pairing.h"
#include "app/desktop/routes.h"

namespace vc::desktop {

namespace json = boost::json;
using http::Field;
using http::FieldType;

namespace {

constexpr const char* FROM_THE_OTHER_PC = "Open this from the other PC";

// The network screen belongs to the main PC: never reached over the network,
// whoever signs in there.
void owner_on_main_pc(http::Context& ctx) {
  // The listener test comes first, so a remote request gets 403 without any sign-in check.
  if (ctx.req.from_lan_listener) throw http::HttpError(403, lan::MAIN_PC_ONLY);
  owner(ctx);
}

void from_the_network(http::Context& ctx) {
  // A request on the main PC's own listener gets 409, telling the user to open this from the other
  // PC.
  if (!ctx.req.from_lan_listener) throw http::HttpError(409, FROM_THE_OTHER_PC);
}

// JSON truthiness: null, zero, and empty strings, arrays and objects are false. For example 0
// switches sharing off, while the string "false" is non-empty and switches it on.
bool truthy(const json::value& v) {
  if (v.is_bool()) return v.as_bool();
  if (v.is_int64()) return v.as_int64() != 0;
  if (v.is_uint64()) return v.as_uint64() != 0;
  if (v.is_double()) return v.as_double() != 0;
  if (v.is_string()) return !v.as_string().empty();
  if (v.is_array()) return !v.as_array().empty();
  if (v.is_object()) return !v.as_object().empty();
  return false;
}

const http::Schema& network_body() {
  // Any JSON type is accepted and read through truthy; a missing field means off.
  static const http::Schema s{"NetworkIn", {Field::any("enabled").def(false)}};
  return s;
}

json::value put_network(http::Context& ctx) {
  const bool on = truthy(ctx.body.at("enabled"));
  // The setting is saved before the listener starts or stops, and the certificate is ensured
  // before starting.
  lan::set_enabled(on);
  if (on) {
    lan::ensure_cert();
    lan::start();
  } else {
    lan::stop();
  }
  log::get("vellumcrest.lan")->info("network access switched {}", on ? "on" : "off");
  return lan::status();
}

const http::Schema& approve_body() {
  static const http::Schema s{"ApproveDeviceIn", {Field::string("code").def("")}};
  return s;
}

const http::Schema& pair_body() {
  static const http::Schema s{"PairIn", {Field::string("name").def("")}};
  return s;
}

json::object pairing_answer(const pairing::Device& d) {
  // The code is shown only while the device is unapproved; once approved the answer carries an
  // empty code.
  return json::object{{"state", d.status}, {"code", d.approved() ? "" : d.code}, {"name", d.name}};
}

std::optional<pairing::Device> this_pc(http::Context& ctx) {
  return pairing::device_for(pairing::cookie_token(ctx.req.header("cookie")));
}

json::value pair(http::Context& ctx) {
  // A PC whose cookie names a known device gets that device back, so asking twice makes no second
  // request.
  if (auto known = this_pc(ctx)) return pairing_answer(*known);
  const auto made = pairing::request_pairing(ctx.body.str("name"), ctx.req.peer_ip);
  // The new token reaches the PC only through this cookie; the peer address is recorded with the
  // name.
  ctx.extra_headers.emplace_back("Set-Cookie", pairing::set_cookie(made.token));
  return pairing_answer(made.device);
}

json::value pair_status(http::Context& ctx) {
  if (auto known = this_pc(ctx)) return pairing_answer(*known);
  // A missing cookie or an unknown token reads as state none.
  return json::object{{"state", "none"}, {"code", ""}, {"name", ""}};
}

}  // namespace

void add_network_routes(http::Router& router) {
  const auto add = [&](http::Route r, void (*rule)(http::Context&)) {
    r.access = http::Access::Public;
    r.check = rule;
    if (r.tag.empty()) r.tag = "desktop";
    router.add(std::move(r));
  };
  add({.method = "GET",
       .path = "/desktop/network",
       .summary = "Network sharing: switch, addresses, fingerprint, paired PCs",
       .handler = [](http::Context&) -> json::value { return lan::status(); }},
      owner_on_main_pc);
  add({.method = "PUT",
       .path = "/desktop/network",
       .body = &network_body(),
       .summary = "Switch network sharing on or off",
       .handler = put_network},
      owner_on_main_pc);
  // Both device routes answer with the whole network status, so the screen can refresh from one
  // reply.
  add({.method = "POST",
       .path = "/desktop/network/devices/{dev_id}/approve",
       .body = &approve_body(),
       .summary = "Approve a waiting PC whose code matches",
       .handler = [](http::Context& ctx) -> json::value {
         pairing::approve(ctx.param("dev_id"), ctx.body.str("code"));
         return lan::status();
       }},
      owner_on_main_pc);
  add({.method = "POST",
       .path = "/desktop/network/devices/{dev_id}/remove",
       .summary = "Remove a paired or waiting PC",
       .handler = [](http::Context& ctx) -> json::value {
         pairing::remove(ctx.param("dev_id"));
         return lan::status();
       }},
      owner_on_main_pc);
  add({.method = "POST",
       .path = "/lan/pair",
       .body = &pair_body(),
       .summary = "Ask to connect this PC (from the other PC)",
       .tag = "lan",
       .handler = pair},
      from_the_network);
  add({.method = "GET",
       .path = "/lan/pair/status",
       .summary = "Whether this PC's request was approved",
       .tag = "lan",
       .handler = pair_status},
      from_the_network);
}

}  // namespace vc::desktop
