/*
 * Provides ASCII-only trimming, case folding and digit extraction together with UTF-8 helpers.
 * utf8_length and first_chars only skip bytes of the form 10xxxxxx and never validate.
 * first_grapheme, is_clean_text and clean_text go through sequence_length, which rejects overlong
 * forms, surrogates, values past U+10FFFF, truncated sequences and NUL.
 */
#include "app/core/text.h"

namespace vc::core {

namespace {
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// For é, stored as C3 A9, C3 starts a character and A9 does not, so utf8_length("é") is 1; a stray
// byte still counts as one character.
bool starts_char(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }
}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string digits_of(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if (starts_char(c)) ++n;
  return n;
}

// Returns the bytes before the (n+1)th character start. For "héllo" (h C3 A9 l l o) with n=2, the
// cut falls at byte 3 and gives "hé"; text of n characters or fewer comes back whole.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (starts_char(s[i]) && chars++ == n) return std::string(s.substr(0, i));
  return std::string(s);
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, 0 when
// there is none. NUL counts as malformed here.
std::size_t sequence_length(std::string_view s, char32_t* cp = nullptr) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == 0) return 0;
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  }
  // C3 A9 gives n=2 and v=(0x03<<6)|0x29=0xE9, which is at least 0x80, so the length is 2. C0 80
  // decodes to 0, below min, so that overlong form returns 0.
  std::size_t n;
  char32_t v;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  if (cp) *cp = v;
  return n;
}

// Marks drawn onto the letter before them: general combining marks, the
// Devanagari vowel signs, nasalisation and virama, and the joiners.
bool is_combining(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0900 && c <= 0x0903) ||
         (c >= 0x093A && c <= 0x094F && c != 0x093D) || (c >= 0x0951 && c <= 0x0957) ||
         (c >= 0x0962 && c <= 0x0963) || c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F);
}

}  // namespace

// An empty string comes back when the text begins with a malformed sequence or NUL; the loop stops
// at the first following sequence that is malformed or is not a combining mark.
std::string first_grapheme(std::string_view s) {
  const auto first = sequence_length(s);
  if (first == 0) return {};
  std::size_t end = first;
  while (end < s.size()) {
    char32_t cp = 0;
    const auto n = sequence_length(s.substr(end), &cp);
    if (n == 0 || !is_combining(cp)) break;
    end += n;
  }
  return std::string(s.substr(0, end));
}

// An empty string counts as clean.
bool is_clean_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto n = sequence_length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Only the offending byte is skipped, so "\xC3(" becomes U+FFFD followed by "(": scanning resumes
// at the very next byte rather than after the whole broken sequence.
std::string clean_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto n = sequence_length(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace vc::core
