/*
 * Runs the optional second HTTPS listener that lets other PCs on the clinic's private network use
 * this one, and decides which of their requests may pass. A process-wide Runner, guarded by its
 * mutex, holds the dispatch and limits given to attach, the live server and the last start error.
 * start does nothing until attach has run, and detach stops the server before it forgets the
 * dispatch. Before each start, ensure_cert keeps or remakes a self-signed P-256 certificate whose
 * subject alternative names cover this PC's private addresses. guard runs per request and checks
 * the switch from the state file, the peer's address and the pairing cookie, then records a
 * sighting for approved devices.
 */
#include "app/desktop/lan.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>

#include "app/core/log.h"
#include "app/core/settings.h"
#include "app/desktop/pairing.h"
#include "app/desktop/state_file.h"
#include "app/money/bill_documents.h"

namespace vc::desktop::lan {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vellumcrest.lan"); }

// Deleter that lets unique_ptr release an OpenSSL object through its matching free function, so
// every early return or throw below frees what was made.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
void free_names(GENERAL_NAMES* n) { GENERAL_NAMES_free(n); }
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES, free_names>>;

// Process-wide listener state, read and written only under mutex. bound is the port that listen
// reported, and error keeps the message from the last failed start until a later start succeeds or
// detach clears it.
struct Runner {
  std::mutex mutex;
  bool attached = false;
  http::Dispatch dispatch;
  http::TransportLimits limits;
  std::unique_ptr<http::Server> server;
  unsigned short bound = 0;
  std::string error;
};
// Function-local static: built on first use and shared by every call in the process.
Runner& runner() {
  static Runner r;
  return r;
}

// The lan object of the state file, or an empty object when it is missing or not an object, so
// callers can read and add keys without further checks.
json::object lan_object() {
  const auto st = state::load();
  if (const auto* v = st.if_contains("lan"); v && v->is_object()) return v->as_object();
  return {};
}

std::optional<std::array<unsigned char, 4>> parse_v4(std::string_view text) {
  std::array<unsigned char, 4> out{};
  if (inet_pton(AF_INET, std::string(text).c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<std::array<unsigned char, 16>> parse_v6(std::string_view text) {
  // Drops an IPv6 zone suffix such as %eth0 before parsing, so a link-local peer address that
  // carries its interface still parses.
  if (const auto pct = text.find('%'); pct != std::string_view::npos) text = text.substr(0, pct);
  std::array<unsigned char, 16> out{};
  if (inet_pton(AF_INET6, std::string(text).c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

// True for 10/8, 127/8, 172.16/12, 192.168/16 and 169.254/16. The 172 test masks the second byte's
// upper nibble: 172.31.x.x gives 31 & 0xF0 = 16 and passes, while 172.32.x.x gives 32 and fails.
bool v4_local(const std::array<unsigned char, 4>& a) {
  return a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254);
}

// Loopback means 127/8, ::1, or an IPv4-mapped ::ffff:127.x.x.x, where a mapped address is ten
// zero bytes followed by 0xFF 0xFF. Text that is not an IP address is false.
bool is_loopback(std::string_view address) {
  if (auto v4 = parse_v4(address)) return (*v4)[0] == 127;
  if (auto v6 = parse_v6(address)) {
    static const std::array<unsigned char, 16> one = {0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 1};
    if (*v6 == one) return true;
    const bool mapped = std::all_of(v6->begin(), v6->begin() + 10, [](auto b) { return b == 0; }) &&
                        (*v6)[10] == 0xFF && (*v6)[11] == 0xFF;
    return mapped && (*v6)[12] == 127;
  }
  return false;
}

bool is_ip(std::string_view address) { return parse_v4(address) || parse_v6(address); }

// Every guard refusal is a 403 whose JSON body carries the readable detail and a machine code.
http::Response refusal(const char* code, const char* detail) {
  return http::Response::json(json::object{{"detail", detail}, {"code", code}}, 403);
}

// Turns a subject-alternative-name IP entry back into text so it can be compared with the strings
// from local_addresses. A length other than 4 or 16 bytes gives an empty string.
std::string ip_text(const ASN1_OCTET_STRING* ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  const int len = ASN1_STRING_length(ip);
  const auto* data = ASN1_STRING_get0_data(ip);
  if (len == 4) inet_ntop(AF_INET, data, buf, sizeof buf);
  if (len == 16) inet_ntop(AF_INET6, data, buf, sizeof buf);
  return buf;
}

// Null when the file cannot be opened or holds no PEM certificate; ensure_cert treats both cases
// as unreadable.
X509Ptr read_cert(const fs::path& file) {
  BioPtr bio(BIO_new_file(file.c_str(), "r"));
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// A stored certificate is kept only if it is still valid 30 days from now and its IP names include
// every wanted address. X509_cmp_time gives 0 or less when notAfter falls at or before the limit,
// so one that expires in 20 days is replaced, as is one missing a newly found address. An empty
// address list always passes the name test.
bool reusable(X509* cert, const std::vector<std::string>& addresses) {
  // Expires more than 30 days from now.
  std::time_t limit = std::time(nullptr) + 30L * 86400;
  if (X509_cmp_time(X509_get0_notAfter(cert), &limit) <= 0) return false;
  NamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  std::vector<std::string> ips;
  if (names)
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
      const auto* n = sk_GENERAL_NAME_value(names.get(), i);
      if (n->type == GEN_IPADD) ips.push_back(ip_text(n->d.iPAddress));
    }
  return std::all_of(addresses.begin(), addresses.end(), [&](const std::string& a) {
    return std::find(ips.begin(), ips.end(), a) != ips.end();
  });
}

// Appends one subject-alternative-name entry. Ownership passes downward: set0 hands the string to
// the name, and the push hands the name to the stack that NamesPtr frees. IP text that
// a2i_IPADDRESS cannot parse is skipped without an error.
void add_name(GENERAL_NAMES* names, int type, const std::string& value) {
  GENERAL_NAME* n = nullptr;
  if (type == GEN_DNS) {
    auto* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, value.data(), static_cast<int>(value.size()));
    n = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(n, GEN_DNS, s);
  } else {
    auto* ip = a2i_IPADDRESS(value.c_str());
    if (!ip) return;
    n = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(n, GEN_IPADD, ip);
  }
  sk_GENERAL_NAME_push(names, n);
}

void make_cert(const CertFiles& files, const std::vector<std::string>& addresses) {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw std::runtime_error("could not make a P-256 key");
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  {
    std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>> serial(BN_new());
    BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
  }
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400L);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 86400);
  X509_set_pubkey(cert.get(), key.get());
  const auto host = host_name();
  std::string cn = "Vellumcrest Clinic (" + host + ")";
  // 64 characters is the X.509 upper bound for a common name.
  if (cn.size() > 64) cn.resize(64);
  auto* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);

  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!host.empty()) add_name(names.get(), GEN_DNS, host);
  add_name(names.get(), GEN_DNS, "localhost");
  for (const auto& a : addresses) add_name(names.get(), GEN_IPADD, a);
  add_name(names.get(), GEN_IPADD, "127.0.0.1");
  X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT);
  BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
  bc->ca = 0;
  X509_add1_ext_i2d(cert.get(), NID_basic_constraints, bc, 1, X509V3_ADD_DEFAULT);
  BASIC_CONSTRAINTS_free(bc);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    throw std::runtime_error("could not sign the certificate");

