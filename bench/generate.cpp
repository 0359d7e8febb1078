// Fills a fresh data folder with a realistic clinic for the load run: staff,
// patients, ten years of diary, money, messages and recalls, written through
// the store, the table declarations and the records the server itself uses.
// The same seed, scale and day give the same database.
//
//   bench_generate --scale clinic --out DIR [--seed N] [--today YYYY-MM-DD]
//
// Besides the database, DIR gets `bench.env` (the settings the server must
// run with: the same file, the same clinic, the same hours and chairs) and
// `bench.json` (what the load client needs: who to sign in as, the busy day,
// the frequent patient, search terms and sample ids).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/app.h"
#include "app/auth/passwords.h"
#include "app/auth/users.h"
#include "app/core/clock.h"
#include "app/core/ids.h"
#include "app/core/record.h"
#include "app/core/settings.h"
#include "app/diary/tables.h"
#include "app/messaging/recall_tables.h"
#include "app/messaging/recalls.h"
#include "app/messaging/render.h"
#include "app/messaging/tables.h"
#include "app/messaging/templates.h"
#include "app/messaging/wa_link.h"
#include "app/money/bills.h"
#include "app/money/money.h"
#include "app/money/rate_list.h"
#include "app/money/tables.h"
#include "app/patients/tables.h"

