// Method plus path template, matched by segments. The same table feeds
// dispatch and /openapi.json.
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

enum class Access { Public, Staff, Clinical, Owner };

using Handler = std::function<boost::json::value(Context&)>;

struct Route {
  std::string method{};  // "GET", "POST", ...
  std::string path{};    // template, e.g. "/patients/{patient_id}"
  Access access = Access::Staff;
  const Schema* query = nullptr;
  const Schema* body = nullptr;
  int status = 200;
  std::string summary{};
  std::string tag{};
  Handler handler{};
  bool root_only = false;  // not mounted again under /api
  bool in_docs = true;
};

class Router {
 public:
  // Mounts at the root and, unless root_only, again under "/api".
  void add(Route route);

  struct Match {
    const Route* route = nullptr;
    std::map<std::string, std::string> params;
    bool path_known = false;  // some route has this path (for 405)
  };
  Match match(const std::string& method, const std::string& path) const;

  // Each route once, as declared (without the /api copies), in order.
  const std::vector<std::shared_ptr<Route>>& routes() const { return declared_; }

 private:
  struct Mounted {
    std::shared_ptr<Route> route;
    std::vector<std::string> segments;
  };
  std::vector<std::shared_ptr<Route>> declared_;
  std::vector<Mounted> mounted_;
};

}  // namespace vc::http