  // The key first, readable by this user only; then the certificate.
  {
    // With umask 077 a newly created key file is 0600 from the start. The chmod afterwards covers
    // a key file that already existed, because opening it for writing does not change its mode.
    const auto old = ::umask(077);
    BioPtr out(BIO_new_file(files.key.c_str(), "w"));
    ::umask(old);
    if (!out ||
        PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
      throw std::runtime_error("could not write " + files.key.string());
  }
  ::chmod(files.key.c_str(), 0600);
  BioPtr out(BIO_new_file(files.cert.c_str(), "w"));
  if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1)
    throw std::runtime_error("could not write " + files.cert.string());
}

// Both files live in the data folder named by settings.
CertFiles cert_files() {
  const fs::path dir = core::settings()->data_path();
  return {dir / "lan-cert.pem", dir / "lan-key.pem"};
}

// IPv6 text contains ':' and must be bracketed in a URL, so fe80::1 becomes [fe80::1].
std::string url_host(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

}  // namespace

// Only plain digits, five at most, are accepted, and then only up to 65535: "8443" gives 8443,
// while "70000", "-1" or "84a3" fall back to PORT_DEFAULT.
unsigned short port() {
  if (const char* v = std::getenv("VC_LAN_PORT")) {
    const std::string text = v;
    if (!text.empty() && text.size() <= 5 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const auto n = std::stoul(text);
      if (n <= 65535) return static_cast<unsigned short>(n);
    }
  }
  return PORT_DEFAULT;
}

