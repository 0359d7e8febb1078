// The load run: starts the real vellumcrest-server on a generated data folder
// (see bench_generate), signs in as the front desk and drives it over
// 127.0.0.1 with the requests a busy front desk makes, first one route at a
// time, then all of them mixed. Prints one table and writes it as Markdown.
//
//   bench_load --data DIR --server build/bin/vellumcrest-server
//              [--connections 32] [--route-seconds 5] [--mix-seconds 20]
//              [--open-seconds 10] [--open-rates 50,100,200] [--open-route-rate 50]
//              [--no-rate-search] [--report bench/results/latest.md]
//
// Two kinds of load. The closed loop keeps N connections busy: it finds the
// most the server can do, but a slow answer holds back the next request, so
// its latencies hide stalls. The open loop sends requests at a fixed rate on
// a constant schedule, whatever the answers do, and counts each latency from
// the time the request was due: that is what a clinic feels. The server's CPU
// time over each phase (from /proc) is divided by the requests it answered.
//
// Every phase stops by itself. An answer with a status the route does not
// give in normal use (a 401, a 422, a 500, a dropped connection) is an error,
// and any error, or a check of the served data that fails, makes the run exit
// non-zero: figures measured on refusals measure nothing.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <netinet/in.h>

#include "app/core/source_dir.h"
#include "tests/support/raw_http.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using vc::test::RawConnection;

constexpr const char* HOST = "127.0.0.1";
constexpr auto ANSWER_TIMEOUT = std::chrono::seconds(30);

// ---- the server process -----------------------------------------------------

std::map<std::string, std::string> read_env_file(const fs::path& file) {
  // Splits each line at its first '=', so a value may itself hold '='. Lines without '=' are
  // skipped, and a later duplicate key replaces an earlier one. A file that cannot be opened
  // throws.
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  for (std::string line; std::getline(in, line);)
    if (const auto eq = line.find('='); eq != std::string::npos)
      out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

// Binds port 0 on loopback so the kernel picks an unused port, reads the chosen number back with
// getsockname, then closes the socket so the server can bind that number itself.
unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free port on 127.0.0.1");
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Owns the spawned server process from posix_spawn until stop. wait_healthy, rss_kib and
// cpu_seconds all work through its pid.
class Server {
 public:
  // The child's environment is this process's environment with bench.env laid over it, so a key in
  // bench.env wins. envp and argv point into env_text and args, which must stay alive until
  // posix_spawn returns.
  Server(const fs::path& binary, const fs::path& data, unsigned short port) : port_(port) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      if (const auto eq = kv.find('='); eq != std::string::npos)
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : read_env_file(data / "bench.env")) env[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {binary.string(), "--host", HOST, "--port",
                                     std::to_string(port)};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    // These file actions run in the child before exec. server.log is opened, truncated, as
    // descriptor 1, and descriptor 2 becomes a copy of it, so stdout and stderr both land in the
    // log.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto log = (data / "server.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Taken just before the spawn, so the cold-start time from wait_healthy includes the exec and
    // the server's own start-up.
    started_ = Clock::now();
    // posix_spawn does not search PATH, so --server must name the binary by a path. Its error
    // comes back as the return value, not in errno, which is why strerror is given rc.
    const int rc = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  // Stops the child when main leaves its try block by an exception. After an explicit stop it does
  // nothing, since pid_ is then -1.
  ~Server() { stop(); }

  // Time from the spawn to the first healthy GET /health.
  std::chrono::microseconds wait_healthy(std::chrono::seconds limit) {
    // The limit counts from the spawn, not from this call. Each round first reaps the child
    // without blocking. If the child has exited there is nothing to wait for, and clearing pid_
    // keeps stop from waiting on it again.
    while (Clock::now() - started_ < limit) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the server exited during start-up; see server.log");
      }
      try {
        // Each probe opens a fresh connection. A failed probe is retried after the 2 ms sleep
        // below, until the limit runs out.
        RawConnection c(HOST, port_);
        if (c.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
          if (auto r = c.read_response(std::chrono::seconds(5)); r && r->status == 200)
            return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_);
      } catch (const std::exception&) {
        // Not listening yet.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    throw std::runtime_error("the server was not healthy within the limit");
  }

  // Resident and peak resident memory in KiB, from /proc.
  std::pair<long, long> rss_kib() const {
    // The lines read like "VmRSS:   12345 kB". stol skips the blanks after the six-character key
    // and stops at the space before the unit. A status file that cannot be read leaves both values
    // at 0.
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    long rss = 0, hwm = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
      if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
    }
    return {rss, hwm};
  }

  // User plus system CPU seconds the server has used so far, from /proc.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold blanks: fields count from after its ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // close + 2 skips the ')' and the blank after it, so the first word read is field 3, the state
    // letter. Counting starts at 3 for that reason.
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double ticks = 0;
    // Fields 14 and 15 are user and system time in clock ticks, and reading stops after field 15.
    // With 100 ticks a second, 250 plus 50 ticks gives 3.0 seconds.
    for (int i = 3; i <= 15 && fields >> f; ++i)
      if (i == 14 || i == 15) ticks += std::stod(f);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // SIGTERM, then the exit status (0 is a clean shutdown).
  int stop() {
    // Returns 0 without sending a signal when the child was already reaped, whether by
    // wait_healthy or by an earlier stop.
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A normal exit reports its code. Death by a signal reports 128 plus the signal number, as
    // shells do, so a server that dies of the SIGTERM itself gives 143 and fails the
    // clean-shutdown check.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  unsigned short port() const { return port_; }

 private:
  unsigned short port_;
  pid_t pid_ = -1;
  Clock::time_point started_;
};

// ---- requests -----------------------------------------------------------------

std::string url_encode(std::string_view s) {
  // Keeps letters, digits and the four unreserved marks, and writes every other byte as %XX in
  // upper-case hex. A blank becomes %20, and each byte of a multi-byte UTF-8 letter is escaped on
  // its own.
  std::string out;
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

struct Answer {
  // Status 0 is never in any expected list, so an unanswered request always counts as an error.
  int status = 0;  // 0: no answer (connection closed or timed out)
  std::string body;
};

// One keep-alive connection, reopened when the server closes it.
class Client {
 public:
  // An empty token sends no Authorization header; main's anonymous client uses that to sign in.
  Client(unsigned short port, std::string token) : port_(port), token_(std::move(token)) {}

  Answer call(const std::string& method, const std::string& target, const std::string& body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token_.empty()) req += "Authorization: Bearer " + token_ + "\r\n";
    // Any method other than GET carries Content-Type and Content-Length even with an empty body,
    // so a bodiless POST sends Content-Length: 0.
    if (!body.empty() || method != "GET")
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    req += "\r\n" + body;
    // At most two tries per request. Two failures give the empty Answer with status 0, which no
    // caller accepts.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Connects lazily: on first use, and again after any reset below.
      if (!conn_) conn_.emplace(HOST, port_);
      if (conn_->send(req, ANSWER_TIMEOUT))
        if (auto r = conn_->read_response(ANSWER_TIMEOUT)) {
          const auto close = r->header("connection");
          Answer a{r->status, std::move(r->body)};
          // After a Connection: close answer the connection is dropped, so the next call opens a
          // new one instead of writing to a socket the server is closing.
          if (close && *close == "close") conn_.reset();
          return a;
        }
      // A connection the server had closed while idle is opened again once.
      conn_.reset();
    }
    return {};
  }

 private:
  unsigned short port_;
  std::string token_;
  std::optional<RawConnection> conn_;
};

