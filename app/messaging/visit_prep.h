// Visit preparation: the short "Before you come" block a reminder carries for
// its treatment. Logistics only, never medication advice. It is appended to
// the rendered text rather than being a placeholder, so that a clinic's stored
// template bodies (which seeding never rewrites) still receive it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vc::messaging {

struct PrepEntry {
  std::string_view slug;
  std::vector<std::string_view> en;
  std::vector<std::string_view> hi;  // as many lines as `en`, same sense and order
};

extern const std::vector<PrepEntry> PREP;

inline constexpr std::string_view HEADING_EN = "Before you come:";
inline constexpr std::string_view HEADING_HI = "आने से पहले:";

// The lines for a treatment in `lang` ("hi"), else English; empty for a slug
// without an entry.
std::vector<std::string> lines(std::string_view slug, std::string_view lang);
// The heading and the lines as bullets, or "" when there are no lines.
std::string block(std::string_view slug, std::string_view lang);
// `text` with the block after a blank line, or `text` unchanged without one.
std::string append_to(std::string text, std::string_view slug, std::string_view lang);
// The treatment slugs with preparation lines, sorted.
std::vector<std::string> covered();

}  // namespace vc::messaging
