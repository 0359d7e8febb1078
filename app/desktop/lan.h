// Sharing the records with other PCs on the clinic's own network: a second
// listener, HTTPS with a certificate made on this PC, on all interfaces, whose
// requests carry the network mark and pass the network guard. The switch and
// the paired PCs live in the state file, never in the database.
#pragma once

#include <boost/json.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/http/message.h"
#include "app/http/transport.h"

namespace vc::desktop::lan {

inline constexpr unsigned short PORT_DEFAULT = 47814;

inline constexpr const char* MAIN_PC_ONLY = "This can only be done on the main PC";
inline constexpr const char* USE_NETWORK_ADDRESS = "Connect through the clinic network address";
inline constexpr const char* SWITCHED_OFF = "Network access is switched off on the main PC";
inline constexpr const char* NOT_LOCAL = "Only PCs on the clinic's own network can connect";
inline constexpr const char* NOT_PAIRED = "This PC is not connected to the clinic yet";

// VC_LAN_PORT when it holds a whole number, else PORT_DEFAULT.
unsigned short port();
bool enabled();
void set_enabled(bool on);

// Private, loopback or link-local; an IPv4-mapped IPv6 address is judged as
// the IPv4 address; anything that is not an IP address is false.
bool is_local_network(std::string_view address);
// This PC's addresses on private networks (not loopback), each once.
std::vector<std::string> local_addresses();
std::string host_name();

struct CertFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};
// lan-cert.pem and lan-key.pem in the data folder, made anew unless the pair
// there expires more than 30 days from now and names every address given.
CertFiles ensure_cert(const std::vector<std::string>& addresses);
CertFiles ensure_cert();
// SHA-256 of the certificate, the first 24 upper-case hex digits in groups of
// four; empty when there is no certificate.
std::string fingerprint();

// Called once the application answers: remembers how to serve it and starts
// the listener when the switch is on.
void attach(http::Dispatch dispatch, http::TransportLimits limits);
// Forgets the application (tests, and the end of the program).
void detach();
void start();
void stop();
bool listening();
boost::json::object status();

// The network guard. Nothing when the request may pass; otherwise the
// refusal, {"detail", "code"} with its status.
std::optional<http::Response> guard(const http::Request& req, bool desktop);

// The path without a leading "/api" when it begins with "/api/".
bool path_starts(std::string_view path, std::string_view prefix);

}  // namespace vc::desktop::lan