// ---- what the front desk does -------------------------------------------------

struct Manifest {
  // The whole parsed document is kept because main later reads sign_in, owner_sign_in, counts and
  // scale straight from it.
  json::object raw;
  std::string busy_day, frequent_patient;
  std::int64_t busy_day_visits = 0, frequent_visits = 0;
  std::vector<std::string> patients, dentists, names, digits, rate_codes;
  int open_min = 0, close_min = 0;

  // A missing key or a value of the wrong type throws from at() or as_*(). main calls this before
  // its try block, so a malformed bench.json ends the run at once.
  static Manifest load(const fs::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    Manifest m;
    m.raw = json::parse(text.str()).as_object();
    const auto texts = [&](const char* key) {
      std::vector<std::string> out;
      for (const auto& v : m.raw.at(key).as_array()) out.emplace_back(v.as_string());
      return out;
    };
    // Turns "HH:MM" into minutes since midnight: "09:30" gives 9*60+30 = 570.
    const auto minute = [&](const char* key) {
      const std::string t(m.raw.at(key).as_string());
      return std::stoi(t.substr(0, 2)) * 60 + std::stoi(t.substr(3, 2));
    };
    m.busy_day = std::string(m.raw.at("busy_day").as_string());
    m.frequent_patient = std::string(m.raw.at("frequent_patient_id").as_string());
    m.busy_day_visits = m.raw.at("busy_day_visits").as_int64();
    m.frequent_visits = m.raw.at("frequent_patient_visits").as_int64();
    m.patients = texts("patient_ids");
    m.dentists = texts("dentist_ids");
    m.names = texts("search_names");
    m.digits = texts("search_digits");
    m.rate_codes = texts("rate_codes");
    m.open_min = minute("open_time");
    m.close_min = minute("close_time");
    return m;
  }
};

