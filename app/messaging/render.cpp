/*
 * Turns a message template and a patient into finished text. render picks the English or Hindi
 * body and builds a variable map from the patient's addressed name, site settings, clinic_vars'
 * clauses and the caller's context. It adds them in that order, so later sources overwrite earlier
 * ones, then hands the map to fill for a single substitution pass. The UTF-8 decoder and the blank
 * test feed words, which first_name uses to split a name on ASCII and Unicode spaces.
 */
#include "app/messaging/render.h"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <vector>

#include "app/core/json.h"
#include "app/core/settings.h"
#include "app/core/text.h"

namespace vc::messaging {

namespace {

constexpr std::array<std::string_view, 6> HONORIFICS = {"dr", "mr", "ms", "mrs", "smt", "shri"};

// Decodes one UTF-8 code point at `i`; returns its length in bytes (1 for a
// malformed byte, which is then taken as it is).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  // The lead byte decides the length: below 0x80 gives one byte, 110xxxxx two, 1110xxxx three and
  // 11110xxx four, while a continuation byte or any other byte gives 0.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
  // A bad lead byte, or a sequence running past the end, is taken as a single byte whose value is
  // the byte itself, so scanning always moves forward.
  if (len == 0 || i + len > s.size()) {
    cp = b;
    return 1;
  }
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      cp = b;
      return 1;
    }
    // Example: the bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0, the no-break space, with a length
    // of 2.
    cp = (cp << 6) | (c & 0x3F);
  }
  return len;
}