namespace {

using namespace vc;
namespace fs = std::filesystem;
namespace json = boost::json;

// Targets for each scale. appointments counts the whole plan, including busy_day_visits. The real
// number can end lower, because place_day drops visits a chair cannot fit, and bills and recalls
// are capped by the number of completed visits.
struct Scale {
  std::string name;
  int patients, appointments, bills, messages, recalls;
  int chair_factor;     // chairs are 2, 3 then 4 over the years, times this
  int busy_day_visits;  // today's diary
  int frequent_visits;  // the one patient who comes back again and again
};

// Chosen by name through --scale. group is ten times clinic in every count, and its chair_factor
// of 10 gives 20 to 40 chairs. The frequent patient keeps 700 visits at both larger scales.
const std::vector<Scale> SCALES = {
    {"tiny", 300, 3'000, 1'500, 2'000, 400, 1, 80, 100},
    {"clinic", 30'000, 300'000, 150'000, 200'000, 40'000, 1, 80, 700},
    {"group", 300'000, 3'000'000, 1'500'000, 2'000'000, 400'000, 10, 800, 700},
};

// The plan covers YEARS*365+2 past days plus FUTURE_DAYS ahead. With these values, first_day_ is
// today minus 3652 days, today is day 3652, and days_ is 3680.
constexpr int YEARS = 10;
constexpr int FUTURE_DAYS = 28;
// Opening hours as minutes after midnight: 540 to 1260, a span of 720 minutes per chair per day.
// They match the open and close times written to bench.env and the manifest.
constexpr int OPEN_MIN = 9 * 60, CLOSE_MIN = 21 * 60;
// The single password of every generated account. It is also written to bench.env as the admin
// password and handed to the load client in bench.json.
constexpr const char* PASSWORD = "bench-front-desk-2026";
// Batch::row commits and opens a new write unit after every this many rows.
constexpr std::size_t BATCH = 50'000;  // rows per write unit

// ---- names, places, treatments --------------------------------------------

struct Name {
  const char* en;
  const char* hi;  // nullptr: nobody types this one in Devanagari
};

// The declared size must equal the number of entries written. With fewer entries, the trailing
// elements would be value-initialised and en would be null; the same holds for the other fixed
// arrays below.
constexpr std::array<Name, 45> MALE = {
    {{"Aarav", nullptr},   {"Aditya", nullptr},   {"Ajay", "अजय"},       {"Akash", nullptr},
     {"Amit", "अमित"},     {"Anil", "अनिल"},      {"Arjun", nullptr},    {"Ashok", "अशोक"},
     {"Deepak", "दीपक"},   {"Dinesh", nullptr},   {"Ganesh", "गणेश"},     {"Gaurav", nullptr},
     {"Harish", nullptr},  {"Karan", nullptr},    {"Kiran", nullptr},    {"Mahesh", "महेश"},
     {"Manoj", "मनोज"},    {"Mohan", "मोहन"},     {"Nikhil", nullptr},   {"Pankaj", nullptr},
     {"Prakash", "प्रकाश"}, {"Rahul", "राहुल"},     {"Rajesh", "राजेश"},    {"Rakesh", nullptr},
     {"Ramesh", "रमेश"},    {"Ravi", "रवि"},       {"Rohit", nullptr},    {"Sachin", nullptr},
     {"Sanjay", "संजय"},    {"Sandeep", nullptr},  {"Suresh", "सुरेश"},     {"Sunil", "सुनील"},
     {"Vijay", "विजय"},    {"Vikram", nullptr},   {"Vinod", "विनोद"},    {"Yash", nullptr},
     {"Farhan", nullptr},  {"Imran", nullptr},    {"Salim", nullptr},    {"Joseph", nullptr},
     {"Thomas", nullptr},  {"Gurpreet", nullptr}, {"Harpreet", nullptr}, {"Venkatesh", nullptr},
     {"Srinivas", nullptr}}};

constexpr std::array<Name, 36> FEMALE = {
    {{"Aarti", "आरती"},    {"Aditi", nullptr},    {"Anita", "अनीता"},  {"Anjali", "अंजलि"},
     {"Asha", "आशा"},      {"Deepa", nullptr},    {"Divya", nullptr},  {"Gita", "गीता"},
     {"Isha", nullptr},    {"Jyoti", "ज्योति"},    {"Kavita", "कविता"}, {"Lakshmi", nullptr},
     {"Manisha", nullptr}, {"Meera", "मीरा"},     {"Neha", nullptr},   {"Nisha", nullptr},
     {"Pooja", "पूजा"},     {"Priya", "प्रिया"},    {"Radha", "राधा"},   {"Rekha", "रेखा"},
     {"Ritu", nullptr},    {"Sangeeta", nullptr}, {"Seema", "सीमा"},   {"Shalini", nullptr},
     {"Shweta", nullptr},  {"Sneha", nullptr},    {"Sunita", "सुनीता"}, {"Swati", nullptr},
     {"Usha", "उषा"},      {"Vandana", nullptr},  {"Fatima", nullptr}, {"Ayesha", nullptr},
     {"Mary", nullptr},    {"Simran", nullptr},   {"Kamala", nullptr}, {"Padma", nullptr}}};

struct Surname {
  const char* en;
  const char* hi;
  int weight;  // a few surnames are very common: large search hits
};

// The weights sum to 1020, so Sharma is picked with chance 80/1020, about 7.8%: roughly 2,350 of
// 30,000 patients at clinic scale.
constexpr std::array<Surname, 40> SURNAMES = {{
    {"Sharma", "शर्मा", 80},     {"Patel", nullptr, 60},    {"Singh", "सिंह", 60},
    {"Kumar", "कुमार", 50},      {"Shah", nullptr, 40},     {"Gupta", "गुप्ता", 40},
    {"Joshi", "जोशी", 30},      {"Kulkarni", nullptr, 30}, {"Deshmukh", nullptr, 30},
    {"Patil", "पाटिल", 40},     {"Jadhav", "जाधव", 30},    {"Pawar", nullptr, 30},
    {"Reddy", nullptr, 30},     {"Rao", nullptr, 30},      {"Iyer", nullptr, 20},
    {"Nair", nullptr, 20},      {"Menon", nullptr, 10},    {"Khan", nullptr, 30},
    {"Shaikh", nullptr, 30},    {"Verma", "वर्मा", 30},     {"Mishra", "मिश्रा", 20},
    {"Agarwal", nullptr, 20},   {"Chavan", nullptr, 20},   {"Gaikwad", nullptr, 20},
    {"More", nullptr, 20},      {"Shinde", nullptr, 20},   {"Bhosale", nullptr, 20},
    {"Mehta", nullptr, 20},     {"Desai", nullptr, 20},    {"Naik", nullptr, 10},
    {"Pillai", nullptr, 10},    {"D'Souza", nullptr, 10},  {"Fernandes", nullptr, 10},
    {"Das", nullptr, 10},       {"Banerjee", nullptr, 10}, {"Chatterjee", nullptr, 10},
    {"Mukherjee", nullptr, 10}, {"Yadav", "यादव", 20},     {"Tiwari", "तिवारी", 10},
    {"Pandey", "पांडे", 10},
}};

struct Place {
  const char* area;
  const char* pincode;
};
// Some pincodes serve two areas here (Wakad and Hinjewadi, Viman Nagar and Kharadi), so a pincode
// search can return more than one area.
constexpr std::array<Place, 15> PLACES = {{{"Kothrud", "411038"},
                                           {"Baner", "411045"},
                                           {"Aundh", "411007"},
                                           {"Wakad", "411057"},
                                           {"Hinjewadi", "411057"},
                                           {"Viman Nagar", "411014"},
                                           {"Hadapsar", "411028"},
                                           {"Kharadi", "411014"},
                                           {"Shivajinagar", "411005"},
                                           {"Deccan", "411004"},
                                           {"Karve Nagar", "411052"},
                                           {"Warje", "411058"},
                                           {"Pimple Saudagar", "411027"},
                                           {"Magarpatta", "411013"},
                                           {"Camp", "411001"}}};
constexpr std::array<const char*, 8> STREETS = {"Flat 12, Sunshine Apartments, Paud Road",
                                                "B-304, Sai Krupa Society, Baner Road",
                                                "House 7, Lane 3, Prabhat Road",
                                                "C-1102, Rohan Mithila, Airport Road",
                                                "22, Gulmohar Park, Aundh",
                                                "A-5, Shanti Niwas, Karve Road",
                                                "Row House 14, Ganga Nagar, Pimple Saudagar",
                                                "902, Amanora Towers, Hadapsar"};

struct Treatment {
  const char* slug;
  int weight;
};
// The weights total 1017, so consultation is about 24% of visits. Visit::treatment stores the
// index as uint8_t, so the table must stay under 256 entries. The slugs are looked up in the rate
// list, in recall planning and for treatment labels.
constexpr std::array<Treatment, 16> TREATMENTS = {{{"consultation", 240},
                                                   {"teeth-cleaning-scaling", 150},
                                                   {"dental-fillings", 180},
                                                   {"root-canal-treatment", 110},
                                                   {"crowns-and-bridges", 60},
                                                   {"tooth-extraction", 70},
                                                   {"braces-and-aligners", 60},
                                                   {"dental-implants", 20},
                                                   {"dental-x-ray-opg", 40},
                                                   {"kids-dentistry", 30},
                                                   {"gum-treatment", 10},
                                                   {"wisdom-tooth-removal", 10},
                                                   {"teeth-whitening", 8},
                                                   {"dentures", 6},
                                                   {"veneers-and-smile-design", 3},
                                                   {"emergency-dental-care", 20}}};

// Visit lengths in minutes and how often each is booked.
constexpr std::array<std::pair<int, int>, 6> DURATIONS = {
    {{10, 15}, {15, 30}, {20, 25}, {30, 20}, {45, 7}, {60, 3}}};

// ---- randomness -------------------------------------------------------------

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : engine_(seed) {}
  // n must be positive, since n = 0 divides by zero; the result lies in 0 to n-1.
  int below(int n) { return static_cast<int>(engine_() % static_cast<std::uint64_t>(n)); }
  bool chance(double p) { return unit() < p; }
  // Keeps the top 53 bits and scales them by 2^-53, giving a double in [0, 1) that is never 1.
  // place_day relies on this when it takes log(1 - unit()).
  double unit() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  template <class Weights>
  std::size_t weighted(const Weights& weights) {
    long total = 0;
    for (auto w : weights) total += w;
    long pick = static_cast<long>(engine_() % static_cast<std::uint64_t>(total));
    for (std::size_t i = 0; i < weights.size(); ++i) {
      if (pick < weights[i]) return i;
      pick -= weights[i];
    }
    return weights.size() - 1;
  }
  // A raw 64-bit draw, for indexes beyond int range such as picks among millions of visits.
  std::uint64_t next() { return engine_(); }

 private:
  std::mt19937_64 engine_;
};

// Ids as the store draws them (prefix, hyphen, characters of the id alphabet),
// but from the seed, and never twice.
class Ids {
 public:
  // Uses its own engine, so drawing ids never shifts the main generator's stream, and the main
  // draws never shift the ids.
  explicit Ids(std::uint64_t seed) : rng_(seed) {}
  // Draws length characters from core::ID_ALPHABET and redraws on a collision. used_ keeps every
  // id of the run, so uniqueness holds within one generation only, and memory grows with each id,
  // into the millions at group scale.
  std::string next(std::string_view prefix, std::size_t length = 6) {
    while (true) {
      std::string id(prefix);
      id += '-';
      for (std::size_t i = 0; i < length; ++i)
        id += core::ID_ALPHABET[rng_.below(static_cast<int>(core::ID_ALPHABET.size()))];
      if (used_.insert(id).second) return id;
    }
  }
  // Makes 32 characters from a 62-character set, with no check for repeats. It draws from the same
  // engine as next, so every token also shifts the ids drawn after it.
  std::string token() {
    static constexpr std::string_view chars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string t;
    for (int i = 0; i < 32; ++i) t += chars[rng_.below(static_cast<int>(chars.size()))];
    return t;
  }

 private:
  Rng rng_;
  std::unordered_set<std::string> used_;
};

// ---- the plan ---------------------------------------------------------------

enum class Status : std::uint8_t { Completed, NoShow, Cancelled, Scheduled, Confirmed, Arrived };

// Maps the plan's compact status to the stored text. The return after the switch covers a value
// outside the enumerators.
const char* status_text(Status s) {
  switch (s) {
    case Status::Completed:
      return diary::COMPLETED;
    case Status::NoShow:
      return diary::NO_SHOW;
    case Status::Cancelled:
      return diary::CANCELLED;
    case Status::Scheduled:
      return diary::SCHEDULED;
    case Status::Confirmed:
      return "confirmed";
    case Status::Arrived:
      return "arrived";
  }
  return diary::SCHEDULED;
}

// Kept small because a group run holds three million of these. start_min is minutes after midnight
// (540 to 1260), chair is 1-based, treatment indexes TREATMENTS, and dentist indexes
// Staff::dentists. patient stays -1 and id stays empty until assign_patients fills them.
struct Visit {
  int day;  // days after the first day of the plan
  std::int16_t start_min;
  std::int16_t duration;
  std::int8_t chair;
  Status status;
  std::uint8_t treatment;
  std::uint8_t dentist;
  int patient = -1;
  std::string id;
};

// last_completed indexes visits_ and is set by assign_patients to the patient's last completed
// visit in plan order. recall_due is filled in run before the rows are written.
struct PlannedPatient {
  std::string id, name, phone, alt_phone, gender, lang;
  int place = 0, street = 0;
  int registered_day = 0;
  std::optional<std::string> dob, anniversary;
  bool marketing = false;
  int last_completed = -1;  // visit index
  std::optional<std::string> recall_due;
};

struct Staff {
  std::string owner_id;
  std::vector<std::string> dentists;  // owner first
  std::vector<std::string> desk;      // front-desk ids
  std::string desk_email;
};

class Generator {
 public:
  // ids_ is seeded from a value derived from seed, so ids and other choices come from separate
  // streams and the same seed repeats both. first_day_ lies YEARS*365+2 days before today, which
  // makes today_index_ exactly the index of today.
  Generator(const Scale& scale, std::uint64_t seed, core::Date today, db::Store& store)
      : scale_(scale),
        rng_(seed),
        ids_(seed ^ 0x9E3779B97F4A7C15ULL),
        today_(today),
        first_day_(core::add_days(today, -YEARS * 365 - 2)),
        days_(YEARS * 365 + 2 + FUTURE_DAYS),
        today_index_(YEARS * 365 + 2),
        store_(store),
        scope_(db::Scope::installation()) {}

  void run();
  json::object manifest() const;

 private:
  core::Date date(int day) const { return core::add_days(first_day_, day); }
  // Turns a plan day and minute into a local clock time: day 0, minute 600 is first_day_ at 10:00.
  core::DateTime at(int day, int minute) const {
    return core::make_datetime(date(day), minute / 60, minute % 60);
  }
  // IST wall clock to the UTC machine stamp of the same moment.
  std::string utc_stamp(int day, int minute) const {
    // Example: 10:00 IST is stored as 04:30 UTC, since IST is five and a half hours ahead.
    return core::iso_datetime(at(day, minute) - core::IST_OFFSET);
  }
  // Chairs grow with the day's share of the whole plan, future days included: two below 20%, three
  // below 50%, then four, times chair_factor. Example: day 1000 of 3680 is 27%, giving three
  // chairs at clinic scale and thirty at group scale.
  int chairs_on(int day) const {
    const double f = static_cast<double>(day) / days_;
    return scale_.chair_factor * (f < 0.2 ? 2 : f < 0.5 ? 3 : 4);
  }

  void make_staff();
  void plan_patients();
  void plan_visits();
  void place_day(int day, int n);
  void assign_patients();
  void insert_patients();
  void insert_visits();
  void insert_money();
  void insert_recalls();
  void insert_messages();
  // The completed visits that opened a recall, spread over the years.
  std::vector<std::size_t> recall_sources() const;
  // The inverse of date(): days counted from first_day_, negative for dates before the plan.
  int day_index(core::Date d) const {
    return static_cast<int>((std::chrono::sys_days(d) - std::chrono::sys_days(first_day_)).count());
  }

  // A write unit that commits every BATCH rows.
  class Batch {
   public:
    // Opens the first write unit at once. row() commits and reopens every BATCH rows, and finish()
    // must be called to commit the last partial unit.
    explicit Batch(db::Store& store) : store_(store) { open(); }
    // The reference changes after a row() that commits, so callers fetch it afresh for each row
    // rather than holding it across row().
    db::Unit& unit() { return *unit_; }
    void row() {
      if (++rows_ % BATCH == 0) {
        unit_->commit();
        open();
      }
    }
    void finish() { unit_->commit(); }

   private:
    void open() {
      // Each new unit gets the larger cache; in SQLite a negative cache_size is in kibibytes, so
      // -262144 asks for 256 MiB.
      unit_ = std::make_unique<db::Unit>(store_, db::Mode::Write);
      // Index pages of ten years of rows do not fit the store's cache.
      unit_->exec("PRAGMA cache_size=-262144");
    }
    db::Store& store_;
    std::unique_ptr<db::Unit> unit_;
    std::size_t rows_ = 0;
  };

  // Held by reference, so the Scale must outlive the Generator; main passes an element of the
  // static SCALES.
  const Scale& scale_;
  Rng rng_;
  Ids ids_;
  core::Date today_, first_day_;
  int days_, today_index_;
  db::Store& store_;
  db::Scope scope_;
  Staff staff_;
  std::vector<PlannedPatient> patients_;
  std::vector<Visit> visits_;
  // Index into patients_ of the frequent patient; plan_patients sets it to 3.
  int frequent_ = 0;
  // Up to 20 phones known to be shared by two or more patients, kept for search tests in the
  // manifest.
  std::vector<std::string> shared_phone_sample_;
  // Rows written per table, copied into the manifest's counts.
  std::map<std::string, std::int64_t> counts_;
};

// Relies on start-up seeding having created the owner; the earliest-created owner becomes the
// first dentist. It then adds 2 x chair_factor dentists and two front-desk users in one write
// unit, all sharing one password hash.
void Generator::make_staff() {
  db::Unit u(store_, db::Mode::Write);
  const auto owner =
      u.query_one("SELECT id FROM users WHERE role = ? ORDER BY created_at LIMIT 1", {auth::OWNER});
  if (!owner) throw std::runtime_error("seeding made no owner");
  staff_.owner_id = owner->str("id");
  staff_.dentists.push_back(staff_.owner_id);
  // One hash for every bench account: bcrypt at full cost takes a while.
  const auto hash = auth::hash_password(PASSWORD);
  const auto add = [&](const std::string& name, const std::string& email, const char* role,
                       const std::string& reg) {
    auth::User user;
    user.id = ids_.next("USR");
    user.name = name;
    user.email = email;
    // 98220 followed by five digits from 10000 to 99998, making ten digits; phones are not checked
    // for repeats.
    user.phone = "98220" + std::to_string(10000 + rng_.below(89999));
    user.role = role;
    user.registration_no = reg;
    user.qualification = reg.empty() ? "" : "BDS, MDS";
    user.password_hash = hash;
    // Day 0 of the plan at 10:00 IST, so the staff exist before any visit.
    user.created_at = utc_stamp(0, 10 * 60);
    db::insert(u, scope_, auth::users_table(), user);
    return user.id;
  };
  const char* dentist_names[] = {"Dr. Neha Kulkarni", "Dr. Arjun Menon", "Dr. Farah Shaikh",
                                 "Dr. Vivek Joshi"};
  // Names cycle through the four; from the fifth dentist on, the loop index is appended to keep
  // them apart, so i = 5 gives the second name followed by " 5".
  for (int i = 0; i < 2 * scale_.chair_factor; ++i)
    staff_.dentists.push_back(
        add(dentist_names[i % 4] + std::string(i < 4 ? "" : " ") + (i < 4 ? "" : std::to_string(i)),
            "dentist" + std::to_string(i + 1) + "@bench.invalid", auth::DENTIST,
            "A-" + std::to_string(20000 + i)));
  const char* desk_names[] = {"Pallavi Gokhale", "Rohan Sawant"};
  for (int i = 0; i < 2; ++i)
    staff_.desk.push_back(add(desk_names[i], "desk" + std::to_string(i + 1) + "@bench.invalid",
                              auth::FRONT_DESK, ""));
  // The first front-desk account is the one the load client signs in as.
  staff_.desk_email = "desk1@bench.invalid";
  u.commit();
}

// Ten digits with the first from 6 to 9; numbers may repeat.
std::string random_phone(Rng& rng) {
  std::string p(1, static_cast<char>('6' + rng.below(4)));
  for (int i = 0; i < 9; ++i) p += static_cast<char>('0' + rng.below(10));
  return p;
}

// Fills patients_ in index order, drawing from rng_ in a fixed sequence, so changing the order of
// draws changes every later choice for the same seed. registered_day spreads patients evenly over
// the past: at clinic scale, patient 15000 registers on day 1826.
void Generator::plan_patients() {
  std::vector<int> surname_weights;
  for (const auto& s : SURNAMES) surname_weights.push_back(s.weight);
  patients_.resize(scale_.patients);
  for (int i = 0; i < scale_.patients; ++i) {
    auto& p = patients_[i];
    p.id = ids_.next("PAT");
    const bool female = rng_.chance(0.52);
    const Name& first = female ? FEMALE[rng_.below(FEMALE.size())] : MALE[rng_.below(MALE.size())];
    const Surname& last = SURNAMES[rng_.weighted(surname_weights)];
    // Some are registered in Devanagari, as the patient wrote it on the form.
    const bool devanagari = first.hi && last.hi && rng_.chance(0.35);
    p.name =
        devanagari ? std::string(first.hi) + " " + last.hi : std::string(first.en) + " " + last.en;
    // Patients registered in Devanagari always prefer Hindi; 18% of the others do too.
    p.lang = devanagari || rng_.chance(0.18) ? "hi" : "en";
    p.gender = female ? "f" : "m";
    p.registered_day = static_cast<int>(static_cast<long>(i) * today_index_ / scale_.patients);
    // A family shares the phone of whoever registered first.
    if (i > 10 && rng_.chance(0.12)) {
      // Copies the phone of one of up to 200 patients just before, and that phone may itself be
      // shared, so one number can spread over several patients. This starts only from i > 10, so
      // the range is never empty.
      p.phone = patients_[i - 1 - rng_.below(std::min(i - 1, 200))].phone;
      if (shared_phone_sample_.size() < 20) shared_phone_sample_.push_back(p.phone);
    } else {
      p.phone = random_phone(rng_);
    }
    if (rng_.chance(0.1)) p.alt_phone = random_phone(rng_);
    p.place = rng_.below(PLACES.size());
    p.street = rng_.below(STREETS.size());
    if (rng_.chance(0.85)) {
      // Ages run from 3 to 82 and are dated back from today_ rather than from the plan. 15% get no
      // date of birth, and only those over 25 may get an anniversary, placed (age - 24) years
      // back.
      const int age = 3 + rng_.below(80);
      const auto born = core::add_days(today_, -(age * 365 + rng_.below(365)));
      p.dob = core::iso_date(born);
      if (age > 25 && rng_.chance(0.2))
        p.anniversary =
            core::iso_date(core::add_days(today_, -((age - 24) * 365 + rng_.below(365))));
    }
    p.marketing = rng_.chance(0.3);
  }
  // The frequent patient has been coming since the first year.
  frequent_ = 3;
  // frequent_ is index 3, so every scale needs more than three patients; the smallest has 300.
  patients_[frequent_].registered_day = 0;
}

void Generator::plan_visits() {
  // Each open day's share of the visits follows its chairs; Sundays are half
  // days; the diary thins out towards four weeks ahead; today is the busy day.
  std::vector<double> weight(days_);
  double total = 0;
  for (int d = 0; d < days_; ++d) {
    // Today gets a fixed busy_day_visits below, outside the weighted share.
    if (d == today_index_) continue;
    const auto wd = std::chrono::weekday(std::chrono::sys_days(date(d)));
    // Chairs times a random factor from 0.75 to 1.25, halved on Sundays.
    double w = chairs_on(d) * (0.75 + 0.5 * rng_.unit()) * (wd == std::chrono::Sunday ? 0.5 : 1);
    // Future days fade linearly but never below 10%: 7 days ahead keeps 0.75, while 27 days ahead
    // would give about 0.04 and is held at 0.1.
    if (d > today_index_) w *= std::max(0.1, 1.0 - static_cast<double>(d - today_index_) / 28);
    weight[d] = w;
    total += w;
  }
  const double spread = scale_.appointments - scale_.busy_day_visits;
  double carry = 0;
  for (int d = 0; d < days_; ++d) {
    if (d == today_index_) {
      place_day(d, scale_.busy_day_visits);
      continue;
    }
    // The fractional share carries over to the next day, so the day counts add up to the spread:
    // shares of 2.4, 2.4 and 2.4 give 2, 2 and 3.
    carry += spread * weight[d] / total;
    const int n = static_cast<int>(carry);
    carry -= n;
    place_day(d, n);
  }
}

// Lays n visits of one day into its chairs, back to back with gaps; a chair
// that cannot hold its share drops the rest.
void Generator::place_day(int day, int n) {
  std::vector<int> duration_weights;
  for (const auto& [minutes, w] : DURATIONS) duration_weights.push_back(w);
  std::vector<int> treatment_weights;
  for (const auto& t : TREATMENTS) treatment_weights.push_back(t.weight);
  const int chairs = chairs_on(day);
  const int span = CLOSE_MIN - OPEN_MIN;
  for (int c = 0; c < chairs; ++c) {
    std::vector<int> lengths;
    int used = 0;
    // Visits are dealt round-robin, with chair c taking c, c + chairs and so on, so 10 visits on 3
    // chairs give 4, 3 and 3. A chair stops at the first visit that would run past closing; that
    // visit and the rest of its share are dropped.
    for (int i = c; i < n; i += chairs) {
      const int len = DURATIONS[rng_.weighted(duration_weights)].first;
      if (used + len > span) break;
      lengths.push_back(len);
      used += len;
    }
    // The free time, in five-minute steps, shared out as gaps before each visit.
    const int free_steps = (span - used) / 5;
    std::vector<double> gaps(lengths.size() + 1);
    double sum = 0;
    // Exponential draws, normalised by their sum, split the free time. There is one more gap than
    // visits, with the last gap falling after the final visit. The log stays finite because unit()
    // never returns 1.
    for (auto& g : gaps) sum += (g = -std::log(1 - rng_.unit()));
    int minute = OPEN_MIN;
    for (std::size_t k = 0; k < lengths.size(); ++k) {
      // Each gap is rounded down to whole five-minute steps, so the visits always end by closing.
      // Example: 600 minutes booked leaves 24 steps, and a gap holding a quarter of the sum gets 6
      // steps, or 30 minutes.
      minute += 5 * static_cast<int>(free_steps * gaps[k] / sum);
      Visit v{};
      v.day = day;
      v.start_min = static_cast<std::int16_t>(minute);
      v.duration = static_cast<std::int16_t>(lengths[k]);
      v.chair = static_cast<std::int8_t>(c + 1);
      v.treatment = static_cast<std::uint8_t>(rng_.weighted(treatment_weights));
      // Usually the dentist whose index matches the chair, and 20% of the time the next one. The
      // modulo wraps when chairs outnumber dentists: at clinic scale, with three dentists, chair 4
      // goes to the owner.
      v.dentist = static_cast<std::uint8_t>((c + (rng_.chance(0.2) ? 1 : 0)) %
                                            static_cast<int>(staff_.dentists.size()));
      // Past visits are 86% completed, 6% no-show and 8% cancelled.
      if (day < today_index_) {
        const double r = rng_.unit();
        v.status = r < 0.86 ? Status::Completed : r < 0.92 ? Status::NoShow : Status::Cancelled;
      } else if (day == today_index_) {
        // Today is split by start time: before 14:00 completed, 14:00 to 15:00 arrived, and later
        // visits half confirmed and half scheduled.
        v.status = minute < 14 * 60   ? Status::Completed
                   : minute < 15 * 60 ? Status::Arrived
                   : rng_.chance(0.5) ? Status::Confirmed
                                      : Status::Scheduled;
      } else {
        v.status = rng_.chance(0.4) ? Status::Confirmed : Status::Scheduled;
      }
      visits_.push_back(v);
      minute += lengths[k];
    }
  }
}

void Generator::assign_patients() {
  const int n = static_cast<int>(patients_.size());
  for (auto& v : visits_) {
    // Registered by that day; treatments in progress bring recent patients back.
    const int registered =
        std::max(1, static_cast<int>(static_cast<long>(v.day) * n / today_index_));
    const int upto = std::min(n, registered);
    if (rng_.chance(0.5)) {
      // recent is the number of patients registered in about 90 days: 30,000 x 90 / 3650 = 739 at
      // clinic scale.
      const int recent = std::max(1, n * 90 / (YEARS * 365));
      v.patient = std::max(0, upto - 1 - rng_.below(recent));
    } else {
      v.patient = rng_.below(upto);
    }
    // The frequent patient's visits are placed below, exactly so many.
    if (v.patient == frequent_) v.patient = frequent_ == 0 ? 1 : 0;
  }
  // The frequent patient: every n-th past visit, spread over the ten years.
  std::vector<std::size_t> past;
  for (std::size_t i = 0; i < visits_.size(); ++i)
    if (visits_[i].day < today_index_) past.push_back(i);
  // The frequent patient gets exactly want past visits, one every past.size() / want, so they
  // spread over the ten years; 700 wanted from 280,000 past visits means every 400th. The random
  // picks were moved off this patient above, which keeps the count exact.
  const std::size_t want = std::min<std::size_t>(scale_.frequent_visits, past.size());
  for (std::size_t k = 0; k < want; ++k) visits_[past[k * past.size() / want]].patient = frequent_;
  // Ids are drawn only now, in plan order. Because visits_ runs in day order, the last completed
  // visit seen for a patient is their latest.
  for (std::size_t i = 0; i < visits_.size(); ++i) {
    auto& v = visits_[i];
    v.id = ids_.next("APT");
    if (v.status == Status::Completed) patients_[v.patient].last_completed = static_cast<int>(i);
  }
}

// The extra fields drawn here come from rng_, so this step must keep its place after planning for
// the same seed to give the same data.
void Generator::insert_patients() {
  Batch batch(store_);
  for (auto& pp : patients_) {
    patients::Patient p;
    p.id = pp.id;
    p.name = pp.name;
    p.phone = pp.phone;
    p.alt_phone = pp.alt_phone;
    p.dob = pp.dob;
    p.gender = pp.gender;
    p.address = STREETS[pp.street];
    p.area = PLACES[pp.place].area;
    p.pincode = PLACES[pp.place].pincode;
    if (rng_.chance(0.1)) p.medical_flags = json::object{{"diabetes", true}};
    if (rng_.chance(0.05)) p.notes = "Anxious patient; prefers morning visits.";
    p.lang_pref = pp.lang;
    p.marketing_opt_in = pp.marketing;
    if (pp.marketing) p.marketing_opt_in_at = utc_stamp(pp.registered_day, 11 * 60);
    // 30% referral, then half of the rest each for walk-in and google: 30%, 35% and 35%.
    p.source = rng_.chance(0.3) ? "referral" : rng_.chance(0.5) ? "walk-in" : "google";
    p.anniversary_date = pp.anniversary;
    // Registration falls at a random minute from 10:00 to 19:59 IST on the registered day;
    // created_at copies it.
    p.first_seen_at = utc_stamp(pp.registered_day, 10 * 60 + rng_.below(600));
    // A patient with no completed visit keeps last_seen_at unset.
    if (pp.last_completed >= 0) {
      const auto& v = visits_[pp.last_completed];
      p.last_seen_at = utc_stamp(v.day, v.start_min + v.duration);
    }
    p.recall_due_on = pp.recall_due;
    p.created_by = staff_.desk[0];
    p.created_at = p.first_seen_at;
    patients::insert_patient(batch.unit(), scope_, p);
    batch.row();
  }
  batch.finish();
  counts_["patients"] = static_cast<std::int64_t>(patients_.size());
}

void Generator::insert_visits() {
  Batch batch(store_);
  for (const auto& v : visits_) {
    diary::Appointment a;
    a.id = v.id;
    a.patient_id = patients_[v.patient].id;
    a.dentist_id = staff_.dentists[v.dentist];
    a.starts_at = core::iso_datetime(at(v.day, v.start_min));
    a.duration_min = v.duration;
    a.treatment_slug = TREATMENTS[v.treatment].slug;
    a.status = status_text(v.status);
    // Booked 1 to 14 days ahead, which for the first days of the plan falls before first_day_.
    const int booked_before = 1 + rng_.below(14);
    a.created_by = staff_.desk[rng_.below(staff_.desk.size())];
    a.created_at = utc_stamp(v.day - booked_before, 10 * 60 + rng_.below(600));
    if (v.status == Status::Completed) a.completed_at = utc_stamp(v.day, v.start_min + v.duration);
    if (v.status == Status::Cancelled) a.cancelled_reason = "Patient called to cancel";
    if (v.day >= today_index_ && v.status != Status::Completed) a.reschedule_token = ids_.token();
    db::insert(batch.unit(), scope_, diary::appointments_table(), a);
    // The chair lives in its own table, one row per appointment, written in the same unit.
    db::insert(batch.unit(), scope_, diary::appointment_chairs_table(),
               {{"appointment_id", a.id}, {"chair", db::val(static_cast<int>(v.chair))}});
    batch.row();
  }
  batch.finish();
  counts_["appointments"] = static_cast<std::int64_t>(visits_.size());
}

void Generator::insert_money() {
  // Bills for a sample of completed visits, lines priced from the rate list.
  std::vector<std::size_t> done;
  for (std::size_t i = 0; i < visits_.size(); ++i)
    if (visits_[i].status == Status::Completed) done.push_back(i);
  const std::size_t n = std::min<std::size_t>(scale_.bills, done.size());
  // A partial Fisher–Yates shuffle puts n random completed visits in the first n places, and the
  // sort below restores day order. With no completed visits, n is 0 and nothing is drawn.
  for (std::size_t k = 0; k < n; ++k)
    std::swap(done[k], done[k + static_cast<std::size_t>(rng_.next() % (done.size() - k))]);
  done.resize(n);
  std::sort(done.begin(), done.end());

  const auto catalogue = money::items();
  std::map<std::string, std::vector<const json::object*>> by_slug;
  // by_slug holds pointers into catalogue, which lives until the method ends.
  for (const auto& it : catalogue) {
    const auto& o = it.as_object();
    by_slug[std::string(o.at("treatment_slug").as_string())].push_back(&o);
  }
  const auto version = money::current_version();
  constexpr std::array<const char*, 5> METHODS = {"upi", "cash", "card", "bank", "card_emi"};
  constexpr std::array<int, 5> METHOD_WEIGHTS = {45, 35, 15, 3, 2};

  Batch batch(store_);
  std::int64_t lines = 0, payments = 0, concessions = 0, quotations = 0;
  for (const auto i : done) {
    const auto& v = visits_[i];
    const auto& patient = patients_[v.patient];
    auto& u = batch.unit();
    const int end_min = v.start_min + v.duration;
    const std::string issued = core::iso_datetime(at(v.day, end_min));

    std::vector<money::BillItem> items;
    const auto& own = by_slug[TREATMENTS[v.treatment].slug];
    const int count = rng_.chance(0.6) ? 1 : rng_.chance(0.75) ? 2 : 3;
    for (int k = 0; k < count; ++k) {
      // The first line comes from the visit's own treatment if the rate list prices it; every
      // other line comes from the X-ray list, so the rate list must hold at least one X-ray item.
      const auto& pool = k == 0 && !own.empty() ? own : by_slug["dental-x-ray-opg"];
      const auto& listed = *pool[rng_.below(pool.size())];
      money::BillItem line;
      line.id = ids_.next("BLI", 8);
      line.rate_code = std::string(listed.at("code").as_string());
      line.treatment_slug = std::string(listed.at("treatment_slug").as_string());
      line.label = std::string(listed.at("label").as_string());
      if (line.treatment_slug != "consultation" && line.treatment_slug != "dental-x-ray-opg")
        line.tooth_numbers = json::array{11 + 10 * rng_.below(4) + rng_.below(8)};
      line.qty = 1;
      line.unit_price = listed.at("price").as_int64();
      line.list_price = line.unit_price;
      line.line_total = money::line_total(line.unit_price, line.qty);
      line.line_no = k;
      items.push_back(std::move(line));
    }
    std::vector<std::int64_t> line_totals;
    for (const auto& l : items) line_totals.push_back(l.line_total);
    // 8% of bills get a discount of a tenth of their first line.
    const auto sums = money::totals(line_totals, rng_.chance(0.08) ? line_totals[0] / 10 : 0);

    money::Bill bill;
    bill.id = ids_.next("BIL");
    bill.patient_id = patient.id;
    bill.appointment_id = v.id;
    bill.issued_at = issued;
    bill.due_on = core::iso_date(core::add_days(date(v.day), money::DUE_DAYS));
    bill.created_by = staff_.desk[0];

    // Larger treatment plans were quoted first.
    if (sums.total >= 3000 && rng_.chance(0.4)) {
      money::Quotation q;
      q.id = ids_.next("QUO");
      q.patient_id = patient.id;
      q.status = "accepted";
      q.subtotal = sums.subtotal;
      q.discount = sums.discount;
      q.total = sums.total;
      q.valid_until = core::iso_date(core::add_days(date(v.day), 30));
      q.rate_list_version = version;
      q.created_by = staff_.desk[0];
      // Dated a week before the visit and accepted two days later; it carries copies of the bill's
      // lines and the current rate list version.
      q.created_at = utc_stamp(v.day - 7, 12 * 60);
      q.sent_at = q.created_at;
      q.accepted_at = utc_stamp(v.day - 5, 12 * 60);
      q.accepted_via = "in_person";
      db::insert(u, scope_, money::quotations_table(), q);
      for (const auto& l : items) {
        money::QuotationItem qi;
        qi.id = ids_.next("QLI", 8);
        qi.quotation_id = q.id;
        qi.rate_code = l.rate_code;
        qi.treatment_slug = l.treatment_slug;
        qi.label = l.label;
        qi.tooth_numbers = l.tooth_numbers;
        qi.qty = l.qty;
        qi.unit_price = l.unit_price;
        qi.line_total = l.line_total;
        qi.list_price = l.list_price;
        qi.line_no = l.line_no;
        db::insert_global(u, money::quotation_items_table(), db::values_of(qi));
      }
      bill.quotation_id = q.id;
      ++quotations;
    }

    // How the bill was settled: mostly in full, some in parts, a few not yet.
    std::vector<std::int64_t> paid, conceded;
    const double r = rng_.unit();
    const bool recent = v.day > today_index_ - 60;
    // About 3% of bills get a concession of a fifth of the total (at least 1), with the rest paid.
    // Bills from the last 60 days are left unpaid or half paid 22% of the time, older ones 3%.
    // Totals over 10000 are often paid in two halves.
    if (r < 0.03) {
      conceded.push_back(std::max<std::int64_t>(1, sums.total / 5));
      paid.push_back(sums.total - conceded.back());
    } else if (r < (recent ? 0.25 : 0.06)) {
      if (rng_.chance(0.5)) paid.push_back(sums.total / 2);
    } else if (sums.total > 10000 && rng_.chance(0.6)) {
      paid.push_back(sums.total / 2);
      // The second half takes the odd unit, so 12001 splits as 6000 and 6001.
      paid.push_back(sums.total - sums.total / 2);
    } else {
      paid.push_back(sums.total);
    }
    const auto settled = money::settle(sums.total, paid, conceded);
    bill.subtotal = sums.subtotal;
    bill.discount = sums.discount;
    bill.total = sums.total;
    bill.amount_paid = settled.amount_paid;
    bill.balance = settled.balance;
    bill.status = settled.status;
    db::insert(u, scope_, money::bills_table(), bill);
    for (auto& l : items) {
      l.bill_id = bill.id;
      db::insert_global(u, money::bill_items_table(), db::values_of(l));
      ++lines;
    }
    for (std::size_t k = 0; k < paid.size(); ++k) {
      // A payment of zero, as half of a 1-unit total would be, gets no row.
      if (paid[k] <= 0) continue;
      money::Payment p;
      p.id = ids_.next("PAY");
      p.bill_id = bill.id;
      p.amount = paid[k];
      p.method = METHODS[rng_.weighted(METHOD_WEIGHTS)];
      if (std::string_view(p.method) == "upi")
        p.reference = std::to_string(400000000000 + rng_.below(99999999));
      // Each later instalment arrives 14 days after the one before, at the visit's end time.
      p.received_at = core::iso_datetime(at(v.day + static_cast<int>(k) * 14, end_min));
      p.received_by = staff_.desk[rng_.below(staff_.desk.size())];
      db::insert(u, scope_, money::payments_table(), p);
      ++payments;
    }
    for (const auto amount : conceded) {
      money::BillConcession c;
      c.id = ids_.next("CON");
      c.bill_id = bill.id;
      c.patient_id = patient.id;
      c.amount = amount;
      c.reason = "Senior citizen";
      c.granted_on = core::iso_date(date(v.day));
      c.granted_by = staff_.owner_id;
      c.created_at = utc_stamp(v.day, end_min);
      db::insert(u, scope_, money::bill_concessions_table(), c);
      ++concessions;
    }
    batch.row();
  }
  batch.finish();
  counts_["bills"] = static_cast<std::int64_t>(n);
  counts_["bill_items"] = lines;
  counts_["payments"] = payments;
  counts_["bill_concessions"] = concessions;
  counts_["quotations"] = quotations;
}

// Takes completed visits at an even stride with no random draws, so the call in run and the one in
// insert_recalls give the same list. Example: 40,000 recalls from 200,000 completed visits takes
// every fifth.
std::vector<std::size_t> Generator::recall_sources() const {
  std::vector<std::size_t> done;
  for (std::size_t i = 0; i < visits_.size(); ++i)
    if (visits_[i].status == Status::Completed) done.push_back(i);
  const std::size_t n = std::min<std::size_t>(scale_.recalls, done.size());
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < n; ++k) out.push_back(done[k * done.size() / n]);
  return out;
}

void Generator::insert_recalls() {
  Batch batch(store_);
  const auto sources = recall_sources();
  for (const auto i : sources) {
    const auto& v = visits_[i];
    const auto& patient = patients_[v.patient];
    const auto planned = messaging::plan(TREATMENTS[v.treatment].slug, date(v.day));
    const int due_day = day_index(planned.due_on);
    messaging::Recall r;
    r.id = ids_.next("RCL");
    r.patient_id = patient.id;
    r.kind = planned.kind;
    r.due_on = core::iso_date(planned.due_on);
    r.source_appointment_id = v.id;
    r.source_treatment_slug = TREATMENTS[v.treatment].slug;
    r.created_at = utc_stamp(v.day, v.start_min + v.duration);
    const double x = rng_.unit();
    // Status follows the due date. Future recalls stay pending, and these are the ones run stored
    // on the patient. Recalls due in the last 60 days are a mix of messaged, pending, booked and
    // dismissed; older ones are mostly booked, with 25% dismissed and 10% superseded.
    if (due_day > today_index_) {
      r.status = messaging::RECALL_PENDING;
    } else if (due_day > today_index_ - 60) {
      // Due lately: most have booked or declined; the rest are still open.
      r.status = x < 0.15   ? messaging::RECALL_MESSAGED
                 : x < 0.25 ? messaging::RECALL_PENDING
                 : x < 0.85 ? messaging::RECALL_BOOKED
                            : messaging::RECALL_DISMISSED;
      if (r.status == messaging::RECALL_DISMISSED) r.dismissed_reason = "Not interested";
      if (r.status == messaging::RECALL_MESSAGED) r.messaged_at = utc_stamp(due_day, 11 * 60);
    } else {
      r.status = x < 0.65  ? messaging::RECALL_BOOKED
                 : x < 0.9 ? messaging::RECALL_DISMISSED
                           : messaging::RECALL_SUPERSEDED;
      if (r.status == messaging::RECALL_DISMISSED) r.dismissed_reason = "Not interested";
    }
    db::insert(batch.unit(), scope_, messaging::recalls_table(), r);
    batch.row();
  }
  batch.finish();
  counts_["recalls"] = static_cast<std::int64_t>(sources.size());
}

void Generator::insert_messages() {
  struct Kind {
    const char* slug;
    int weight;
    bool daily;  // made by the daily queue, which claims its key
  };
  constexpr std::array<Kind, 8> KINDS = {{{"appointment_reminder_24h", 45, true},
                                          {"appointment_confirm", 15, false},
                                          {"review_request", 10, true},
                                          {"post_op_check", 4, true},
                                          {"recall_due", 10, true},
                                          {"birthday", 5, true},
                                          {"bill_issued", 8, false},
                                          {"quotation_sent", 3, false}}};
  std::vector<int> kind_weights;
  for (const auto& k : KINDS) kind_weights.push_back(k.weight);
  std::map<std::string, messaging::MessageTemplate> templates;
  {
    // Templates are read once; add makes nothing for a kind with no active template.
    db::Unit u(store_, db::Mode::Read);
    for (const auto& k : KINDS)
      if (auto t = messaging::active_template(u, scope_, k.slug)) templates[k.slug] = *t;
  }
  std::vector<std::size_t> past;
  std::vector<std::size_t> today;
  for (std::size_t i = 0; i < visits_.size(); ++i) {
    if (visits_[i].day < today_index_) past.push_back(i);
    if (visits_[i].day == today_index_) today.push_back(i);
  }
  Batch batch(store_);
  std::unordered_set<std::string> keys;
  std::int64_t made = 0;
  const auto add = [&](const Kind& kind, const Visit& v, int day, bool is_today) {
    const auto t = templates.find(kind.slug);
    if (t == templates.end()) return;
    const auto& pp = patients_[v.patient];
    const std::string queued_for = core::iso_date(date(day));
    // A daily kind is made once per patient, template and day. The key set mirrors the
    // message_queue_keys rows written below, so a repeat is dropped before it reaches that table.
    if (kind.daily && !keys.insert(pp.id + kind.slug + queued_for).second) return;
    patients::Patient p;
    p.id = pp.id;
    p.name = pp.name;
    p.phone = pp.phone;
    p.lang_pref = pp.lang;
    const auto start = at(v.day, v.start_min);
    const auto label = messaging::treatment_label(TREATMENTS[v.treatment].slug);
    // bill_id reuses the characters after the appointment id's four-character prefix, and total is
    // a random amount from 1500 to 6400 in steps of 100.
    const json::object vars{{"date", core::fmt_date(start)},
                            {"time", core::fmt_time(start)},
                            {"treatment", label},
                            {"reason", messaging::reason("checkup", pp.lang)},
                            {"total", money::inr(1500 + 100 * rng_.below(50))},
                            {"balance", money::inr(0)},
                            {"bill_id", "BIL-" + v.id.substr(4)}};
    const auto rendered = messaging::render(t->second, p, vars);
    messaging::Message m;
    m.id = ids_.next("MSG");
    m.patient_id = pp.id;
    m.template_slug = kind.slug;
    m.category = t->second.category;
    m.rendered = rendered.text;
    m.lang_used = rendered.lang_used;
    m.wa_link = messaging::wa_link(pp.phone, rendered.text);
    m.related_type = "appointment";
    m.related_id = v.id;
    m.queued_for = queued_for;
    m.created_at = utc_stamp(day, 9 * 60 + rng_.below(60));
    const double x = rng_.unit();
    // Today's messages are 60% queued, 20% opened and 20% marked sent; earlier ones are mostly
    // marked sent.
    if (is_today) {
      m.status = x < 0.6 ? messaging::QUEUED : x < 0.8 ? messaging::OPENED : messaging::MARKED_SENT;
    } else {
      m.status = x < 0.85   ? messaging::MARKED_SENT
                 : x < 0.92 ? messaging::SKIPPED
                 : x < 0.96 ? messaging::OPENED
                            : messaging::QUEUED;
    }
    // Every message past queued, skipped ones included, gets an opened time of 10:00 on its day.
    if (m.status != messaging::QUEUED) m.opened_at = utc_stamp(day, 10 * 60);
    if (m.status == messaging::MARKED_SENT) {
      m.marked_sent_at = m.opened_at;
      m.sent_by = staff_.desk[0];
    }
    if (m.status == messaging::SKIPPED) m.skipped_reason = "Patient already confirmed by phone";
    db::insert(batch.unit(), scope_, messaging::messages_table(), m);
    if (kind.daily)
      db::insert(
          batch.unit(), scope_, messaging::message_queue_keys_table(),
          {{"patient_id", pp.id}, {"template_slug", m.template_slug}, {"queued_for", queued_for}});
    ++made;
    batch.row();
  };
  // Today's queue as the front desk left it an hour ago: the day's reminders,
  // and confirmations of visits booked this morning.
  for (const auto i : today) add(KINDS[0], visits_[i], today_index_, true);
  // Every fourth of today's visits also gets a confirmation, flagged as today's.
  for (std::size_t k = 0; k < today.size() / 4; ++k)
    add(KINDS[1], visits_[today[k * 4]], today_index_, true);
  // Past messages are drawn until the target is met; a draw that add drops, for lack of a template
  // or because of a repeated daily key, does not count.
  while (made < scale_.messages && !past.empty()) {
    const auto& kind = KINDS[rng_.weighted(kind_weights)];
    const auto& v = visits_[past[rng_.next() % past.size()]];
    // Reminders go out the day before the visit, review requests the day after and post-op checks
    // two days after. The min keeps every date before today, so a visit yesterday still gets its
    // review request dated yesterday.
    const int day = std::string_view(kind.slug) == "appointment_reminder_24h" ? v.day - 1
                    : std::string_view(kind.slug) == "review_request"         ? v.day + 1
                    : std::string_view(kind.slug) == "post_op_check"          ? v.day + 2
                                                                              : v.day;
    add(kind, v, std::min(day, today_index_ - 1), false);
  }
  batch.finish();
  counts_["messages"] = made;
}

// Steps run in a fixed order: staff first, because place_day needs the dentist count; all planning
// before any row; recall dates before patient rows. Every step shares the main generator, so
// reordering them changes the data for a given seed. Each step's time goes to stderr.
void Generator::run() {
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  const auto step = [&](const char* what, auto&& fn) {
    const auto s = clock::now();
    fn();
    std::cerr << "  " << what << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - s).count()
              << " ms\n";
  };
  step("staff", [&] { make_staff(); });
  step("plan", [&] {
    plan_patients();
    plan_visits();
    assign_patients();
  });
  step("patients", [&] {
    // A patient's next recall is on their row, so it is worked out before
    // the row is written; the recall rows follow later.
    for (const auto i : recall_sources()) {
      const auto& v = visits_[i];
      const auto due = messaging::plan(TREATMENTS[v.treatment].slug, date(v.day)).due_on;
      // Only recalls due after today set the patient's next recall, and the earliest wins; ISO
      // dates compare correctly as strings.
      if (day_index(due) <= today_index_) continue;
      auto& next = patients_[v.patient].recall_due;
      if (!next || core::iso_date(due) < *next) next = core::iso_date(due);
    }
    insert_patients();
  });
  step("appointments", [&] { insert_visits(); });
  step("money", [&] { insert_money(); });
  step("recalls", [&] { insert_recalls(); });
  step("messages", [&] { insert_messages(); });
  std::cerr << "generated in "
            << std::chrono::duration_cast<std::chrono::seconds>(clock::now() - t0).count()
            << " s\n";
}

