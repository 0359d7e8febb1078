#include "app/messaging/wa_link.h"

namespace vc::messaging {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-' || c == '~' || c == '/';
}

// Every byte but the unreserved ones, so spaces are %20 (a "+" would reach
// the patient as a plus sign) and each byte of Devanagari is escaped.
std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::string wa_number(std::string_view phone) {
  std::string digits;
  for (const char c : phone)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() == 10) return "91" + digits;
  if (digits.starts_with("091")) return digits.substr(1);
  return digits;
}

std::string wa_link(std::string_view phone, std::string_view text) {
  return std::string(WA_HOST) + "/" + wa_number(phone) + "?text=" + percent_encode(text);
}

}  // namespace vc::messaging
