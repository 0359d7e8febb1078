/*
 * Builds the head of an HTTP/1.x answer as a single string: the status line with Beast's reason
 * phrase, the answer's own headers after filtering, then the Content-Length and Connection lines
 * that the transport decides. response_head reserves its capacity once, before any text is
 * written. It reads WireHead and writes back to it only when it clears keep_alive.
 */
#include "app/http/wire.h"

#include <boost/beast/http/status.hpp>
#include <cctype>
#include <charconv>

namespace vc::http {

namespace {

// A header name is kept only if it is non-empty and every byte is a letter, a digit or one of
// kSpecial; any space, colon or control byte rejects the whole name.
bool is_token(std::string_view s) {
  static constexpr std::string_view kSpecial = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c) && kSpecial.find(ch) == std::string_view::npos) return false;
  }
  return true;
}

// Dropping CR, LF and NUL keeps a value on its own line, so a value cannot end its header early
// and start another.
void append_without_line_breaks(std::string& out, std::string_view v) {
  for (const char c : v)
    if (c != '\r' && c != '\n' && c != '\0') out += c;
}

void append_number(std::string& out, std::size_t n) {
  // 24 bytes is more than the 20 digits of the largest 64-bit size_t, so to_chars cannot run out
  // of room here.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

}  // namespace

std::string response_head(WireHead& wire, const Headers& headers) {
  namespace bhttp = boost::beast::http;
  std::string out;
  // 64 bytes cover the status line, the Content-Length and Connection lines and the closing blank
  // line; each header adds 4 for ": " and "\r\n".
  std::size_t size = 64;
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 4;
  out.reserve(size);

  // Any version other than 10 is written as HTTP/1.1.
  out += wire.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  append_number(out, static_cast<std::size_t>(wire.status));
  out += ' ';
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(wire.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";

  for (const auto& [name, value] : headers) {
    if (!is_token(name)) continue;
    // The answer's own framing headers are dropped, so the only length sent is the one taken from
    // wire.content_length.
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding")) continue;
    if (iequals(name, "connection")) {
      // This is a substring match, so "close" anywhere in the value counts. The answer's
      // Connection header is never copied; the transport writes its own line after the loop, once
      // keep_alive is settled.
      if (value.find("close") != std::string::npos) wire.keep_alive = false;
      continue;
    }
    out += name;
    out += ": ";
    append_without_line_breaks(out, value);
    out += "\r\n";
  }
  if (wire.content_length) {
    out += "Content-Length: ";
    append_number(out, *wire.content_length);
    out += "\r\n";
  }
  // HTTP/1.1 keeps a connection unless told otherwise; HTTP/1.0 closes it
  // unless told otherwise.
  if (!wire.keep_alive)
    out += "Connection: close\r\n";
  else if (wire.version == 10)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

}  // namespace vc::http