// Reads only what run produced, so it is called after run.
json::object Generator::manifest() const {
  json::object counts;
  for (const auto& [k, v] : counts_) counts[k] = v;
  // Search terms a front desk types: whole common surnames, fragments that
  // hit thousands, first names, Devanagari, and phone digits.
  json::array names{"Sharma", "sha",      "Patel", "Kumar",  "Priya",
                    "an",     "Kulkarni", "शर्मा",  "sunita", "Reddy"};
  json::array digits;
  for (int k = 0; k < 10; ++k) {
    // Ten patients are spread across the list by index k x 97, wrapped: odd k give the whole
    // phone, even k only its last five digits.
    const auto& phone = patients_[static_cast<std::size_t>(k) * 97 % patients_.size()].phone;
    digits.emplace_back(k % 2 ? phone : phone.substr(phone.size() - 5));
  }
  // Shared phones top the list up to 14 entries, and then the short prefix "98" is added.
  for (const auto& phone : shared_phone_sample_) {
    digits.emplace_back(phone);
    if (digits.size() >= 14) break;
  }
  digits.emplace_back("98");
  json::array sample;
  // Up to 500 ids are taken at an even stride: every 60th at clinic scale, while at tiny scale the
  // stride is 1 and all 300 are taken.
  for (std::size_t k = 0; k < patients_.size() && sample.size() < 500;
       k += std::max<std::size_t>(1, patients_.size() / 500))
    sample.emplace_back(patients_[k].id);
  json::array dentists;
  for (const auto& d : staff_.dentists) dentists.emplace_back(d);
  // A consultation, an X-ray and a filling: what most quotations hold.
  json::array codes;
  // The first rate code listed for each slug; a slug with none is skipped.
  for (const char* slug : {"consultation", "dental-x-ray-opg", "dental-fillings"})
    if (const auto listed = money::for_treatment(slug); !listed.empty())
      codes.push_back(listed.front().as_object().at("code"));
  // busy_day and today are the same date. chairs is the largest value chairs_on ever gives, and
  // owner_sign_in matches ADMIN_EMAIL in bench.env.
  return json::object{
      {"scale", scale_.name},
      {"today", core::iso_date(today_)},
      {"busy_day", core::iso_date(today_)},
      {"busy_day_visits", scale_.busy_day_visits},
      {"frequent_patient_id", patients_[frequent_].id},
      {"frequent_patient_visits", scale_.frequent_visits},
      {"sign_in", json::object{{"email", staff_.desk_email}, {"password", PASSWORD}}},
      {"owner_sign_in", json::object{{"email", "owner@bench.invalid"}, {"password", PASSWORD}}},
      {"dentist_ids", dentists},
      {"patient_ids", sample},
      {"search_names", names},
      {"search_digits", digits},
      {"rate_codes", codes},
      {"open_time", "09:00"},
      {"close_time", "21:00"},
      {"chairs", 4 * scale_.chair_factor},
      {"counts", counts}};
}

}  // namespace

