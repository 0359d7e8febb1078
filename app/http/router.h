// Method plus path template, matched by segments through a tree. The same
// table feeds dispatch and /openapi.json.
#pragma once

#include <boost/json.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/http/context.h"
#include "app/http/schema.h"

namespace vc::http {

struct Walk;

enum class Access { Public, Staff, Clinical, Owner };

using Handler = std::function<boost::json::value(Context&)>;

// A role rule of the route's own, beyond its Access: callers whose role is
// not listed are refused 403 with `refusal` ("Not permitted to prescribe").
struct Roles {
  std::vector<std::string> allowed;
  std::string refusal = "Forbidden";
};

struct Route {
  std::string method{};  // "GET", "POST", ...
  std::string path{};    // template, e.g. "/patients/{patient_id}"
  Access access = Access::Staff;
  std::optional<Roles> roles{};
  // The request's unit of work writes (BEGIN IMMEDIATE on the writer);
  // otherwise it reads on a read-only connection. Declared, never guessed
  // from the method: a GET may record something, a POST may only read.
  bool writes = false;
  const Schema* query = nullptr;
  const Schema* body = nullptr;
  int status = 200;
  std::string summary{};
  std::string tag{};
  Handler handler{};
  // Answered on the I/O thread: for a route with no placeholders that neither
  // reads the store nor waits (the liveness check).
  bool on_io_thread = false;
  bool root_only = false;  // not mounted again under /api
  bool in_docs = true;
  // A route's own access rule, run after the Access check and before the
  // input is validated (the desktop routes' rules and refusal texts).
  std::function<void(Context&)> check{};
};

// The staff routes of one tag, as most route files declare theirs:
// `const RouteGroup route{"stock"};` then `route("GET", "/stock", false, ...)`.
// Other fields (roles, check, ...) are set on the result.
struct RouteGroup {
  std::string tag;
  Route operator()(std::string method, std::string path, bool writes, std::string summary,
                   Handler handler, const Schema* body = nullptr, const Schema* query = nullptr,
                   int status = 200) const;
};

// Thrown by Router::add for a route that repeats or shadows another.
struct RouteConflict : std::logic_error {
  using std::logic_error::logic_error;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Mounts at the root and, unless root_only, again under "/api". Refuses a
  // method and path already taken, including one that differs only in the
  // names of its placeholders.
  void add(Route route);

  struct Match {
    const Route* route = nullptr;
    PathParams params;
    // The methods the path answers to (for 405 and its Allow header); empty
    // when no route has this path.
    std::vector<std::string> allowed;
  };
  Match match(std::string_view method, std::string_view path) const;

  // Each route once, as declared (without the /api copies), in order.
  const std::vector<std::shared_ptr<Route>>& routes() const { return declared_; }

 private:
  struct Node;
  std::vector<std::shared_ptr<Route>> declared_;
  std::unique_ptr<Node> root_;
  void mount(const std::shared_ptr<Route>& route, const std::vector<std::string>& segments);
  static bool find(const Node& node, Walk& walk, std::size_t at);
};

}  // namespace vc::http