// A missing or non-boolean value counts as off.
bool enabled() {
  const auto lan = lan_object();
  const auto* v = lan.if_contains("enabled");
  return v && v->is_bool() && v->as_bool();
}

// Holds the state file's lock across the read and the write, as the pairing writers do, so a
// device change is not lost when the lan object is written back whole.
void set_enabled(bool on) {
  auto lock = state::lock();
  auto lan = lan_object();
  lan["enabled"] = on;
  state::update({{"lan", std::move(lan)}});
}

// IPv6 ranges accepted: ::1, fc00::/7 unique-local (first byte 0xFC or 0xFD) and fe80::/10
// link-local.
bool is_local_network(std::string_view address) {
  if (auto v4 = parse_v4(address)) return v4_local(*v4);
  if (auto v6 = parse_v6(address)) {
    const auto& a = *v6;
    const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](auto b) { return b == 0; }) &&
                        a[10] == 0xFF && a[11] == 0xFF;
    if (mapped) return v4_local({a[12], a[13], a[14], a[15]});
    const bool loopback =
        std::all_of(a.begin(), a.begin() + 15, [](auto b) { return b == 0; }) && a[15] == 1;
    return loopback || (a[0] & 0xFE) == 0xFC || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);
  }
  return false;
}

std::string host_name() {
  char buf[256] = {};
  // The last byte is left zero, so the result is terminated even when the name fills the buffer. A
  // failed call gives an empty name.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::vector<std::string> local_addresses() {
  std::vector<std::string> found;
  addrinfo hints{};
  // Both sources below collect IPv4 only.
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  if (getaddrinfo(host_name().c_str(), nullptr, &hints, &list) == 0) {
    for (auto* p = list; p; p = p->ai_next) {
      char buf[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
      found.emplace_back(buf);
    }
    freeaddrinfo(list);
  }
  // The address this PC would use towards the private network: a UDP socket
  // is connected, nothing is sent.
  if (const int fd = ::socket(AF_INET, SOCK_DGRAM, 0); fd >= 0) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1);
    inet_pton(AF_INET, "10.255.255.255", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      sockaddr_in me{};
      socklen_t len = sizeof me;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0) {
        char buf[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &me.sin_addr, buf, sizeof buf);
        found.emplace_back(buf);
      }
    }
    ::close(fd);
  }
  std::vector<std::string> out;
  for (const auto& a : found)
    if (is_local_network(a) && !is_loopback(a) && std::find(out.begin(), out.end(), a) == out.end())
      out.push_back(a);
  return out;
}

// An unreadable certificate is logged and remade. If either file of the pair is missing, both are
// made anew.
CertFiles ensure_cert(const std::vector<std::string>& addresses) {
  const auto files = cert_files();
  if (fs::exists(files.cert) && fs::exists(files.key)) {
    if (auto cert = read_cert(files.cert)) {
      if (reusable(cert.get(), addresses)) return files;
    } else {
      logger()->warn("LAN certificate unreadable; making a new one");
    }
  }
  make_cert(files, addresses);
  logger()->info("LAN certificate made for {} address(es)", addresses.size());
  return files;
}

CertFiles ensure_cert() { return ensure_cert(local_addresses()); }

// Takes the first 12 digest bytes and puts a space before every second byte after the first, so
// bytes AB CD EF 01 give "ABCD EF01".
std::string fingerprint() {
  auto cert = read_cert(cert_files().cert);
  if (!cert) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert.get(), EVP_sha256(), md, &len) != 1) return "";
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < 12 && i < len; ++i) {
    if (i > 0 && i % 2 == 0) out += ' ';
    out += HEX[md[i] >> 4];
    out += HEX[md[i] & 15];
  }
  return out;
}

// start is called after the lock is released because it takes the same non-recursive mutex itself.
void attach(http::Dispatch dispatch, http::TransportLimits limits) {
  {
    auto& r = runner();
    std::lock_guard lock(r.mutex);
    r.dispatch = std::move(dispatch);
    r.limits = std::move(limits);
    r.attached = true;
  }
  if (enabled()) start();
}

// stop runs before the lock is taken because it locks the mutex on its own.
void detach() {
  stop();
  auto& r = runner();
  std::lock_guard lock(r.mutex);
  r.attached = false;
  r.dispatch = nullptr;
  r.error.clear();
}