// Exits with 2 for bad arguments or a used folder, 1 if generation throws, and 0 after printing
// the folder to stdout; progress goes to stderr.
int main(int argc, char** argv) {
  CLI::App cli{"Generates a benchmark clinic into a fresh data folder"};
  std::string scale_name = "clinic", out, today_text;
  std::uint64_t seed = 20260810;
  cli.add_option("--scale", scale_name, "tiny, clinic or group");
  cli.add_option("--out", out, "data folder to create (must not exist)")->required();
  cli.add_option("--seed", seed, "seed of every random choice");
  cli.add_option("--today", today_text, "the busy day (YYYY-MM-DD); default: today in India");
  CLI11_PARSE(cli, argc, argv);

  const auto scale = std::find_if(SCALES.begin(), SCALES.end(),
                                  [&](const Scale& s) { return s.name == scale_name; });
  if (scale == SCALES.end()) {
    std::cerr << "unknown scale " << scale_name << " (tiny, clinic, group)\n";
    return 2;
  }
  // Without --today, the date is today in India; a --today that cannot be parsed fails here.
  const auto today = today_text.empty() ? core::today_ist() : core::parse_date(today_text);
  if (!today) {
    std::cerr << "--today must be YYYY-MM-DD\n";
    return 2;
  }
  const fs::path dir = fs::absolute(out);
  // An existing empty folder is accepted.
  if (fs::exists(dir) && !fs::is_empty(dir)) {
    std::cerr << dir << " exists and is not empty; generate into a fresh folder\n";
    return 2;
  }
  fs::create_directories(dir);

  // The settings the server will be started with, written once for both.
  const core::EnvList env = {
      {"DATABASE_URL", "sqlite:///" + (dir / "vellumcrest-clinic.db").string()},
      {"DATA_DIR", dir.string()},
      {"CLINIC_ID", "CLN-BENCH"},
      {"CLINIC_NAME", "Sai Dental Care"},
      {"CLINIC_PHONE", "+91 20 2545 1234"},
      {"CLINIC_WHATSAPP", "9822012345"},
      {"CLINIC_OPEN_TIME", "09:00"},
      {"CLINIC_CLOSE_TIME", "21:00"},
      {"CLINIC_CHAIRS", std::to_string(4 * scale->chair_factor)},
      {"ADMIN_EMAIL", "owner@bench.invalid"},
      {"ADMIN_PASSWORD", PASSWORD},
      {"ADMIN_NAME", "Dr. Sameer Kulkarni"},
      {"JWT_SECRET", "bench-only-secret-0123456789abcdef0123456789"},
      {"PUBLIC_URL", "http://127.0.0.1"},
      {"ENV", "dev"}};
  {
    // bench.env holds the same list as KEY=VALUE lines, so a server started from it opens this
    // database with this clinic.
    std::ofstream f(dir / "bench.env");
    for (const auto& [k, v] : env) f << k << "=" << v << "\n";
  }
  // Installed before App is built, so start-up sees this database, clinic and chair count.
  core::install_settings(core::load_settings(env, dir / "no.env"));

  try {
    // Start-up as the server runs it: tables, search index, seeding (clinic,
    // owner, templates, consent forms, formulary), rate lists.
    App app;
    app.startup();
    // The Generator borrows the App's store, and the manifest is written before the App stops.
    Generator g(*scale, seed, *today, app.store());
    g.run();
    std::ofstream(dir / "bench.json") << json::serialize(g.manifest()) << "\n";
    app.stop();
  } catch (const std::exception& e) {
    std::cerr << "generation failed: " << e.what() << "\n";
    return 1;
  }
  std::cout << dir.string() << "\n";
  return 0;
}
