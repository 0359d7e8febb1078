// The hot pure functions, without the store or the network: rendering a
// message and its WhatsApp link, money arithmetic, encoding a page of 200
// patients as JSON, and the router's match over every route the server has.
//
//   bench_micro [--benchmark_filter=...] [--benchmark_min_time=...]
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/core/clock.h"
#include "app/core/settings.h"
#include "app/messaging/render.h"
#include "app/messaging/templates.h"
#include "app/messaging/wa_link.h"
#include "app/money/money.h"
#include "app/patients/register.h"

namespace {

using namespace vc;
namespace json = boost::json;

patients::Patient patient(int i, const char* lang) {
  patients::Patient p;
  p.id = "PAT-" + std::to_string(100000 + i);
  p.clinic_id = "CLN-BENCH";
  p.name = i % 7 == 0 ? "सुनीता शर्मा" : "Priya Kulkarni " + std::to_string(i);
  p.phone = "98220" + std::to_string(10000 + i);
  p.dob = "1988-04-12";
  p.gender = "f";
  p.address = "B-304, Sai Krupa Society, Baner Road";
  p.area = "Baner";
  p.pincode = "411045";
  p.medical_flags = json::object{{"diabetes", true}};
  p.notes = "Anxious patient; prefers morning visits.";
  p.lang_pref = lang;
  p.first_seen_at = "2019-06-01T05:30:00";
  p.last_seen_at = "2026-11-20T09:15:00";
  p.created_at = p.first_seen_at;
  return p;
}

messaging::MessageTemplate reminder() {
  const auto* d = messaging::default_template("appointment_reminder_24h");
  messaging::MessageTemplate t;
  t.slug = std::string(d->slug);
  t.body_en = std::string(d->body_en);
  t.body_hi = std::string(d->body_hi);
  return t;
}

void render_and_link(benchmark::State& state, const char* lang) {
  const auto tpl = reminder();
  const auto p = patient(1, lang);
  const json::object vars{{"date", "Tue, 16 Dec"},
                          {"time", "11:30 AM"},
                          {"reschedule_link", "https://clinic.example/r/abcdefABCDEF0123456789"}};
  for (auto _ : state) {
    const auto r = messaging::render(tpl, p, vars);
    auto link = messaging::wa_link(p.phone, r.text);
    benchmark::DoNotOptimize(link);
  }
}
BENCHMARK_CAPTURE(render_and_link, english, "en");
BENCHMARK_CAPTURE(render_and_link, hindi, "hi");

// A three-line bill: totals, a settlement over two payments and a
// concession, and the amounts as the bill shows them.
void money_arithmetic(benchmark::State& state) {
  const json::value typed = 1500;
  for (auto _ : state) {
    const std::vector<std::int64_t> lines = {money::line_total(typed, 2),
                                             money::line_total(std::int64_t{600}, 1),
                                             money::line_total(std::int64_t{8500}, 1)};
    const auto sums = money::totals(lines, 500);
    const auto s = money::settle(sums.total, {5000, 3000}, std::vector<std::int64_t>{1000});
    auto shown = money::inr(sums.total) + money::inr(s.balance) + money::inr(s.amount_paid);
    benchmark::DoNotOptimize(shown);
  }
}
BENCHMARK(money_arithmetic);

// A search page at the largest limit, as the route answers it.
void patient_page_json(benchmark::State& state) {
  std::vector<patients::Patient> page;
  for (int i = 0; i < 200; ++i) page.push_back(patient(i, i % 4 ? "en" : "hi"));
  const auto today = core::today_ist();
  std::size_t bytes = 0;
  for (auto _ : state) {
    json::array items;
    items.reserve(page.size());
    for (const auto& p : page) items.push_back(patients::patient_object(p, true, today));
    const auto text = json::serialize(json::object{{"total", 4321}, {"items", std::move(items)}});
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(patient_page_json);

// Every route of the server, at the root and under /api, with its
// placeholders filled in as a request would.
void router_match_all(benchmark::State& state, const http::Router* router) {
  std::vector<std::pair<std::string, std::string>> requests;
  for (const auto& r : router->routes()) {
    std::string path;
    for (std::size_t i = 0; i < r->path.size(); ++i) {
      if (r->path[i] != '{') {
        path += r->path[i];
        continue;
      }
      path += "XYZ-7K3M9Q";
      i = r->path.find('}', i);
    }
    requests.emplace_back(r->method, path);
    if (!r->root_only) requests.emplace_back(r->method, "/api" + path);
  }
  for (auto _ : state)
    for (const auto& [method, path] : requests) {
      auto m = router->match(method, path);
      if (!m.route) state.SkipWithError(("no route for " + method + " " + path).c_str());
      benchmark::DoNotOptimize(m);
    }
  state.counters["routes"] = static_cast<double>(requests.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * requests.size()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The application is assembled only for its routes; the store is opened
  // lazily, so no database is touched.
  const auto dir = std::filesystem::temp_directory_path() / "vc-bench-micro";
  core::Settings s;
  s.database_url = "sqlite:///" + (dir / "unused.db").string();
  s.data_dir = dir.string();
  core::install_settings(s);
  {
    App app;
    benchmark::RegisterBenchmark("router_match_all", router_match_all, &app.router());
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