void start() {
  auto& r = runner();
  std::lock_guard lock(r.mutex);
  // Nothing happens before attach or while a server is already running, so repeated calls start at
  // most one server.
  if (!r.attached || r.server) return;
  const auto wanted = port();
  // The certificate, bind and start all run under the mutex. An exception leaves server null and
  // records the message in error, so status can show it and a later start tries again.
  try {
    const auto files = ensure_cert();
    auto server = std::make_unique<http::Server>(r.dispatch, r.limits);
    r.bound = server->listen("0.0.0.0", wanted, true,
                             http::TlsFiles{files.cert.string(), files.key.string()});
    server->start();
    r.server = std::move(server);
    r.error.clear();
    logger()->info("LAN listener on port {}", r.bound);
  } catch (const std::exception& e) {
    r.error = "Could not open port " + std::to_string(wanted) + " (" + e.what() + ")";
    logger()->warn("LAN listener stopped: {}", r.error);
  }
}

void stop() {
  // The server is moved out under the lock and stopped outside it, so listening and status are not
  // held up while it shuts down. A second stop finds nothing and does nothing.
  std::unique_ptr<http::Server> server;
  {
    auto& r = runner();
    std::lock_guard lock(r.mutex);
    server = std::move(r.server);
  }
  if (server) {
    server->stop();
    logger()->info("LAN listener stopped");
  }
}

bool listening() {
  auto& r = runner();
  std::lock_guard lock(r.mutex);
  return r.server != nullptr;
}

json::object status() {
  const bool on = enabled();
  bool attached, live;
  unsigned short bound;
  std::string error;
  {
    auto& r = runner();
    std::lock_guard lock(r.mutex);
    attached = r.attached;
    live = r.server != nullptr;
    // While live, the port shown is the one actually bound; otherwise it is the configured one.
    bound = live ? r.bound : port();
    error = r.error;
  }
  const auto suffix = ":" + std::to_string(bound) + "/";
  json::array addresses;
  for (const auto& a : local_addresses())
    addresses.push_back(json::string("https://" + url_host(a) + suffix));
  // restart_needed is true when the switch is on but no application is attached, so start cannot
  // run in this process.
  return json::object{{"enabled", on},
                      {"listening", live},
                      {"error", error},
                      {"restart_needed", on && !attached},
                      {"port", static_cast<std::int64_t>(bound)},
                      {"addresses", std::move(addresses)},
                      {"by_name", "https://" + host_name() + suffix},
                      {"fingerprint", fingerprint()},
                      {"devices", pairing::public_devices()}};
}

// Byte prefix test: any path that begins with the prefix matches.
bool path_starts(std::string_view path, std::string_view prefix) {
  return path.substr(0, prefix.size()) == prefix;
}

// Order matters. Requests from the loopback listener skip the network checks. Network requests are
// refused when the switch is off or the peer is outside local ranges. Next, the root and the open
// paths pass without a device, then an approved paired device is required, and main-PC-only paths
// are refused even for that device. Only a request that gets through all of these is recorded as a
// sighting.
std::optional<http::Response> guard(const http::Request& req, bool desktop) {
  if (!req.from_lan_listener) {
    // The loopback listener is this PC's own: anything else reaching it came
    // through some forwarding and is sent to the network listener instead.
    if (desktop && is_ip(req.peer_ip) && !is_loopback(req.peer_ip))
      return refusal("network_off", USE_NETWORK_ADDRESS);
    // Passes a loopback peer, a peer_ip that is not an IP address, and any request with desktop
    // false.
    return std::nullopt;
  }
  if (!enabled()) return refusal("network_off", SWITCHED_OFF);
  if (!is_local_network(req.peer_ip)) return refusal("not_local", NOT_LOCAL);
  const auto path = http::without_api_prefix(req.path);
  if (path.empty() || path == "/") return std::nullopt;
  for (const char* open : {"/console", "/media", "/public.css", "/public-brand.js", "/health",
                           "/desktop/state", "/desktop/logo", "/lan/pair"})
    if (path_starts(path, open)) return std::nullopt;
  const auto device = pairing::device_for(pairing::cookie_token(req.header("cookie")));
  // A pending device also has a matching token, so the lookup alone is not enough and approval
  // must be checked.
  if (!device || !device->approved()) return refusal("device_not_paired", NOT_PAIRED);
  for (const char* main_only :
       {"/desktop/restore", "/desktop/setup", "/desktop/account", "/desktop/network"})
    if (path_starts(path, main_only)) return refusal("main_pc_only", MAIN_PC_ONLY);
  pairing::touch(*device, req.peer_ip);
  return std::nullopt;
}

}  // namespace vc::desktop::lan
