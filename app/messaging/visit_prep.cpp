/*
 * Holds per-treatment preparation advice in English and Hindi, keyed by treatment slug, and turns
 * it into a bulleted block added to a message. `lines` picks an entry's list for a language, and
 * `block` adds a heading and bullets. `append_to` joins the block onto an already composed text,
 * and `covered` reports which slugs have advice. Sentences repeated across entries come from
 * shared constants, so their wording cannot drift apart.
 */
#include "app/messaging/visit_prep.h"

#include <algorithm>

namespace vc::messaging {

namespace {

// Shared by the extraction and wisdom-tooth entries. Each English constant has a Hindi twin, and
// the two must be changed together so both languages say the same thing.
constexpr std::string_view EAT_PROPER_EN =
    "Please eat a proper meal before you come — do not arrive on an empty stomach.";
constexpr std::string_view EAT_PROPER_HI = "कृपया आने से पहले ठीक से खाना खा लें — खाली पेट न आएँ।";
constexpr std::string_view MEDICINES_TELL_EN =
    "Bring a list of any medicines you take, and tell us about them before we start.";
constexpr std::string_view MEDICINES_TELL_HI =
    "आप जो भी दवाइयाँ लेते हैं उनकी सूची साथ लाएँ, और शुरू करने से पहले हमें उनके बारे में बताएँ।";

// Linear search over PREP that returns the first entry with the slug, or nullptr when none
// matches. It is only reached through `lines`.
const PrepEntry* entry(std::string_view slug) {
  for (const auto& e : PREP)
    if (e.slug == slug) return &e;
  return nullptr;
}

}  // namespace

// Each entry holds a slug, its English lines and its Hindi lines. In every entry the two lists
// have the same count and order, so a Hindi reader gets the same bullets as an English one. The
// order of entries does not matter to `covered`, which sorts.
const std::vector<PrepEntry> PREP = {
    {"tooth-extraction",
     {EAT_PROPER_EN, "Allow about 45 minutes at the clinic.",
      "Bring someone with you if you can, and please do not plan to drive or ride yourself "
      "afterwards.",
      MEDICINES_TELL_EN},
     {EAT_PROPER_HI, "क्लिनिक में लगभग 45 मिनट का समय रखें।",
      "हो सके तो किसी को साथ लाएँ, और बाद में खुद गाड़ी या बाइक चलाने की योजना न बनाएँ।",
      MEDICINES_TELL_HI}},
    {"wisdom-tooth-removal",
     {EAT_PROPER_EN, "Allow about an hour at the clinic.",
      "Please bring someone with you. Do not plan to drive or ride yourself home.",
      "Keep the rest of the day free — this is not a visit to fit in before work.",
      MEDICINES_TELL_EN},
     {EAT_PROPER_HI, "क्लिनिक में लगभग एक घंटे का समय रखें।",
      "कृपया किसी को साथ लाएँ। खुद गाड़ी या बाइक चलाकर घर जाने की योजना न बनाएँ।",
      "बाकी दिन खाली रखें — यह काम से पहले जल्दी निपटाने वाली विज़िट नहीं है।", MEDICINES_TELL_HI}},
    {"dental-implants",
     {EAT_PROPER_EN, "Allow up to an hour and a half at the clinic.",
      "Please bring someone with you, and do not plan to drive or ride yourself home.",
      "Bring any recent X-rays or scans, and a list of any medicines you take."},
     {EAT_PROPER_HI, "क्लिनिक में डेढ़ घंटे तक का समय रखें।",
      "कृपया किसी को साथ लाएँ, और खुद गाड़ी या बाइक चलाकर घर जाने की योजना न बनाएँ।",
      "हाल के एक्स-रे या स्कैन, और आप जो दवाइयाँ लेते हैं उनकी सूची साथ लाएँ।"}},
    {"gum-treatment",
     {"Please eat before you come.", "Allow about 45 minutes at the clinic.",
      "Brush as normal beforehand — it makes the appointment more comfortable, not less.",
      "Bring a list of any medicines you take."},
     {"कृपया आने से पहले खाना खा लें।", "क्लिनिक में लगभग 45 मिनट का समय रखें।",
      "पहले हमेशा की तरह ब्रश कर लें — इससे इलाज ज़्यादा आरामदायक होता है, कम नहीं।",
      "आप जो दवाइयाँ लेते हैं उनकी सूची साथ लाएँ।"}},
    {"root-canal-treatment",
     {"Please eat before you come — your mouth will be numb for a while afterwards.",
      "Allow about an hour at the clinic.",
      "If the tooth has been painful, tell us as soon as you arrive rather than waiting."},
     {"कृपया आने से पहले खाना खा लें — बाद में कुछ देर तक मुँह सुन्न रहेगा।", "क्लिनिक में लगभग एक घंटे का समय रखें।",
      "अगर दाँत में दर्द रहा है, तो इंतज़ार न करें, आते ही हमें बताएँ।"}},
    {"dental-fillings",
     {"Please eat before you come — the area will be numb for an hour or two afterwards.",
      "Allow about 30 minutes at the clinic."},
     {"कृपया आने से पहले खाना खा लें — बाद में एक-दो घंटे तक वह जगह सुन्न रहेगी।",
      "क्लिनिक में लगभग 30 मिनट का समय रखें।"}},
    {"crowns-and-bridges",
     {"Please eat before you come.", "Allow about 45 minutes at the clinic.",
      "If a temporary crown has come off, bring it with you — do not throw it away."},
     {"कृपया आने से पहले खाना खा लें।", "क्लिनिक में लगभग 45 मिनट का समय रखें।",
      "अगर अस्थायी क्राउन निकल गया है, तो उसे साथ लाएँ — फेंकें नहीं।"}},
    {"veneers-and-smile-design",
     {"Allow about an hour at the clinic.",
      "If you have photographs of how you would like your teeth to look, bring them."},
     {"क्लिनिक में लगभग एक घंटे का समय रखें।",
      "अगर आपके पास ऐसी तस्वीरें हैं कि आप अपने दाँत कैसे दिखाना चाहते हैं, तो उन्हें साथ लाएँ।"}},
    {"dentures",
     {"Please bring your current denture with you, even if it does not fit well or you have "
      "stopped wearing it.",
      "Allow about 45 minutes at the clinic."},
     {"कृपया अपना मौजूदा डेन्चर साथ लाएँ, चाहे वह ठीक से न बैठता हो या आपने उसे पहनना छोड़ दिया हो।",
      "क्लिनिक में लगभग 45 मिनट का समय रखें।"}},
    {"braces-and-aligners",
     {"Please bring your aligners or retainer with you, in their case.",
      "Brush before you come — it makes the adjustment quicker.",
      "Allow about 30 minutes at the clinic."},
     {"कृपया अपने अलाइनर या रिटेनर उनके डिब्बे में साथ लाएँ।",
      "आने से पहले ब्रश कर लें — इससे एडजस्टमेंट जल्दी होता है।", "क्लिनिक में लगभग 30 मिनट का समय रखें।"}},
    {"teeth-cleaning-scaling",
     {"Allow about 30 minutes at the clinic.", "Brush as usual before you come.",
      "Your gums may be a little tender for a day afterwards — that settles on its own."},
     {"क्लिनिक में लगभग 30 मिनट का समय रखें।", "आने से पहले हमेशा की तरह ब्रश कर लें।",
      "बाद में एक दिन तक मसूड़ों में हल्की संवेदनशीलता हो सकती है — यह अपने आप ठीक हो जाती है।"}},
    {"teeth-whitening",
     {"Allow about an hour at the clinic.",
      "Tea, coffee, and anything strongly coloured are best avoided for a day or two "
      "afterwards, so plan around that."},
     {"क्लिनिक में लगभग एक घंटे का समय रखें।",
      "बाद में एक-दो दिन चाय, कॉफ़ी और गहरे रंग वाली चीज़ों से बचना अच्छा है, इसलिए उसी हिसाब से "
      "योजना बनाएँ।"}},
    {"dental-x-ray-opg",
     {"This takes only a few minutes.",
      "Please tell us before the X-ray if there is any chance you are pregnant.",
      "Bring any earlier X-rays you have."},
     {"इसमें बस कुछ ही मिनट लगते हैं।", "अगर गर्भवती होने की कोई भी संभावना है, तो कृपया एक्स-रे से पहले हमें बताएँ।",
      "आपके पास जो पुराने एक्स-रे हैं, उन्हें साथ लाएँ।"}},
    {"consultation",
     {"Allow about 20 minutes at the clinic.",
      "Bring any earlier X-rays, reports or treatment papers you have, and a list of any "
      "medicines you take."},
     {"क्लिनिक में लगभग 20 मिनट का समय रखें।",
      "आपके पास जो पुराने एक्स-रे, रिपोर्ट या इलाज के कागज़ हैं, और आप जो दवाइयाँ लेते हैं उनकी सूची "
      "साथ लाएँ।"}},
    {"kids-dentistry",
     {"Allow about 30 minutes at the clinic.",
      "A light meal beforehand helps — a hungry child has a harder time.",
      "Bring a favourite toy or book. It genuinely makes the visit easier."},
     {"क्लिनिक में लगभग 30 मिनट का समय रखें।",
      "पहले हल्का खाना खिला देना अच्छा रहता है — भूखे बच्चे को ज़्यादा परेशानी होती है।",
      "बच्चे का पसंदीदा खिलौना या किताब साथ लाएँ। इससे सच में विज़िट आसान हो जाती है।"}},
    {"emergency-dental-care",
     {"Come as you are — do not wait to arrange anything.",
      "If a tooth has been knocked out, bring it in milk. Hold it by the crown, not the root, "
      "and do not scrub it.",
      "Bring a list of any medicines you take if you can."},
     {"जैसे हैं वैसे ही आ जाएँ — कुछ इंतज़ाम करने के लिए रुकें नहीं।",
      "अगर दाँत टूटकर निकल गया है, तो उसे दूध में रखकर लाएँ। उसे ऊपर के हिस्से से पकड़ें, जड़ से नहीं, "
      "और उसे रगड़ें नहीं।",
      "हो सके तो आप जो दवाइयाँ लेते हैं उनकी सूची साथ लाएँ।"}},
};

std::vector<std::string> lines(std::string_view slug, std::string_view lang) {
  // An empty slug returns nothing without searching, and so does a slug with no entry.
  const auto* e = slug.empty() ? nullptr : entry(slug);
  if (!e) return {};
  // Only "hi" selects Hindi, and only when the entry has Hindi lines. Any other language code,
  // including unknown ones, gets English.
  const auto& chosen = lang == "hi" && !e->hi.empty() ? e->hi : e->en;
  return {chosen.begin(), chosen.end()};
}

std::string block(std::string_view slug, std::string_view lang) {
  const auto chosen = lines(slug, lang);
  // No advice gives an empty string, which `append_to` takes to mean "add nothing".
  if (chosen.empty()) return {};
  // The heading follows `lang` alone, while the lines follow what the entry has. Each line is then
  // added as a newline plus a bullet.
  std::string out(lang == "hi" ? HEADING_HI : HEADING_EN);
  // For example, "dental-fillings" in "en" gives `HEADING_EN`, then "\n• Please eat before you
  // come — …", then "\n• Allow about 30 minutes at the clinic.".
  for (const auto& line : chosen) out += "\n• " + line;
  return out;
}

std::string append_to(std::string text, std::string_view slug, std::string_view lang) {
  const auto b = block(slug, lang);
  // Without advice the text comes back untouched, trailing whitespace included.
  if (b.empty()) return text;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text + "\n\n" + b;
}

// One slug per PREP entry, sorted alphabetically rather than in table order.
std::vector<std::string> covered() {
  std::vector<std::string> out;
  for (const auto& e : PREP) out.emplace_back(e.slug);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vc::messaging
