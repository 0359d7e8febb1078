// Register search on a large clinic: 100,000 active patients (plus anonymised
// records and a second clinic) in a temporary SQLite file, searched through the
// same module function the route calls.
//
//   bench_patient_search [--benchmark_min_time=...]
//
// Further passes show what the trigram index and the covering index buy, and
// what the store's 8 MiB page cache buys over SQLite's 2 MB default.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <array>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>

#include "app/core/store.h"
#include "app/core/table.h"
#include "app/patients/name_pairs.h"
#include "app/patients/register.h"
#include "app/patients/tables.h"

namespace {

using namespace vc;

// The benchmark clinic's active patients. Anonymised records (inserted with active false) and a
// second clinic's records share the table, so each search must filter them out.
constexpr int PATIENTS = 100'000;
constexpr int ANONYMISED = 2'000;
constexpr int OTHER_CLINIC = 20'000;
// The scope a signed-in member of that clinic would have.
db::Scope scope_for(const std::string& clinic_id) {
  auth::User member;
  member.clinic_id = clinic_id;
  return auth::scope(member);
}
// Built during static initialisation and used both to insert the clinic's rows and to scope every
// search.
const db::Scope CLINIC = scope_for("CLN-BENCH");

// 20 first names and 16 surnames give 320 pairs, so a pair like "kavita deshmukh" covers about
// 100,000 / 320 ≈ 312 active patients, and a first name about 5,000.
constexpr std::array FIRST = {"Aarav",  "Aditi", "Anil",   "Asha",   "Deepa",  "Farhan", "Gita",
                              "Harish", "Isha",  "Kavita", "Manoj",  "Meera",  "Neha",   "Pooja",
                              "Priya",  "Rahul", "Ravi",   "Sanjay", "Sunita", "Vikram"};
constexpr std::array LAST = {"Rao",   "Sharma", "Iyer",   "Patil", "Khan",     "Kulkarni",
                             "Nair",  "Reddy",  "Joshi",  "Gupta", "Deshmukh", "Menon",
                             "Singh", "Pawar",  "Shetty", "Das"};

// The process id in the name keeps runs started side by side from sharing a file.
std::filesystem::path db_path() {
  return std::filesystem::temp_directory_path() /
         ("vc-bench-patients-" + std::to_string(::getpid()) + ".db");
}

void generate(db::Store& store) {
  // A fixed seed makes every run build the same rows, so the total and shown counters are
  // comparable between runs.
  std::mt19937 rng(20260810);
  std::uniform_int_distribution<int> first(0, FIRST.size() - 1), last(0, LAST.size() - 1);
  std::uniform_int_distribution<int> lead(6, 9), digit(0, 9), suffix(1, 999);
  const auto phone = [&] {
    // A lead digit of 6 to 9 followed by nine digits makes a ten-digit number.
    std::string p(1, static_cast<char>('0' + lead(rng)));
    for (int i = 0; i < 9; ++i) p += static_cast<char>('0' + digit(rng));
    return p;
  };
  // All 122,000 inserts share one write unit and are committed once at the end.
  db::Unit u(store, db::Mode::Write);
  db::create_missing(u, {&patients::patients_table(), &patients::name_pairs_table()});
  patients::ensure_search_index(u);
  int n = 0;
  const auto add = [&](const db::Scope& clinic, bool active) {
    patients::Patient p;
    // The counter runs across all three groups, so ids stay unique between clinics.
    p.id = "PAT-" + std::to_string(++n);
    p.name =
        std::string(FIRST[first(rng)]) + " " + LAST[last(rng)] + " " + std::to_string(suffix(rng));
    p.phone = phone();
    p.active = active;
    p.area = "Pune";
    p.address = "Flat 12, Sunshine Apartments, Baner Road";
    p.notes = "Sensitive to cold on the lower left molars; prefers evening visits.";
    patients::insert_patient(u, clinic, p);
  };
  const auto elsewhere = scope_for("CLN-ELSEWHERE");
  for (int i = 0; i < PATIENTS; ++i) add(CLINIC, true);
  for (int i = 0; i < ANONYMISED; ++i) add(CLINIC, false);
  for (int i = 0; i < OTHER_CLINIC; ++i) add(elsewhere, true);
  u.commit();
}

// The statements search_patients runs for a search by name and digits.
void explain(db::Store& store) {
  const std::string where =
      "clinic_id = ? AND active = 1 AND (name LIKE ? ESCAPE '\\' OR phone LIKE ? ESCAPE '\\')";
  const db::Params params{CLINIC.clinic_id(), "%a%", "%1%"};
  db::Params head = params;
  // The page query takes one more parameter than the count, its LIMIT.
  head.push_back(db::val(1001));
  db::Unit u(store, db::Mode::Read);
  const std::pair<std::string, db::Params> queries[] = {
      {"SELECT id FROM patients WHERE " + where + " ORDER BY name, id LIMIT ?", head},
      {"SELECT count(*) AS n FROM patients WHERE " + where, params}};
  for (const auto& [sql, p] : queries) {
    std::cout << "plan:";
    // Prints each row's detail column of the plan on one line per query.
    for (const auto& r : u.query("EXPLAIN QUERY PLAN " + sql, p))
      std::cout << " [" << r.str("detail") << "]";
    std::cout << "\n";
  }
}

// What a pass measures: the store as shipped, without one of its indexes, or
// with SQLite's default page cache instead of the store's.
struct Setup {
  bool trigram_index = true;
  bool covering_index = true;
  int cache_kib = 8192;
};

// Passed to Store::open as the reader count and used by prepare to hold that many read units at
// once.
constexpr int READERS = 2;
// Starts as the default Setup, matching what generate and the store's own cache setting leave in
// place.
Setup current;

// Switches the store to `wanted` outside the timed loop.
void prepare(db::Store& store, const Setup& wanted) {
  // Only what differs from `current` is changed, so a default pass after an altered one restores
  // the dropped index or cache size.
  if (wanted.covering_index != current.covering_index) {
    db::Unit u(store, db::Mode::Write);
    if (wanted.covering_index)
      db::create_missing(u, {&patients::patients_table(), &patients::name_pairs_table()});
    else
      u.exec("DROP INDEX ix_patients_clinic_active_name");
    u.commit();
  }
  if (wanted.trigram_index != current.trigram_index) {
    db::Unit u(store, db::Mode::Write);
    if (wanted.trigram_index) {
      patients::ensure_search_index(u);
    } else {
      // The triggers are dropped before the table they write into.
      for (const char* t : {"insert", "delete", "update"})
        u.exec(std::string("DROP TRIGGER patients_search_") + t);
      u.exec("DROP TABLE patients_search");
    }
    u.commit();
  }
  // A negative cache_size is taken by SQLite as KiB, so 2000 becomes "-2000", about 2 MB.
  if (wanted.cache_kib != current.cache_kib) {
    // Holding every reader at once reaches each pooled connection.
    std::vector<std::unique_ptr<db::Unit>> units;
    // The units stay alive in the vector until the block ends, so each one holds a different
    // pooled connection.
    for (int i = 0; i < READERS; ++i) {
      units.push_back(std::make_unique<db::Unit>(store, db::Mode::Read));
      units.back()->exec("PRAGMA cache_size = -" + std::to_string(wanted.cache_kib));
    }
  }
  current = wanted;
}

// Setup is taken by value; prepare runs each time the function is called and changes nothing when
// the store already matches.
void search(benchmark::State& state, db::Store* store, Setup setup, std::string q) {
  prepare(*store, setup);
  std::int64_t total = 0;
  std::size_t shown = 0;
  for (auto _ : state) {
    // Opening the read unit is inside the timed loop, as it is for a request.
    db::Unit u(*store, db::Mode::Read);
    const auto page = patients::search_patients(u, CLINIC, q, 50, 0);
    total = page.total;
    shown = page.items.size();
    benchmark::DoNotOptimize(page);
  }
  // The counters show the last iteration's results, the same in every iteration.
  state.counters["total"] = static_cast<double>(total);
  state.counters["shown"] = static_cast<double>(shown);
}

void register_searches(db::Store& store, const std::string& prefix, Setup setup) {
  const std::pair<const char*, const char*> queries[] = {
      {"name_fragment", "priya"},                                     // about one patient in twenty
      {"two_letters", "ra"},       {"rare_name", "kavita deshmukh"},  // about 300
      {"digit_fragment", "98765"}, {"no_match", "zzqx"},
      {"first_page", ""},
  };
  for (const auto& [label, q] : queries)
    benchmark::RegisterBenchmark((prefix + label).c_str(), search, &store, setup, std::string(q))
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto path = db_path();
  // Removes a file left over from an earlier run with the same process id.
  std::filesystem::remove(path);
  {
    auto store = db::Store::open("sqlite:///" + path.string(), {.readers = READERS});
    generate(*store);
    explain(*store);
    register_searches(*store, "search/", {});
    register_searches(*store, "without_trigram_index/", {.trigram_index = false});
    register_searches(*store, "without_covering_index/", {.covering_index = false});
    // 2000 KiB stands for SQLite's default cache.
    register_searches(*store, "with_2MB_page_cache/", {.cache_kib = 2000});
    benchmark::RunSpecifiedBenchmarks();
    // The store is closed inside the block, before its files are removed below.
    store->close();
  }
  benchmark::Shutdown();
  // Also removes the write-ahead log and shared-memory files that SQLite keeps beside the
  // database.
  for (const char* extra : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + extra);
  return 0;
}