// Names typed on phones and pasted from documents carry non-breaking and other
// Unicode blanks, so those separate words as well as ASCII white space does.
bool is_blank(char32_t cp) {
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F)) return true;
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Returns views into s, valid only while the caller's string lives. Runs of blanks and leading or
// trailing blanks yield no empty words.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const auto len = decode(s, i, cp);
    if (is_blank(cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string plain_text(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "";
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    case boost::json::kind::double_: {
      // Amounts arrive as 1500.0 from some clients; a patient should read 1500.
      const double d = v.get_double();
      // The 1e15 bound keeps the cast within long long, so 1500.0 gives "1500", while 1500.5,
      // infinity and NaN go to fmt's formatting.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
        return std::to_string(static_cast<long long>(d));
      return fmt::format("{}", d);
    }
    case boost::json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    default:
      // Arrays and objects are inserted as their JSON text.
      return core::serialize(v);
  }
}

// One pass over the body: "{name}" is replaced by its value (empty when it has
// none), "{{" and "}}" are literal braces, and a stray brace stays as it is.
// Values are not scanned again, so a value holding braces is inserted verbatim.
std::string fill(std::string_view body, const Vars& vars) {
  std::string out;
  out.reserve(body.size() + 64);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // Doubled braces are checked first, so "{{name}}" renders as the literal "{name}" and is never
    // looked up.
    if ((c == '{' || c == '}') && i + 1 < body.size() && body[i + 1] == c) {
      out += c;
      ++i;
      continue;
    }
    if (c == '{') {
      // The search stops at the next brace of either kind, and if that is an opening brace this
      // one stays literal. Example: "{a{name}" keeps "{a" and fills "{name}".
      const auto close = body.find_first_of("{}", i + 1);
      if (close != std::string_view::npos && body[close] == '}') {
        if (auto it = vars.find(body.substr(i + 1, close - i - 1)); it != vars.end())
          out += it->second;
        // The placeholder is dropped even when its name is unknown, so "{nmae}" renders as
        // nothing.
        i = close;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string treatment_label(std::string_view slug) {
  for (const auto& [s, label] : TREATMENT_LABELS)
    if (s == slug) return std::string(label);
  return {};
}

std::string treatment_clause(std::string_view label, std::string_view lang) {
  if (label.empty()) return {};
  if (lang == "hi") return fmt::format(" के लिए ({})", label);
  return fmt::format(" for {}", label);
}

std::string first_name(std::string_view full_name) {
  const auto w = words(full_name);
  if (w.empty()) return {};
  // Trailing dots are removed only for the honorific test; the returned word keeps its dot, so
  // "Dr. Asha Rao" gives "Dr. Asha" and "Mr." alone gives "Mr.".
  auto head = core::ascii_lower(w[0]);
  while (!head.empty() && head.back() == '.') head.pop_back();
  const bool honorific = std::find(HONORIFICS.begin(), HONORIFICS.end(), head) != HONORIFICS.end();
  if (honorific && w.size() > 1) return fmt::format("{} {}", w[0], w[1]);
  return std::string(w[0]);
}

Vars clinic_vars(std::string_view reschedule_link) {
  // The snapshot is held until the return so that the references area and addr stay valid.
  const auto snapshot = core::settings();
  const auto& s = *snapshot;
  const std::string name = s.clinic_name.empty() ? "the clinic" : s.clinic_name;
  const std::string name_hi = s.clinic_name_hi.empty() ? name : s.clinic_name_hi;
  const std::string phone =
      s.clinic_phone_display.empty() ? s.clinic_phone : s.clinic_phone_display;
  const std::string& area = s.clinic_area;
  const std::string& addr = s.clinic_address_short;
  // The desktop edition has no public address: a link there would not open.
  const std::string link =
      !reschedule_link.empty() && s.public_links_enabled ? std::string(reschedule_link) : "";
  // Each clause is empty when its detail is missing, so a template can use "{phone_on}" without
  // reading " on " with no number after it.
  const auto when = [](bool present, std::string text) { return present ? text : std::string(); };
  const bool has_phone = !phone.empty();
  const bool has_link = !link.empty();
  return {
      {"clinic_name", name},
      {"clinic_name_hi", name_hi},
      {"clinic_phone", phone},
      {"address_block", when(!addr.empty(), addr + "\n")},
      {"phone_suffix", when(has_phone, ", " + phone)},
      {"phone_on", when(has_phone, " on " + phone)},
      {"phone_on_hi", when(has_phone, " " + phone + " पर")},
      {"phone_or", when(has_phone, ", or call " + phone)},
      {"phone_or_hi", when(has_phone, ", या " + phone + " पर कॉल करें")},
      {"area_suffix", when(!area.empty(), ", " + area)},
      {"signoff", s.clinic_signoff.empty() ? name : s.clinic_signoff},
      {"reschedule_line",
       has_link ? "Need to change it? " + link : "Need to change it? Just reply to this message."},
      {"reschedule_line_hi", has_link ? "समय बदलना हो तो: " + link : "समय बदलना हो तो यहीं जवाब दें।"},
      {"reschedule_pick", when(has_link, "You can pick a new time here: " + link + "\n")},
      {"reschedule_pick_hi", when(has_link, "नया समय यहाँ चुन सकते हैं: " + link + "\n")},
  };
}

Rendered render(const MessageTemplate& tpl, const patients::Patient& patient,
                const boost::json::object& ctx) {
  // lang_pref is compared lowercased, so "HI" counts as Hindi, and an empty preference means
  // English.
  const auto wanted =
      patient.lang_pref.empty() ? std::string("en") : core::ascii_lower(patient.lang_pref);
  Rendered out;
  // Hindi is used only when the patient wants it and the template has a Hindi body; otherwise
  // English is used, and lang_used reports which one was chosen.
  const bool hindi = wanted == "hi" && !tpl.body_hi.empty();
  out.lang_used = hindi ? "hi" : "en";
  const std::string& body = hindi ? tpl.body_hi : tpl.body_en;

  const auto snapshot = core::settings();

  const auto& s = *snapshot;
  Vars vars;
  vars["name"] = first_name(patient.name);
  vars["review_link"] = s.review_url;
  vars["site"] = s.site_url;
  std::string reschedule_link;
  if (auto it = ctx.find("reschedule_link"); it != ctx.end())
    reschedule_link = plain_text(it->value());
  for (auto& [k, v] : clinic_vars(reschedule_link)) vars[k] = std::move(v);
  // Context keys go in last and overwrite built-ins of the same name, "name" included.
  for (const auto& kv : ctx) vars[std::string(kv.key())] = plain_text(kv.value());

  out.text = fill(body, vars);
  return out;
}

}  // namespace vc::messaging
