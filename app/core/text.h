// Small text helpers shared by every area. ASCII-only case folding on purpose:
// names and e-mail addresses in other scripts are compared as typed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vc::core {

// Without leading and trailing ASCII white space.
std::string_view trim(std::string_view s);
// A-Z folded to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view s);
// The digits 0-9 of `s`, in order.
std::string digits_of(std::string_view s);
// Characters (code points) of UTF-8 text, not bytes.
std::size_t utf8_length(std::string_view s);
// The first `n` characters of UTF-8 text, never splitting one.
std::string first_chars(std::string_view s, std::size_t n);
// The first letter as a reader sees it: one character with the combining
// marks that follow it ("रा" of "राम", not its first byte).
std::string first_grapheme(std::string_view s);
// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF)
// without NUL characters: what both databases and every JSON reader accept.
bool is_clean_text(std::string_view s);
// `s` with each invalid UTF-8 sequence and each NUL replaced by U+FFFD.
std::string clean_text(std::string_view s);

}  // namespace vc::core
