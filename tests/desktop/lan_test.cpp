// The network listener's pieces that need no listener: which addresses count
// as the clinic's own network, and the certificate this PC makes for itself.
#include "app/desktop/lan.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "app/core/settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_server.h"

namespace vc::desktop {
namespace {

namespace fs = std::filesystem;

TEST(LanAddresses, PrivateLoopbackAndLinkLocalAreTheClinicsOwn) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"172.15.0.1", false},
      {"192.168.1.20", true},
      {"192.169.1.20", false},
      {"127.0.0.2", true},
      {"169.254.10.1", true},
      {"8.8.8.8", false},
      {"198.51.100.2", false},
      {"100.64.0.1", false},
      {"::1", true},
      {"fe80::1", true},
      {"fe80::1%eth0", true},
      {"fd12:3456::1", true},
      {"2001:db8::1", false},
      {"::ffff:192.168.1.9", true},
      {"::ffff:8.8.8.8", false},
      {"localhost", false},
      {"", false},
      {"192.168.1", false},
      {"192.168.1.20 ", false},
  };
  for (const auto& [address, local] : cases)
    EXPECT_EQ(lan::is_local_network(address), local) << address;
  for (const auto& a : lan::local_addresses()) {
    EXPECT_TRUE(lan::is_local_network(a)) << a;
    EXPECT_NE(a.rfind("127.", 0), 0u) << a;
  }
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

Cert read_cert(const fs::path& file) {
  FILE* f = std::fopen(file.c_str(), "r");
  if (!f) return nullptr;
  Cert c(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return c;
}

std::string text_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> alt_names(X509* cert, bool* critical) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(
      cert, NID_subject_alt_name, critical ? reinterpret_cast<int*>(critical) : nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const auto* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS)
      out.push_back(
          "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName))));
    if (n->type == GEN_IPADD) {
      const auto* d = ASN1_STRING_get0_data(n->d.iPAddress);
      out.push_back("IP:" + std::to_string(d[0]) + "." + std::to_string(d[1]) + "." +
                    std::to_string(d[2]) + "." + std::to_string(d[3]));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

class LanCertificate : public ::testing::Test {
 protected:
  test::TempDir dir;
  core::SettingsPtr saved = core::settings();
  void SetUp() override {
    auto s = *saved;
    s.data_dir = dir.path().string();
    core::install_settings(s);
  }
  void TearDown() override { core::install_settings(*saved); }
};

TEST_F(LanCertificate, IsAP256SelfSignedCertificateForThisPcsNamesAndAddresses) {
  EXPECT_EQ(lan::fingerprint(), "");
  const auto files = lan::ensure_cert({"192.168.1.20"});
  EXPECT_EQ(files.cert, dir.path() / "lan-cert.pem");
  EXPECT_EQ(files.key, dir.path() / "lan-key.pem");
  const auto key_text = text_of(files.key);
  EXPECT_EQ(key_text.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);  // PKCS#8, not encrypted
  struct stat st {};
  ASSERT_EQ(::stat(files.key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  auto cert = read_cert(files.cert);
  ASSERT_TRUE(cert);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_TRUE(pub);
  EXPECT_TRUE(EVP_PKEY_is_a(pub, "EC"));
  char group[64] = {};
  EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);  // self-signed
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  char cn[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  EXPECT_EQ(std::string(cn), ("Vellumcrest Clinic (" + lan::host_name() + ")").substr(0, 64));
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);

  int san_critical = -1;
  auto* raw = X509_get_ext_d2i(cert.get(), NID_subject_alt_name, &san_critical, nullptr);
  GENERAL_NAMES_free(static_cast<GENERAL_NAMES*>(raw));
  EXPECT_EQ(san_critical, 0);
  EXPECT_EQ(alt_names(cert.get(), nullptr),
            (std::vector<std::string>{"DNS:" + lan::host_name(), "DNS:localhost", "IP:192.168.1.20",
                                      "IP:127.0.0.1"}));
  int bc_critical = -1;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert.get(), NID_basic_constraints, &bc_critical, nullptr));
  ASSERT_TRUE(bc);
  EXPECT_EQ(bc->ca, 0);
  EXPECT_EQ(bc_critical, 1);
  BASIC_CONSTRAINTS_free(bc);

  // Valid from a day ago for ten years.
  const std::time_t now = std::time(nullptr);
  int days = 0, secs = 0;
  ASSERT_EQ(
      ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())),
      1);
  EXPECT_EQ(days, 3651);
  std::time_t day_ago = now - 86400 + 120;
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(cert.get()), &day_ago), 0);

  // The fingerprint: the certificate's SHA-256, 24 hex digits in groups of four.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  X509_digest(cert.get(), EVP_sha256(), md, &len);
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02X%02X", md[0], md[1]);
  const auto fp = lan::fingerprint();
  EXPECT_TRUE(std::regex_match(fp, std::regex("([0-9A-F]{4} ){5}[0-9A-F]{4}"))) << fp;
  EXPECT_EQ(fp.substr(0, 4), hex);
}

TEST_F(LanCertificate, IsKeptWhileItNamesEveryAddressAndReplacedOtherwise) {
  lan::ensure_cert({"192.168.1.20"});
  const auto first = text_of(dir.path() / "lan-cert.pem");
  // The same address, or fewer: kept.
  lan::ensure_cert({"192.168.1.20"});
  lan::ensure_cert({});
  EXPECT_EQ(text_of(dir.path() / "lan-cert.pem"), first);
  // The PC's address changed: a new certificate that names it.
  lan::ensure_cert({"192.168.1.20", "10.0.0.7"});
  const auto second = text_of(dir.path() / "lan-cert.pem");
  EXPECT_NE(second, first);
  auto cert = read_cert(dir.path() / "lan-cert.pem");
  const auto names = alt_names(cert.get(), nullptr);
  EXPECT_NE(std::find(names.begin(), names.end(), "IP:10.0.0.7"), names.end());
  // Unreadable: replaced, and said so.
  test::LogCapture logs;
  std::ofstream(dir.path() / "lan-cert.pem") << "not a certificate";
  lan::ensure_cert({"192.168.1.20"});
  EXPECT_TRUE(read_cert(dir.path() / "lan-cert.pem"));
  EXPECT_TRUE(logs.contains("LAN certificate unreadable; making a new one"));
}

}  // namespace
}  // namespace vc::desktop
