/*
 * Builds the annexes printed behind a prescription as JSON objects, each with a kind, a title and
 * sections made by the section helper. The build entry point runs each builder in printing order
 * and skips any annex whose inputs are absent or whose lookup fails. A language string of exactly
 * "hi" picks the Hindi titles and aftercare lists. Warranty bodies, the refusal record and the
 * consent copy stay in English.
 */
#include "app/clinical/annexes.h"

#include <fmt/format.h>

#include "app/clinical/aftercare.h"
#include "app/core/clock.h"
#include "app/core/text.h"
#include "app/warranty/terms.h"

namespace vc::clinical::annexes {

namespace json = boost::json;

namespace {

// Copies the strings in order; an empty vector gives an empty array.
json::array list(const std::vector<std::string>& items) {
  json::array out;
  for (const auto& i : items) out.emplace_back(i);
  return out;
}

// Every section carries all three keys, so a bulleted section has text "" and a paragraph section
// has an empty items array.
json::object section(const std::string& heading, json::array items, const std::string& text) {
  return json::object{{"heading", heading}, {"items", std::move(items)}, {"text", text}};
}

// Several lines become bullet items; one line stays a paragraph.
json::object said(const std::string& heading, const std::string& text) {
  // Text with no newline, including "", is returned untrimmed as a paragraph.
  if (text.find('\n') == std::string::npos) return section(heading, {}, text);
  json::array items;
  std::size_t start = 0;
  // Using <= lets the piece after the last newline be read too. For "a\n b\n" this gives items "a"
  // and "b", and the empty tail is dropped.
  while (start <= text.size()) {
    // When no newline remains, npos is clamped to the string's end so the last line ends there.
    const auto end = std::min(text.find('\n', start), text.size());
    const auto line = core::trim(std::string_view(text).substr(start, end - start));
    if (!line.empty()) items.emplace_back(line);
    start = end + 1;
  }
  return section(heading, std::move(items), "");
}

// "3:05 PM": the 12-hour clock with minutes, no leading zero on the hour.
std::string clock_time(core::DateTime ist) {
  // Flooring to whole days leaves the time of day for hh_mm_ss to split. 15:05 gives "3:05 PM",
  // 00:30 gives "12:30 AM" and 12:00 gives "12:00 PM".
  const auto day = std::chrono::floor<std::chrono::days>(ist);
  const std::chrono::hh_mm_ss hms(ist - day);
  const auto h = hms.hours().count();
  return fmt::format("{}:{:02} {}", h % 12 == 0 ? 12 : h % 12, hms.minutes().count(),
                     h < 12 ? "AM" : "PM");
}

}  // namespace

// Returns nullopt when for_treatment finds no sheet, which includes an empty slug. Otherwise the
// three sections always come in the order Do, Do not, Call us if.
std::optional<json::object> build_aftercare(const std::string& slug, const std::string& lang) {
  const auto* sheet = aftercare::for_treatment(slug);
  if (!sheet) return std::nullopt;
  const bool hi = lang == "hi";
  return json::object{
      {"kind", "aftercare"},
      {"title", hi ? sheet->title_hi : sheet->title_en},
      {"sections",
       json::array{
           section(hi ? "क्या करें" : "Do", list(hi ? sheet->do_hi : sheet->do_en), ""),
           section(hi ? "क्या न करें" : "Do not", list(hi ? sheet->dont_hi : sheet->dont_en), ""),
           section(hi ? "इन हालात में हमें बुलाएँ" : "Call us if",
                   list(hi ? sheet->call_hi : sheet->call_en), "")}}};
}

// Returns nullopt when warranty::get yields nothing for this key and term. Only the title and
// summary follow the language. A Hindi summary is the Hindi text, a blank line, then the English
// text.
std::optional<json::object> build_warranty(const std::string& key, std::optional<int> years,
                                           const std::string& lang) {
  const auto type = warranty::get(key, years);
  if (!type) return std::nullopt;
  const bool hi = lang == "hi";
  // The body stays English in both languages: the exclusions carry
  // contractual weight, and two wordings could come to differ.
  json::array sections{section("What this covers", list(type->covered_en), ""),
                       section("What this does not cover", list(type->not_covered_en), ""),
                       section("Conditions", list(type->conditions_en), ""),
                       section("How to claim", {}, type->claim_en)};
  // The Why section appears only when the note is non-empty. The statutory-rights section is
  // always last.
  if (!type->note_en.empty()) sections.push_back(section("Why", {}, type->note_en));
  sections.push_back(section("Your statutory rights", {}, warranty::STATUTORY_NOTE_EN));
  return json::object{
      {"kind", "warranty"},
      {"title", hi ? type->title_hi : type->title_en},
      {"summary", hi ? type->summary_hi + "\n\n" + type->summary_en : type->summary_en},
      {"sections", std::move(sections)},
      {"signature", "patient"}};
}

// The refusal record is English only and asks for both signatures.
json::object build_refusal(const std::string& advised, const std::string& agreed,
                           const std::string& reason) {
  // A blank or whitespace-only reason is printed as "Not stated.".
  const auto why = std::string(core::trim(reason));
  return json::object{
      {"kind", "refusal"},
      {"title", "Record of treatment options and patient's choice"},
      {"summary",
       "I have been advised of the treatment my dentist considers most appropriate, and I have "
       "chosen a different option."},
      {"sections",
       json::array{
           said("What was advised", advised), said("What I have chosen instead", agreed),
           section("My reason", {}, why.empty() ? "Not stated." : why),
           section(
               "What I understand",
               list({"The recommended treatment was explained to me, including why it was "
                     "recommended.",
                     "The likely consequences of not having it were explained, including that my "
                     "condition may worsen, become more expensive to treat, or reach a point "
                     "where the tooth cannot be saved.",
                     "I had the opportunity to ask questions and they were answered.",
                     "I understand that the option I have chosen may not last as long, may not "
                     "work as well, and may need to be redone or replaced sooner.",
                     "I understand that any warranty or guarantee offered on the recommended "
                     "treatment does not apply to the option I have chosen.",
                     "This is my decision, made freely, and I may change it at any time by "
                     "asking for the recommended treatment instead."}),
               ""),
           section("What this does not change", {},
                   "The clinic remains responsible for carrying out the treatment I have chosen "
                   "to a proper standard. This record is about which treatment was chosen, not "
                   "about the quality of the work done. Nothing here affects my rights under the "
                   "Consumer Protection Act 2019 or any other law.")}},
      {"signature", "both"}};
}

// The agreed summary needs both the agreed flag and a timestamp. The stored time is parsed,
// shifted by IST_OFFSET, and then formatted as a date and a 12-hour clock time.
json::object build_consent_copy(const consent::ConsentRecord& r) {
  std::string summary;
  if (r.agreed && r.agreed_at) {
    const auto at = core::parse_datetime(*r.agreed_at);
    const auto ist = at ? *at + core::IST_OFFSET : core::DateTime{};
    const auto name = std::string(core::trim(r.typed_name));
    summary = fmt::format("Agreed {} at {} by {}.", core::fmt_date(core::date_of(ist)),
                          clock_time(ist), name.empty() ? "—" : name);
  } else {
    // This branch covers an unagreed record and also an agreed one that has no timestamp.
    summary = "NOT YET AGREED — this is a copy of the wording, not a signed consent.";
  }
  // The body snapshot becomes one unheaded paragraph section. The meta keeps the raw record
  // fields, with agreed_at written as "" when absent.
  return json::object{{"kind", "consent_copy"},
                      {"title", "Consent — " + r.title_snapshot},
                      {"summary", summary},
                      {"sections", json::array{section("", {}, r.body_snapshot)}},
                      {"meta", json::object{{"form", r.form_slug},
                                            {"version", r.form_version},
                                            {"agreed", r.agreed},
                                            {"agreed_at", r.agreed_at.value_or("")},
                                            {"typed_name", r.typed_name},
                                            {"record_id", r.id}}}};
}

// Aftercare, then warranty, then refusal, then consent copy. Each is appended only when it
// applies, so the array may be empty.
json::array build(const AnnexInputs& in) {
  json::array out;
  if (auto a = build_aftercare(in.aftercare_slug, in.lang)) out.push_back(std::move(*a));
  // An empty warranty key skips the lookup altogether.
  if (!in.warranty_key.empty())
    if (auto w = build_warranty(in.warranty_key, in.warranty_years, in.lang))
      out.push_back(std::move(*w));
  // Both sides are trimmed before comparing, so an advised "Crown" and an agreed " Crown " produce
  // no refusal record.
  const auto advised = std::string(core::trim(in.advised));
  const auto agreed = std::string(core::trim(in.agreed));
  // A blank agreed option never produces a refusal record, even when something was advised.
  if (!agreed.empty() && agreed != advised)
    out.push_back(build_refusal(advised, agreed, in.refusal_reason));
  if (in.consent) out.push_back(build_consent_copy(*in.consent));
  return out;
}

}  // namespace vc::clinical::annexes
