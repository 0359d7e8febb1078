#include "app/http/router.h"

namespace vc::http {

namespace {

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

bool is_placeholder(const std::string& seg) {
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

}  // namespace

void Router::add(Route route) {
  auto shared = std::make_shared<Route>(std::move(route));
  declared_.push_back(shared);
  mounted_.push_back({shared, split_segments(shared->path)});
  if (!shared->root_only) {
    auto segs = split_segments(shared->path);
    segs.insert(segs.begin(), "api");
    mounted_.push_back({shared, std::move(segs)});
  }
}

Router::Match Router::match(const std::string& method, const std::string& path) const {
  Match result;
  // A trailing slash names a different path, as the routes declare none.
  if (path.size() > 1 && path.back() == '/') return result;
  const auto segs = split_segments(path);
  // The route with the most literal segments wins, so "/patients/search"
  // beats "/patients/{patient_id}" whatever the order of declaration.
  int best_score = -1;
  for (const auto& m : mounted_) {
    if (m.segments.size() != segs.size()) continue;
    std::map<std::string, std::string> params;
    bool ok = true;
    int score = 0;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      if (is_placeholder(m.segments[i])) {
        params[m.segments[i].substr(1, m.segments[i].size() - 2)] = segs[i];
      } else {
        ok = m.segments[i] == segs[i];
        ++score;
      }
    }
    if (!ok) continue;
    result.path_known = true;
    const bool method_ok =
        m.route->method == method || (method == "HEAD" && m.route->method == "GET");
    if (method_ok && score > best_score) {
      best_score = score;
      result.route = m.route.get();
      result.params = std::move(params);
    }
  }
  return result;
}

}  // namespace vc::http
