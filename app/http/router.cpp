/*
 * Builds a tree of path segments from declared routes and walks it to pick the handler for a
 * method and path. add wraps each route in one shared Route and mounts it at the root and, unless
 * root_only, again under "api". mount creates nodes and refuses a clash in method or placeholder
 * name. match splits the request path into views held in a Walk, and find searches depth first,
 * literal children before the placeholder. On the way, find collects path parameters, undoing them
 * on backtrack, and records every method met at a full-length match.
 */
#include "app/http/router.h"

#include <algorithm>
#include <array>

namespace vc::http {

struct Walk;

// One node per path segment: literal children by text, at most one
// placeholder child, and the routes ending here by method. A literal segment
// beats a placeholder, so "/patients/search" wins over "/patients/{id}"
// whatever the order of declaration.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> placeholder;
  std::string placeholder_name;
  std::vector<std::pair<std::string, std::shared_ptr<Route>>> methods;
};

namespace {

// Splits on '/' and drops empty pieces. "/patients/{id}" gives ["patients", "{id}"], "//a" and
// "/a" both give ["a"], and "" or "/" give none, which mounts the route on the root node itself.
std::vector<std::string> split_segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Needs at least one character between the braces, so "{}" stays a literal segment.
bool is_placeholder(std::string_view seg) {
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
// Defaulted here rather than in the header because Node is complete only in this file, and
// unique_ptr<Node> needs the full type to destroy or move-assign it.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::add(Route route) {
  // One shared Route backs both mounts and the declared list, so the root and /api entries
  // dispatch to the same object.
  auto shared = std::make_shared<Route>(std::move(route));
  auto segments = split_segments(shared->path);
  mount(shared, segments);
  if (!shared->root_only) {
    // "/patients/{patient_id}" is mounted a second time as api/patients/{patient_id}.
    segments.insert(segments.begin(), "api");
    mount(shared, segments);
  }
  declared_.push_back(shared);
}

void Router::mount(const std::shared_ptr<Route>& route, const std::vector<std::string>& segments) {
  Node* node = root_.get();
  for (const auto& seg : segments) {
    if (is_placeholder(seg)) {
      const auto name = seg.substr(1, seg.size() - 2);
      if (!node->placeholder) {
        node->placeholder = std::make_unique<Node>();
        // The name lives on the parent node, since the single placeholder child is shared by every
        // route that has a placeholder at this depth.
        node->placeholder_name = name;
      } else if (node->placeholder_name != name) {
        // Two names for one segment would give a handler the wrong parameter.
        throw RouteConflict(route->method + " " + route->path + " names a path parameter {" + name +
                            "} where another route has {" + node->placeholder_name + "}");
      }
      node = node->placeholder.get();
    } else {
      // operator[] inserts an empty pointer on first use, which the next line fills.
      auto& child = node->literals[seg];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  // At the final node only the method can clash, so GET and POST may share one path.
  for (const auto& [method, existing] : node->methods)
    if (method == route->method)
      throw RouteConflict(route->method + " " + route->path + " is already taken by " +
                          existing->method + " " + existing->path);
  node->methods.emplace_back(route->method, route);
}

namespace {
// A request with more segments gets an empty Match, like an unknown path, and Walk can keep its
// segments in a fixed array.
constexpr std::size_t MAX_SEGMENTS = 24;
}  // namespace

// State shared by every level of find. The segments are views into the path given to match, and
// out is the Match being filled.
struct Walk {
  std::string_view method;
  std::array<std::string_view, MAX_SEGMENTS> segs{};
  std::size_t count = 0;
  Router::Match* out = nullptr;
};

namespace {

void note_allowed(std::vector<std::string>& allowed, const std::string& m) {
  if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
}

}  // namespace

// Literal children first, then the placeholder: the first route found for the
// method wins; every method seen at a matching path goes into `allowed`.
bool Router::find(const Node& node, Walk& walk, std::size_t at) {
  auto& out = *walk.out;
  if (at == walk.count) {
    for (const auto& [m, route] : node.methods) {
      note_allowed(out.allowed, m);
      // The test on out.route keeps the first hit in declaration order. A HEAD request takes a GET
      // route if GET was declared before any HEAD at that path.
      if (!out.route && (m == walk.method || (walk.method == "HEAD" && m == "GET")))
        out.route = route.get();
    }
    // allowed keeps the methods of every terminal node reached, even in a branch that then fails.
    // A path served by both a literal and a placeholder route lists the methods of both.
    return out.route != nullptr;
  }
  const auto seg = walk.segs[at];
  // If the literal branch has no route for the method, the placeholder is still tried. For
  // example, POST /patients/search can reach POST /patients/{id} with id "search".
  if (auto it = node.literals.find(seg); it != node.literals.end())
    if (find(*it->second, walk, at + 1)) return true;
  if (node.placeholder) {
    out.params.emplace_back(node.placeholder_name, std::string(seg));
    if (find(*node.placeholder, walk, at + 1)) return true;
    // Removes the parameter of the failed branch, so params holds only those on the route's own
    // path.
    out.params.pop_back();
  }
  return false;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match result;
  // A trailing slash names a different path, as the routes declare none.
  if (path.size() > 1 && path.back() == '/') return result;
  Walk walk;
  walk.method = method;
  walk.out = &result;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) {
      if (walk.count == MAX_SEGMENTS) return result;
      walk.segs[walk.count++] = path.substr(i, j - i);
    }
    i = j + 1;
  }
  // The returned bool is not needed: result.route and result.allowed already carry the outcome.
  find(*root_, walk, 0);
  return result;
}

// Every route from a group gets Access::Staff and the group's tag. roles, check, on_io_thread and
// the other fields keep Route's defaults until set on the returned value.
Route RouteGroup::operator()(std::string method, std::string path, bool writes, std::string summary,
                             Handler handler, const Schema* body, const Schema* query,
                             int status) const {
  return {.method = std::move(method),
          .path = std::move(path),
          .access = Access::Staff,
          .writes = writes,
          .query = query,
          .body = body,
          .status = status,
          .summary = std::move(summary),
          .tag = tag,
          .handler = std::move(handler)};
}

}  // namespace vc::http