// "YYYY-MM-DD" plus n days.
std::string day_after(const std::string& day, int n) {
  // timegm normalises the out-of-range day of the month held in tm. Day 31 plus 1 rolls into day 1
  // of the next month, and a December overflow carries into the year, before tm is formatted back.
  std::tm tm{};
  tm.tm_year = std::stoi(day.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(day.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(day.substr(8, 2)) + n;
  tm.tm_hour = 12;
  ::timegm(&tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

struct Sample {
  std::string route;
  int status;
  // A 32-bit count of microseconds, room for about 71 minutes per request.
  std::uint32_t micros;
};

// What one connection records; merged at the end of a phase.
struct Recorder {
  // Each worker thread owns one Recorder, so recording needs no lock. summarise merges them after
  // the threads are joined.
  std::vector<Sample> samples;
  std::vector<std::string> errors;
  // The open loop's schedule: the next request's latency counts from here
  // (then it is cleared; the later requests of one action count from their
  // own start, since they wait on the first one's answer).
  std::optional<Clock::time_point> due;
  // Errors counted by route name, for the per-route rows of the mix.
  std::map<std::string, std::size_t> route_errors;
};

// A request whose answer must have one of `expected` statuses.
Answer timed(Client& client, Recorder& rec, const std::string& route, const std::string& method,
             const std::string& target, const std::string& body,
             std::initializer_list<int> expected) {
  // In the open loop t0 is the scheduled time, so any wait for a free worker counts in the
  // latency. Resetting due makes the action's later requests time from their own start.
  const auto t0 = rec.due.value_or(Clock::now());
  rec.due.reset();
  auto a = client.call(method, target, body);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
  // Every answer is sampled, refusals and status 0 included, so error answers also shape the
  // percentiles.
  rec.samples.push_back({route, a.status, static_cast<std::uint32_t>(us)});
  // A status outside expected is an error. The count feeds the per-route rows, and the text, with
  // at most 200 bytes of body, can reach the report's problems list.
  if (std::find(expected.begin(), expected.end(), a.status) == expected.end()) {
    ++rec.route_errors[route];
    rec.errors.push_back(
        fmt::format("{} {} {} -> {} {}", route, method, target, a.status, a.body.substr(0, 200)));
  }
  return a;
}

// Empty when the body is not JSON or has no string id, as after a refusal. money stops its chain
// on that rather than call the next route with an empty id.
std::string id_of(const Answer& a) {
  try {
    return std::string(json::parse(a.body).at("id").as_string());
  } catch (const std::exception&) {
    return "";
  }
}

// An occupied chair and time on the busy day: booking it again is refused.
struct Taken {
  // starts_at is used as the diary returned it, so a booking aimed here sends the exact time
  // string the server listed.
  std::string starts_at;
  std::int64_t chair;
};

// Turns each front-desk action into one or more timed requests on a given Client and Recorder,
// drawing its patients, dentists, names and times from its own generator.
class Desk {
 public:
  // Keeps a reference to the Manifest, which must outlive the Desk. Each worker builds its own
  // Desk with its own seed, so threads never share a random stream.
  Desk(const Manifest& m, std::vector<Taken> taken, std::uint64_t seed)
      : m_(m), taken_(std::move(taken)), rng_(seed) {}

  using Action = void (Desk::*)(Client&, Recorder&);

  // Each action records under its own route name; the mix's per-route rows and route_target match
  // on these names.
  void search_name(Client& c, Recorder& r) {
    timed(c, r, "search by name", "GET", "/patients?q=" + url_encode(pick(m_.names)), "", {200});
  }
  void search_digits(Client& c, Recorder& r) {
    timed(c, r, "search by phone digits", "GET", "/patients?q=" + url_encode(pick(m_.digits)), "",
          {200});
  }
  void patient_read(Client& c, Recorder& r) {
    timed(c, r, "patient read", "GET", "/patients/" + pick(m_.patients), "", {200});
  }
  void frequent_read(Client& c, Recorder& r) {
    timed(c, r, "patient read (frequent patient)", "GET", "/patients/" + m_.frequent_patient, "",
          {200});
  }
  // Lists the busy day from its midnight to the next midnight. main uses the same query to find
  // the occupied chairs.
  void diary_day(Client& c, Recorder& r) {
    timed(c, r, "diary of the busy day", "GET",
          "/appointments?date_from=" + m_.busy_day +
              "T00:00:00&date_to=" + day_after(m_.busy_day, 1) + "T00:00:00",
          "", {200});
  }
  // Mostly free times in the coming weeks; one in six goes for a chair that
  // is taken, which is refused.
  void booking(Client& c, Recorder& r) {
    // The same patient, dentist, 30-minute length and treatment serve both branches below; only
    // the time, and for a clash the chair, differ.
    json::object body{{"patient_id", pick(m_.patients)},
                      {"duration_min", 30},
                      {"treatment_slug", "consultation"},
                      {"dentist_id", pick(m_.dentists)}};
    // below(6) == 0 holds once in six. A taken slot is asked for again with its own time and
    // chair, and only a 409 counts as expected there.
    if (!taken_.empty() && below(6) == 0) {
      const auto& t = taken_[below(static_cast<int>(taken_.size()))];
      body["starts_at"] = t.starts_at;
      body["chair"] = t.chair;
      timed(c, r, "booking", "POST", "/appointments", json::serialize(body), {409});
      return;
    }
    // Start times lie on a 5-minute grid from opening to the last start that still ends by
    // closing. From 540 (09:00) to 1080 (18:00): (1080-540-30)/5 = 102, so starts run 540 to 1050,
    // the last at 17:30.
    const int slots = (m_.close_min - m_.open_min - 30) / 5;
    const int minute = m_.open_min + 5 * below(slots + 1);
    // Days 1 to 27 after the busy day. A 409 is accepted as well as 201, since other connections
    // may book the same chair and time.
    body["starts_at"] = fmt::format("{}T{:02}:{:02}:00", day_after(m_.busy_day, 1 + below(27)),
                                    minute / 60, minute % 60);
    timed(c, r, "booking", "POST", "/appointments", json::serialize(body), {201, 409});
  }
  void build_today(Client& c, Recorder& r) {
    timed(c, r, "build-today", "POST", "/messages/build-today", "", {200});
  }
  void messages_today(Client& c, Recorder& r) {
    timed(c, r, "today's messages", "GET", "/messages/today", "", {200});
  }
  // A quotation, sent and accepted, billed, and part paid at the desk.
  void money(Client& c, Recorder& r) {
    const auto patient = pick(m_.patients);
    json::array items;
    // One or two items, each with a random rate code.
    for (int k = 0, n = 1 + below(2); k < n; ++k)
      items.push_back(json::object{{"rate_code", pick(m_.rate_codes)}});
    const auto q = id_of(
        timed(c, r, "quotation", "POST", "/quotations",
              json::serialize(json::object{{"patient_id", patient}, {"items", items}}), {201}));
    // A failed quotation ends the action; timed has already recorded its error.
    if (q.empty()) return;
    // Moves the quotation to sent and then to accepted, in that order, before it is billed.
    for (const char* status : {"sent", "accepted"})
      timed(c, r, "quotation status", "POST", "/quotations/" + q + "/status",
            json::serialize(json::object{{"status", status}}), {200});
    const auto b = id_of(timed(
        c, r, "bill from quotation", "POST", "/bills",
        json::serialize(json::object{{"patient_id", patient}, {"from_quotation", q}}), {201}));
    if (b.empty()) return;
    // Pays 100 by upi against the new bill, expecting 201.
    timed(c, r, "payment", "POST", "/bills/" + b + "/payments",
          json::serialize(json::object{{"amount", 100}, {"method", "upi"}}), {201});
  }

  // The mix: how often the front desk does each thing.
  static const std::vector<std::pair<Action, int>>& mix() {
    // The weights sum to 92, so search by name is chosen 22 times in 92, about 24%, and the
    // frequent patient's read 2 times in 92.
    static const std::vector<std::pair<Action, int>> m = {
        {&Desk::search_name, 22},  {&Desk::search_digits, 12}, {&Desk::patient_read, 18},
        {&Desk::frequent_read, 2}, {&Desk::diary_day, 14},     {&Desk::booking, 8},
        {&Desk::build_today, 3},   {&Desk::messages_today, 8}, {&Desk::money, 5}};
    return m;
  }
  void mixed(Client& c, Recorder& r) {
    // A weighted choice: draw x below the total, then walk the list subtracting weights until x
    // falls inside one. With x = 30: 30 ≥ 22 leaves x = 8, and 8 < 12 picks search_digits.
    int total = 0;
    for (const auto& [a, w] : mix()) total += w;
    int x = below(total);
    for (const auto& [a, w] : mix()) {
      if (x < w) return (this->*a)(c, r);
      x -= w;
    }
  }

 private:
  // A draw in 0..n-1 from this Desk's generator. n must be positive, since it is the modulus; pick
  // therefore needs a non-empty list.
  int below(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  const std::string& pick(const std::vector<std::string>& v) {
    return v[below(static_cast<int>(v.size()))];
  }
  const Manifest& m_;
  // Copied per Desk and only read, so threads do not share it while the load runs.
  std::vector<Taken> taken_;
  std::mt19937 rng_;
};

struct Phase {
  std::string name;
  // A member-function pointer. run_phase and run_open_phase call the mix when it is null, and only
  // then break the figures down by route.
  Desk::Action action;  // nullptr: the mix
};

struct Stats {
  std::size_t requests = 0, errors = 0;
  double per_second = 0, p50_ms = 0, p99_ms = 0, max_ms = 0;
  // Left at -1 on per-route rows and on any Stats built with no requests.
  double cpu_ms = -1;  // server CPU per request; negative when not measured
};

// Takes the latencies by value because nth_element reorders them.
Stats stats_of(std::vector<std::uint32_t> micros, std::size_t errors, double seconds) {
  Stats s;
  s.requests = micros.size();
  s.errors = errors;
  // A length of zero seconds, as for the one-off reads in main, leaves the rate at 0.
  s.per_second = seconds > 0 ? micros.size() / seconds : 0;
  if (micros.empty()) return s;
  const auto at = [&](double q) {
    // Nearest rank below: index floor(q*(n-1)) of the sorted values. For 1000 samples p50 is index
    // 499 and p99 index 989; for a single sample both are that sample.
    const auto k = static_cast<std::size_t>(q * (micros.size() - 1));
    std::nth_element(micros.begin(), micros.begin() + k, micros.end());
    return micros[k] / 1000.0;
  };
  s.p50_ms = at(0.50);
  s.p99_ms = at(0.99);
  s.max_ms = *std::max_element(micros.begin(), micros.end()) / 1000.0;
  return s;
}

struct PhaseResult {
  std::string name;
  Stats total;
  std::map<std::string, Stats> by_route;  // the mix's breakdown
  std::vector<std::string> error_samples;
};

// Merges what the connections recorded. The server's CPU seconds over the
// phase are divided by its requests for the whole only: a mix cannot tell
// which route spent them.
PhaseResult summarise(const std::string& name, const std::vector<Recorder>& recorders,
                      double seconds, double cpu_seconds, bool by_route) {
  // Pools every worker's samples for the total, and groups them by route name for the optional
  // breakdown.
  PhaseResult out{name, {}, {}, {}};
  std::vector<std::uint32_t> all;
  std::map<std::string, std::vector<std::uint32_t>> routes;
  std::map<std::string, std::size_t> route_errors;
  std::size_t errors = 0;
  for (const auto& rec : recorders) {
    for (const auto& s : rec.samples) {
      all.push_back(s.micros);
      routes[s.route].push_back(s.micros);
    }
    errors += rec.errors.size();
    for (const auto& [route, n] : rec.route_errors) route_errors[route] += n;
    // At most five error texts per phase are kept, taken in worker order.
    for (const auto& e : rec.errors)
      if (out.error_samples.size() < 5) out.error_samples.push_back(e);
  }
  out.total = stats_of(std::move(all), errors, seconds);
  // CPU time per request over the whole phase. Route rows keep cpu_ms at -1, and the report prints
  // that as a blank cell.
  if (out.total.requests > 0) out.total.cpu_ms = cpu_seconds * 1000 / out.total.requests;
  if (by_route)
    for (auto& [route, micros] : routes) {
      const auto e = route_errors.find(route);
      // Each route's rate divides by the whole phase length, so it gives that route's share of the
      // phase's requests a second.
      out.by_route[route] =
          stats_of(std::move(micros), e == route_errors.end() ? 0 : e->second, seconds);
    }
  return out;
}

// Lets the server see the last phase's connections close before the next
// phase opens its own, so that the two never pass its cap on one address.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// The closed loop. Each of `connections` threads repeats its action until the deadline, sending
// each request only after the previous one has been answered.
PhaseResult run_phase(const Phase& phase, const Manifest& m, const std::vector<Taken>& taken,
                      const Server& server, const std::string& token, int connections,
                      std::chrono::milliseconds length, std::uint64_t seed) {
  settle();
  // Sized before any thread starts, so each thread's reference into it stays valid.
  std::vector<Recorder> recorders(connections);
  std::vector<std::thread> threads;
  // Read before the threads start and again after they are joined, so the difference covers the
  // phase's requests.
  const double cpu0 = server.cpu_seconds();
  const auto t0 = Clock::now();
  const auto deadline = t0 + length;
  for (int i = 0; i < connections; ++i)
    threads.emplace_back([&, i] {
      // seed*1000+i gives each thread of each phase its own stream, since main raises seed for
      // every phase.
      Desk desk(m, taken, seed * 1000 + i);
      Client client(server.port(), token);
      auto& rec = recorders[i];
      try {
        // A request started just before the deadline finishes after it. seconds is therefore
        // measured after the join, to include that tail.
        while (Clock::now() < deadline) {
          if (phase.action)
            (desk.*phase.action)(client, rec);
          else
            desk.mixed(client, rec);
        }
      } catch (const std::exception& e) {
        // Any exception ends only this thread's loop and counts as one error of the phase.
        rec.errors.push_back(phase.name + ": " + e.what());
      }
    });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // A null action means the mix, and only the mix is broken down by route.
  return summarise(phase.name, recorders, seconds, server.cpu_seconds() - cpu0, !phase.action);
}

// The open loop: `rate` actions a second on a constant schedule, the k-th due
// at t0 + k / rate. A pool of workers takes the actions in turn; when every
// worker is busy the next action starts late and its lateness is counted in
// its latency, as it would be felt at the desk. The pool is large enough that
// the load client itself is not what runs out, and stays within the server's
// 64 connections from one address together with the run's other clients.
PhaseResult run_open_phase(const std::string& name, Desk::Action action, const Manifest& m,
                           const std::vector<Taken>& taken, const Server& server,
                           const std::string& token, double rate, std::chrono::milliseconds length,
                           std::uint64_t seed) {
  // Also the number of connections the phase opens, one per worker.
  constexpr int WORKERS = 48;
  // The phase's number of actions: 100/s over 10000 ms is 1000 actions, 10 ms apart.
  const auto actions = static_cast<std::int64_t>(rate * length.count() / 1000.0);
  const auto period = std::chrono::duration<double>(1.0 / rate);
  // A shared ticket counter. Each worker takes the next action index, so actions are handed out in
  // schedule order however long each one takes.
  std::atomic<std::int64_t> next{0};
  settle();
  std::vector<Recorder> recorders(WORKERS);
  std::vector<std::thread> threads;
  const double cpu0 = server.cpu_seconds();
  // Starts the schedule 20 ms ahead, so the threads can be created before the first action falls
  // due.
  const auto t0 = Clock::now() + std::chrono::milliseconds(20);
  for (int i = 0; i < WORKERS; ++i)
    threads.emplace_back([&, i] {
      Desk desk(m, taken, seed * 1000 + i);
      Client client(server.port(), token);
      auto& rec = recorders[i];
      try {
        // next++ is atomic, so no index is taken twice. A worker stops once the index reaches
        // actions.
        for (auto k = next++; k < actions; k = next++) {
          // Action k is due at t0 + k*period: at 100/s, action 37 is due 370 ms after t0.
          const auto due =
              t0 + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(k));
          // A worker already past the due time does not sleep. A late action starts at once, and
          // its lateness shows in its latency.
          std::this_thread::sleep_until(due);
          // Set on this worker's Recorder, so only the action's first request times from its due
          // time.
          rec.due = due;
          if (action)
            (desk.*action)(client, rec);
          else
            desk.mixed(client, rec);
        }
      } catch (const std::exception& e) {
        rec.errors.push_back(name + ": " + e.what());
      }
    });
  for (auto& t : threads) t.join();
  // Measured from the start of the schedule to the last answer, so req/s falls below the requested
  // rate when the server lags.
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return summarise(name, recorders, seconds, server.cpu_seconds() - cpu0, !action);
}

// ---- checks that the generated data is served as generated ------------------

struct Check {
  // One pass/fail line of the report. seen holds what was observed when the check fails.
  std::string what;
  bool ok;
  std::string seen;
};

// Gives a JSON null for a body that does not parse, so items_in and total_in return 0 or -1
// instead of throwing.
json::value parsed(const Answer& a) {
  try {
    return json::parse(a.body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The length of the array under key, or 0 when the value is not an object or the key is missing or
// not an array.
std::size_t items_in(const json::value& v, const char* key = "items") {
  if (const auto* o = v.if_object())
    if (const auto* a = o->if_contains(key); a && a->is_array()) return a->as_array().size();
  return 0;
}

// -1 marks a missing or non-integer total, so any check asking for at least one result fails on
// it.
std::int64_t total_in(const json::value& v) {
  if (const auto* o = v.if_object())
    if (const auto* t = o->if_contains("total"); t && t->is_int64()) return t->as_int64();
  return -1;
}

// ---- the report -----------------------------------------------------------------

std::string mib(long kib) { return fmt::format("{:.1f} MiB", kib / 1024.0); }

// Runs the command through the shell, gathers its output and trims trailing newlines and blanks. A
// command that cannot be started gives an empty string.
std::string run_command(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string thousands(std::int64_t n) {
  auto s = std::to_string(n);
  // Inserts a comma every three digits counting from the right: 1234567 gives 1,234,567.
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(i, ",");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Drives vellumcrest-server on a generated clinic and reports"};
  std::string data, server_bin, report, commit;
  int connections = 32;
  double route_seconds = 5, mix_seconds = 20, open_seconds = 10, open_route_rate = 50;
  std::vector<double> open_rates = {50, 100, 200};
  bool no_rate_search = false;
  // Each owner aggregate read is made this many times; 0 or less skips them.
  int aggregate_repeats = 30;
  cli.add_option("--data", data, "data folder made by bench_generate")->required();
  cli.add_option("--server", server_bin, "the vellumcrest-server binary")->required();
  cli.add_option("--connections", connections, "concurrent keep-alive connections");
  cli.add_option("--route-seconds", route_seconds, "length of each single-route phase");
  cli.add_option("--mix-seconds", mix_seconds, "length of the mixed phase");
  cli.add_option("--open-seconds", open_seconds, "length of each open-loop phase");
  cli.add_option("--open-rates", open_rates, "open-loop rates of the mix (actions a second)")
      ->delimiter(',');
  cli.add_option("--open-route-rate", open_route_rate, "open-loop rate of each single route");
  cli.add_flag("--no-rate-search", no_rate_search,
               "skip the search for the highest rate the mix keeps p99 under 25 ms at");
  cli.add_option("--aggregate-repeats", aggregate_repeats,
                 "times each of the owner's aggregate reads is made (0: none)");
  cli.add_option("--report", report, "Markdown file to write the report to");
  cli.add_option("--commit", commit, "commit named in the report (default: git describe)");
  CLI11_PARSE(cli, argc, argv);

  // The data folder is made absolute; bench.json, bench.env and server.log are all found from it.
  const fs::path dir = fs::absolute(data);
  const auto m = Manifest::load(dir / "bench.json");
  const auto env = read_env_file(dir / "bench.env");
  const auto db_file = env.at("DATABASE_URL").substr(std::string("sqlite:///").size());
  // A file that cannot be sized counts as 0 bytes, so a missing -wal file adds nothing.
  const auto file_size = [](const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? std::uintmax_t{0} : n;
  };
  // Adds SQLite's write-ahead log, which can hold pages not yet copied into the main file.
  const auto db_bytes = file_size(db_file) + file_size(db_file + "-wal");
  // Without --commit the report names the output of git describe on the source tree, which is
  // empty if git fails.
  if (commit.empty())
    commit = run_command("git -C " + vc::core::source_dir().string() +
                         " describe --always --dirty --abbrev=10 2>/dev/null");

  std::vector<Check> checks;
  std::vector<PhaseResult> results;
  // The open loop: each route alone, the mix at the set rates, and the steps
  // of the search for the highest rate that keeps the mix's p99 under 25 ms.
  std::vector<PhaseResult> open_routes, open_mix, rate_steps;
  std::optional<double> best_rate;
  // The owner's aggregate reads over the whole history, one after another.
  std::vector<std::pair<std::string, Stats>> aggregates;
  Stats first_build;
  std::chrono::microseconds cold{};
  // In KiB, as /proc reports them. They stay 0 when the run throws before they are read.
  long rss_rest = 0, rss_end = 0, rss_after = 0, rss_peak = 0;
  int server_exit = 0;
  // Anything thrown in here becomes a failed "load run" check. The report is still written with
  // the phases finished so far, and the Server destructor stops the child.
  try {
    Server server(server_bin, dir, free_port());
    // Waits up to 60 s; the report judges the result against a 1 s target.
    cold = server.wait_healthy(std::chrono::seconds(60));
    const auto port = server.port();

    const auto& sign_in = m.raw.at("sign_in").as_object();
    Client anon(port, "");
    const auto login =
        anon.call("POST", "/auth/login",
                  json::serialize(json::object{{"email", sign_in.at("email")},
                                               {"password", sign_in.at("password")}}));
    std::string token;
    // A token is read only from a 200 answer. Without a token the run stops here, before any load.
    if (login.status == 200) token = std::string(parsed(login).at("token").as_string());
    checks.push_back({"front desk signs in", login.status == 200 && !token.empty(),
                      std::to_string(login.status)});
    if (token.empty()) throw std::runtime_error("sign-in failed: " + login.body.substr(0, 300));
    // Resident memory once signed in, before any load.
    rss_rest = server.rss_kib().first;

    // The generated clinic, read back through the API before any load.
    Client c(port, token);
    // One Recorder serves every warm-up read; its errors become failed checks below.
    Recorder warm;
    const auto day = timed(c, warm, "diary", "GET",
                           "/appointments?date_from=" + m.busy_day +
                               "T00:00:00&date_to=" + day_after(m.busy_day, 1) + "T00:00:00",
                           "", {200});
    const auto diary = parsed(day);
    checks.push_back({fmt::format("the busy day lists its {} visits", m.busy_day_visits),
                      static_cast<std::int64_t>(items_in(diary)) == m.busy_day_visits,
                      std::to_string(items_in(diary))});
    // The busy day's open visits: the slots that booking aims at for its refused one-in-six.
    std::vector<Taken> taken;
    if (const auto* items = diary.is_object() ? diary.as_object().if_contains("items") : nullptr)
      for (const auto& v : items->as_array()) {
        const auto& o = v.as_object();
        // Open visits block their chair for a booking and a back-dated visit alike.
        const std::string status(o.at("status").as_string());
        if (status == "scheduled" || status == "confirmed" || status == "arrived" ||
            status == "in_chair")
          taken.push_back({std::string(o.at("starts_at").as_string()), o.at("chair").as_int64()});
      }
    const auto frequent =
        parsed(timed(c, warm, "patient", "GET", "/patients/" + m.frequent_patient, "", {200}));
    // The check expects at most 50 visits in the patient view: with 80 visits it expects 50, with
    // 12 it expects 12.
    const auto shown = std::min<std::int64_t>(50, m.frequent_visits);
    checks.push_back({fmt::format("the frequent patient shows {} latest visits", shown),
                      static_cast<std::int64_t>(items_in(frequent, "appointments")) == shown,
                      std::to_string(items_in(frequent, "appointments"))});
    // The commonest surname is on a few in a hundred patients.
    const auto patients = m.raw.at("counts").at("patients").as_int64();
    // The first search name must find at least one patient in fifty, so 200 with 10000 patients.
    // The first digit string must find at least one.
    for (const auto& [q, least] : std::vector<std::pair<std::string, std::int64_t>>{
             {m.names.front(), patients / 50}, {m.digits.front(), 1}}) {
      const auto found =
          parsed(timed(c, warm, "search", "GET", "/patients?q=" + url_encode(q), "", {200}));
      checks.push_back({fmt::format("a search for '{}' finds at least {}", q, least),
                        total_in(found) >= least, std::to_string(total_in(found))});
    }
    // The day's first build makes the messages still missing; every later
    // call finds them made.
    const auto t0 = Clock::now();
    // Timed again around this call alone, so the first build keeps its own figure apart from the
    // phases.
    const auto built = timed(c, warm, "build", "POST", "/messages/build-today", "", {200});
    // A one-sample Stats: its p50 is this call's time, and its error count is 1 when the answer
    // was not 200.
    first_build = stats_of(
        {static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count())},
        built.status == 200 ? 0 : 1, 0);
    checks.push_back({"the day's first build-today answers", built.status == 200,
                      std::to_string(built.status) + " " + built.body.substr(0, 120)});
    // The first build should have queued messages, so an empty list fails the check.
    const auto queue = parsed(timed(c, warm, "today", "GET", "/messages/today", "", {200}));
    checks.push_back(
        {"today's messages are listed", items_in(queue) > 0, std::to_string(items_in(queue))});
    for (const auto& e : warm.errors) checks.push_back({"warm-up request", false, e});

    // The aggregate rows appear only when bench.json names an owner sign-in.
    if (const auto* owner_in = m.raw.if_contains("owner_sign_in")) {
      // The owner_sign_in object is sent as the login body just as it stands.
      const auto owner_login = anon.call("POST", "/auth/login", json::serialize(*owner_in));
      checks.push_back(
          {"the owner signs in", owner_login.status == 200, std::to_string(owner_login.status)});
      if (owner_login.status == 200) {
        Client o(port, std::string(parsed(owner_login).at("token").as_string()));
        const std::vector<std::pair<std::string, std::string>> reads = {
            {"analytics, all time", "/analytics?preset=all"},
            {"analytics, last 365 days", "/analytics?preset=365"},
            {"revenue summary", "/revenue/summary"},
            {"day book of the busy day", "/books/day?day=" + m.busy_day},
        };
        // Each read is made aggregate_repeats times in a row on one connection. The server CPU
        // time over those repeats is divided by their count.
        for (const auto& [name, target] : reads) {
          Recorder rec;
          if (aggregate_repeats <= 0) break;
          const double cpu0 = server.cpu_seconds();
          for (int i = 0; i < aggregate_repeats; ++i) timed(o, rec, name, "GET", target, "", {200});
          std::vector<std::uint32_t> micros;
          for (const auto& s : rec.samples) micros.push_back(s.micros);
          aggregates.emplace_back(name, stats_of(std::move(micros), rec.errors.size(), 0));
          aggregates.back().second.cpu_ms =
              (server.cpu_seconds() - cpu0) * 1000 / aggregate_repeats;
          for (const auto& e : rec.errors) checks.push_back({name, false, e});
          std::cerr << fmt::format("  {:<34} p50 {:>7.2f} ms  p99 {:>7.2f} ms\n", name,
                                   aggregates.back().second.p50_ms,
                                   aggregates.back().second.p99_ms);
        }
      }
    }

    // Seconds to whole milliseconds: 2.5 gives 2500 ms.
    const auto length = [](double s) {
      return std::chrono::milliseconds(static_cast<long>(s * 1000));
    };
    const std::vector<Phase> phases = {
        {"search by name", &Desk::search_name},
        {"search by phone digits", &Desk::search_digits},
        {"patient read", &Desk::patient_read},
        {"patient read (frequent patient)", &Desk::frequent_read},
        {"diary of the busy day", &Desk::diary_day},
        // Every booking queues a confirmation for today: today's list is
        // read before the bookings of the run have grown it.
        {"today's messages", &Desk::messages_today},
        {"build-today (repeat)", &Desk::build_today},
        {"booking (201 or clash 409)", &Desk::booking},
        {"quotation → bill → payment", &Desk::money},
    };
    // Raised before every phase, so no two phases share a seed.
    std::uint64_t seed = 1;
    const auto show = [](const char* kind, const PhaseResult& r) {
      std::cerr << fmt::format(
          "  {} {:<34} {:>8.1f} req/s  p99 {:>7.2f} ms  max {:>7.2f} ms  "
          "cpu {:.2f} ms/req  errors {}\n",
          kind, r.name, r.total.per_second, r.total.p99_ms, r.total.max_ms, r.total.cpu_ms,
          r.total.errors);
    };
    // The open loop first, on the data as generated (the closed loop's
    // bookings and bills grow it).
    for (const auto& p : phases) {
      open_routes.push_back(run_open_phase(p.name, p.action, m, taken, server, token,
                                           open_route_rate, length(open_seconds), ++seed));
      show("open  ", open_routes.back());
    }
    // Each rate is formatted with {:g}, so 100 gives "mix at 100/s", the name the report looks
    // for.
    for (const double rate : open_rates) {
      open_mix.push_back(run_open_phase(fmt::format("mix at {:g}/s", rate), nullptr, m, taken,
                                        server, token, rate, length(open_seconds), ++seed));
      show("open  ", open_mix.back());
    }
    if (!no_rate_search) {
      // From 10/s up in steps of about a quarter until the p99 passes 25 ms
      // or errors appear.
      for (double rate = 10; rate <= 5000; rate = std::round(rate * 1.25 / 5) * 5) {
        // The rates run 10, 15, 20, 25, 30, 40, 50, 65 and so on. Each is 1.25 times the last,
        // rounded to a multiple of 5 with halves away from zero: 12.5 becomes 15 and 37.5 becomes
        // 40.
        rate_steps.push_back(run_open_phase(fmt::format("mix at {:g}/s", rate), nullptr, m, taken,
                                            server, token, rate, length(open_seconds), ++seed));
        show("search", rate_steps.back());
        const auto& t = rate_steps.back().total;
        // The first step over 25 ms or with errors ends the search. best_rate keeps the step
        // before it, and stays empty if the first step misses. The steps' errors are not added to
        // the run's error count below.
        if (t.p99_ms >= 25 || t.errors > 0) break;
        best_rate = rate;
      }
    }
    // The closed loop runs after every open-loop phase, so its bookings and bills reach the data
    // only once those are done.
    for (const auto& p : phases) {
      results.push_back(
          run_phase(p, m, taken, server, token, connections, length(route_seconds), ++seed));
      show("closed", results.back());
    }
    // The closed mix runs last, so results.back() is the mix that the by-route table reads.
    results.push_back(run_phase({"front-desk mix", nullptr}, m, taken, server, token, connections,
                                length(mix_seconds), ++seed));
    show("closed", results.back());
    // Read straight after the last phase, before the pause below.
    std::tie(rss_end, rss_peak) = server.rss_kib();
    // The server hands freed memory back every few seconds: what it keeps
    // once the clinic is quiet again is read after a pause.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    rss_after = server.rss_kib().first;
    // Stopped here rather than by the destructor, so the exit status can be checked.
    server_exit = server.stop();
    checks.push_back(
        {"the server shuts down cleanly", server_exit == 0, std::to_string(server_exit)});
  } catch (const std::exception& e) {
    // Also reached when the server fails to start or sign-in fails; the tables below then have
    // fewer rows.
    checks.push_back({"load run", false, e.what()});
  }

  // ---- the table ----
  const auto counts = m.raw.at("counts").as_object();
  // A count that bench.json lacks is shown as 0.
  const auto count = [&](const char* k) {
    const auto* v = counts.if_contains(k);
    return v ? thousands(v->as_int64()) : std::string("0");
  };
  std::string md;
  md += fmt::format("# Load run: {} scale\n\n", m.raw.at("scale").as_string());
  char when[64];
  const auto now = std::time(nullptr);
  // strftime over gmtime, so the time is UTC as labelled.
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  std::string load_average;
  // /proc/loadavg starts with the 1, 5 and 15 minute averages, followed by task counts and the
  // last process id.
  std::getline(std::ifstream("/proc/loadavg"), load_average);
  // The nested finds locate the third blank, so "0.52 0.58 0.59 1/467 12345" is cut to "0.52 0.58
  // 0.59".
  md += fmt::format(
      "Commit `{}`, {} cores, {}. Open loop: {:g} s per phase. Closed loop: {} connections on "
      "127.0.0.1, {:g} s per route, {:g} s of the mix. Load average at the end (1, 5, 15 min): "
      "{}.\n\n",
      commit, std::thread::hardware_concurrency(), when, open_seconds, connections, route_seconds,
      mix_seconds,
      load_average.substr(
          0, load_average.find(' ', load_average.find(' ', load_average.find(' ') + 1) + 1)));
  md += fmt::format(
      "Data: {} patients, {} appointments, {} bills ({} lines, {} payments, {} concessions, {} "
      "quotations), {} messages, {} recalls; busy day {} with {} visits; frequent patient with "
      "{} visits. Database {}.\n\n",
      count("patients"), count("appointments"), count("bills"), count("bill_items"),
      count("payments"), count("bill_concessions"), count("quotations"), count("messages"),
      count("recalls"), m.busy_day, m.busy_day_visits, m.frequent_visits,
      mib(static_cast<long>(db_bytes / 1024)));
  // Bold "missed" stands out in the rendered Markdown.
  const auto mark = [](bool ok) { return ok ? "met" : "**missed**"; };
  md += "| measure | value | target |\n|---|---|---|\n";
  md += fmt::format("| cold start to healthy `GET /health` | {:.0f} ms | under 1 s: {} |\n",
                    cold.count() / 1000.0, mark(cold < std::chrono::seconds(1)));
  md += fmt::format("| server RSS at rest (signed in) | {} | |\n", mib(rss_rest));
  md += fmt::format("| server RSS as the run ends (peak) | {} ({}) | |\n", mib(rss_end),
                    mib(rss_peak));
  // 64 MiB is 65536 KiB.
  md += fmt::format("| server RSS 6 s after the run | {} | under 64 MiB: {} |\n", mib(rss_after),
                    mark(rss_after < 64 * 1024));
  md += fmt::format("| the day's first build-today | {:.1f} ms | |\n\n", first_build.p50_ms);

  // A negative cpu_ms prints as an empty cell.
  const auto cpu = [](const Stats& st) {
    return st.cpu_ms < 0 ? std::string("") : fmt::format("{:.2f}", st.cpu_ms);
  };
  // Sums errors from the open-loop routes and rates, the closed loop and the aggregates; any one
  // of them fails the run.
  std::size_t errors = 0;
  // Every route of the mix under 10 ms at p99, build-today under 50 ms.
  const auto route_target = [](const std::string& route) {
    // Matches the mix's route name for build-today; every other route is held to 10 ms.
    return route == "build-today" ? 50.0 : 10.0;
  };

  if (!open_mix.empty() || !open_routes.empty()) {
    md +=
        "## Open loop\n\nRequests at a fixed rate on a constant schedule; each latency counts from "
        "the time its request was due, so a stall delays every request behind it and shows. A "
        "rate counts the front desk's actions a second (quotation → bill → payment is one action "
        "of five requests); req/s is what was sent. CPU ms/req is the server's user and system "
        "CPU time over the phase divided by its requests.\n\n";
    md +=
        "| the mix at | requests | req/s | p50 ms | p99 ms | max ms | errors | CPU ms/req | "
        "target |\n|---|---:|---:|---:|---:|---:|---:|---:|---|\n";
    for (const auto& r : open_mix) {
      errors += r.total.errors;
      std::string target;
      // Only the 100/s rate carries a target, and only when 100 is among the --open-rates.
      if (r.name == "mix at 100/s") {
        bool ok = r.total.errors == 0;
        // Met only if every route of the mix is under its own p99 limit, with no errors anywhere.
        for (const auto& [route, st] : r.by_route)
          ok = ok && st.p99_ms < route_target(route) && st.errors == 0;
        target =
            fmt::format("every route p99 < 10 ms, build-today < 50 ms, no errors: {}", mark(ok));
      }
      // substr(7) drops "mix at ", leaving for example "100/s".
      md += fmt::format("| {} | {} | {:.1f} | {:.2f} | {:.2f} | {:.2f} | {} | {} | {} |\n",
                        r.name.substr(7), r.total.requests, r.total.per_second, r.total.p50_ms,
                        r.total.p99_ms, r.total.max_ms, r.total.errors, cpu(r.total), target);
    }
    if (!rate_steps.empty()) {
      std::string steps;
      for (const auto& r : rate_steps)
        steps += fmt::format("{}{}: p99 {:.1f} ms{}", steps.empty() ? "" : "; ", r.name.substr(7),
                             r.total.p99_ms,
                             r.total.errors ? fmt::format(", {} errors", r.total.errors) : "");
      md += fmt::format(
          "\nThe highest rate of the mix with p99 under 25 ms and no errors: **{}** "
          "(steps of {:g} s: {}).\n",
          best_rate ? fmt::format("{:g} actions/s", *best_rate)
                    : std::string("none, the first step missed"),
          open_seconds, steps);
    }
    for (const auto& r : open_mix) {
      if (r.name != "mix at 100/s") continue;
      md +=
          "\nThe mix at 100/s by route:\n\n| route in the mix | requests | p50 ms | p99 ms | max "
          "ms | errors | target |\n|---|---:|---:|---:|---:|---:|---|\n";
      for (const auto& [route, st] : r.by_route)
        md += fmt::format("| {} | {} | {:.2f} | {:.2f} | {:.2f} | {} | p99 < {:g} ms: {} |\n",
                          route, st.requests, st.p50_ms, st.p99_ms, st.max_ms, st.errors,
                          route_target(route), mark(st.p99_ms < route_target(route)));
    }
    if (!open_routes.empty()) {
      md += fmt::format(
          "\nEach route alone at {:g}/s:\n\n| route | requests | p50 ms | p99 ms | "
          "max ms | errors | CPU ms/req |\n|---|---:|---:|---:|---:|---:|---:|\n",
          open_route_rate);
      for (const auto& r : open_routes) {
        errors += r.total.errors;
        md += fmt::format("| {} | {} | {:.2f} | {:.2f} | {:.2f} | {} | {} |\n", r.name,
                          r.total.requests, r.total.p50_ms, r.total.p99_ms, r.total.max_ms,
                          r.total.errors, cpu(r.total));
      }
    }
    md += "\n## Closed loop\n\n";
  }

  md += "| route | requests | req/s | p50 ms | p99 ms | max ms | errors | CPU ms/req | target |\n";
  md += "|---|---:|---:|---:|---:|---:|---:|---:|---|\n";
  // Only these read routes carry a 10 ms p99 target in the closed loop; the other single-route
  // phases have none.
  const std::set<std::string> ten_ms = {"search by name", "search by phone digits", "patient read",
                                        "patient read (frequent patient)", "diary of the busy day"};
  for (const auto& r : results) {
    errors += r.total.errors;
    std::string target;
    if (ten_ms.contains(r.name)) target = fmt::format("p99 < 10 ms: {}", mark(r.total.p99_ms < 10));
    if (r.name == "front-desk mix")
      target = fmt::format("p99 < 25 ms, no errors: {}",
                           mark(r.total.p99_ms < 25 && r.total.errors == 0));
    md += fmt::format("| {} | {} | {:.1f} | {:.2f} | {:.2f} | {:.2f} | {} | {} | {} |\n",
                      r.name == "front-desk mix" ? "**" + r.name + "**" : r.name, r.total.requests,
                      r.total.per_second, r.total.p50_ms, r.total.p99_ms, r.total.max_ms,
                      r.total.errors, cpu(r.total), target);
  }
  // Skips the breakdown when the run threw before the mix, since the last result is then a single
  // route with no by-route figures.
  if (!results.empty() && !results.back().by_route.empty()) {
    md += "\nThe mix by route (latency while everything else runs):\n\n";
    md += "| route in the mix | requests | req/s | p50 ms | p99 ms |\n|---|---:|---:|---:|---:|\n";
    for (const auto& [route, s] : results.back().by_route)
      md += fmt::format("| {} | {} | {:.1f} | {:.2f} | {:.2f} |\n", route, s.requests, s.per_second,
                        s.p50_ms, s.p99_ms);
  }
  if (!aggregates.empty()) {
    md += fmt::format(
        "\nThe owner's aggregate reads ({} in a row on one connection, before the load):\n\n",
        aggregate_repeats);
    md +=
        "| read | p50 ms | p99 ms | max ms | errors | CPU ms/req | target |\n"
        "|---|---:|---:|---:|---:|---:|---|\n";
    for (const auto& [name, s] : aggregates) {
      errors += s.errors;
      md += fmt::format("| {} | {:.2f} | {:.2f} | {:.2f} | {} | {} | p50 < 50 ms: {} |\n", name,
                        s.p50_ms, s.p99_ms, s.max_ms, s.errors, cpu(s), mark(s.p50_ms < 50));
    }
  }
  // The run fails on any counted error or any failed check.
  bool failed = errors > 0;
  std::string problems;
  for (const auto& c : checks)
    if (!c.ok) {
      failed = true;
      problems += fmt::format("- check failed: {} (saw {})\n", c.what, c.seen);
    }
  // Error texts from the rate-search steps are not listed here.
  for (const auto* set : {&open_routes, &open_mix, &results})
    for (const auto& r : *set)
      for (const auto& e : r.error_samples)
        problems += fmt::format("- error in {}: {}\n", r.name, e);
  if (!problems.empty()) md += "\n## Problems\n\n" + problems;

  std::cout << "\n" << md;
  if (!report.empty()) {
    // Creates the report's folder first; a relative path is taken from the working directory.
    fs::create_directories(fs::absolute(report).parent_path());
    std::ofstream(report) << md;
    std::cerr << "report written to " << report << "\n";
  }
  if (failed) std::cerr << "LOAD RUN FAILED: unexpected answers or failed checks (see above)\n";
  // A non-zero exit marks the run as failed.
  return failed ? 1 : 0;
}
