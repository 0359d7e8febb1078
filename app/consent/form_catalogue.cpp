/*
 * Builds the fixed list of consent forms the program ships: root canal, extraction, implant, local
 * anaesthesia, clinical photographs and personal data use. Each form has a slug, version 1, and an
 * English and a Hindi title and body. Each form is a function that returns a FormText by aggregate
 * initialisation in field order: slug, version, title_en, title_hi, body_en, body_hi.
 * form_catalogue calls all six in a fixed order and is the only entry point from outside this
 * file. Only the data-processing text depends on input, the clinic's phone. Most bodies are raw
 * string literals, so their line breaks and bullet characters are stored exactly as written and
 * later frozen into records.
 */
#include "app/consent/form_catalogue.h"

namespace vc::consent {

namespace {

// The slug "rct" is the key that request_consent and the form routes look this form up by. Editing
// this wording without raising the version from 1 has no effect on stored forms, because seeding
// skips an existing slug and version pair. Blank lines inside the raw string separate the sections
// when the body is shown.
FormText rct() {
  return {"rct",
          1,
          "Consent for root canal treatment",
          "रूट कैनाल उपचार के लिए सहमति",
          R"(I agree to root canal treatment of the tooth the dentist has shown me.

WHAT WILL HAPPEN
The tooth is numbed. The infected or inflamed nerve is removed, the canals are cleaned and shaped, and then sealed. This usually takes two or three visits.

WHAT I HAVE BEEN TOLD ABOUT RISKS
• The tooth may be sore for a few days after each visit.
• A file may break inside a canal; usually it can be left or removed.
• A canal may be blocked or curved and not fully cleaned.
• The tooth may crack later; a crown protects it.
• Treatment sometimes fails, and the tooth may need retreatment, surgery or removal.

ALTERNATIVES
Removing the tooth, or doing nothing, which can let infection spread.

My questions have been answered. I understand the fee for this treatment, and that a crown, if advised, is charged separately.)",
          R"(मैं उस दाँत के रूट कैनाल उपचार के लिए सहमत हूँ जो डॉक्टर ने मुझे दिखाया है।

क्या होगा
दाँत को सुन्न किया जाएगा। संक्रमित या सूजी हुई नस निकाली जाएगी, नलिकाओं को साफ़ करके आकार दिया जाएगा और फिर बंद किया जाएगा। इसमें आमतौर पर दो या तीन बार आना पड़ता है।

जोखिमों के बारे में मुझे जो बताया गया है
• हर बार के बाद कुछ दिन दाँत में दर्द हो सकता है।
• नलिका के अंदर कोई औज़ार टूट सकता है; आमतौर पर उसे छोड़ा या निकाला जा सकता है।
• कोई नलिका बंद या मुड़ी हुई हो सकती है और पूरी साफ़ न हो पाए।
• बाद में दाँत टूट सकता है; क्राउन उसकी रक्षा करता है।
• कभी-कभी उपचार असफल होता है, और दोबारा उपचार, सर्जरी या दाँत निकालना पड़ सकता है।

विकल्प
दाँत निकालना, या कुछ न करना, जिससे संक्रमण फैल सकता है।

मेरे प्रश्नों के उत्तर दिए गए हैं। मैं इस उपचार की फ़ीस समझता/समझती हूँ, और यह भी कि क्राउन, यदि सलाह दी जाए, का शुल्क अलग से लगेगा।)"};
}

// The English and Hindi bodies cover the same sections in the same order. request_consent picks
// exactly one of them per patient, so an edit to one language needs the matching edit to the
// other, or patients will be shown different terms.
FormText extraction() {
  return {"extraction",
          1,
          "Consent for tooth extraction",
          "दाँत निकालने के लिए सहमति",
          R"(I agree to the removal of the tooth or teeth the dentist has shown me.

WHAT WILL HAPPEN
The area is numbed and the tooth is loosened and removed. Sometimes gum must be opened or the tooth divided, and stitches placed.

WHAT I HAVE BEEN TOLD ABOUT RISKS
• Pain, swelling and bruising for a few days.
• Bleeding, which usually stops with pressure.
• Dry socket: a painful socket a few days later that needs dressing.
• Infection that may need medicine.
• Numbness of the lip, chin or tongue, usually temporary and rarely lasting.
• A root piece may be left if removing it would do more harm.
• For upper back teeth, an opening into the sinus, which may need repair.

ALTERNATIVES
Root canal treatment where the tooth can be saved, or doing nothing, which can let infection spread.

I have been given aftercare instructions and will follow them. I understand the fee for this treatment.)",
          R"(मैं उस दाँत या उन दाँतों को निकालने के लिए सहमत हूँ जो डॉक्टर ने मुझे दिखाए हैं।

क्या होगा
जगह को सुन्न किया जाएगा और दाँत को ढीला करके निकाला जाएगा। कभी-कभी मसूड़ा खोलना या दाँत को टुकड़ों में करना और टाँके लगाना पड़ता है।

जोखिमों के बारे में मुझे जो बताया गया है
• कुछ दिनों तक दर्द, सूजन और नील।
• खून आना, जो आमतौर पर दबाव से रुक जाता है।
• ड्राई सॉकेट: कुछ दिन बाद दर्द वाला गड्ढा, जिसमें दवा भरनी पड़ती है।
• संक्रमण, जिसके लिए दवा लेनी पड़ सकती है।
• होंठ, ठोड़ी या जीभ का सुन्न रहना, आमतौर पर कुछ समय के लिए, बहुत कम स्थायी।
• जड़ का कोई टुकड़ा छोड़ा जा सकता है यदि उसे निकालने से ज़्यादा नुकसान हो।
• ऊपर के पिछले दाँतों में साइनस में छेद हो सकता है, जिसे ठीक करना पड़ सकता है।

विकल्प
जहाँ दाँत बच सकता हो वहाँ रूट कैनाल उपचार, या कुछ न करना, जिससे संक्रमण फैल सकता है।

मुझे बाद की देखभाल के निर्देश दिए गए हैं और मैं उनका पालन करूँगा/करूँगी। मैं इस उपचार की फ़ीस समझता/समझती हूँ।)"};
}

// Unlike the other forms, this one adds a section on what the patient must do. Bodies are shown
// verbatim, so section headings are plain capital lines rather than markup, and the Hindi body
// mirrors them with its own heading lines.
FormText implant() {
  return {"implant",
          1,
          "Consent for dental implant treatment",
          "डेंटल इम्प्लांट उपचार के लिए सहमति",
          R"(I agree to dental implant treatment as the dentist has explained it to me.

WHAT WILL HAPPEN
A titanium implant is placed in the jaw bone under local anaesthesia. After it has joined the bone, usually in three to six months, a crown is fitted on it. Bone grafting may be needed.

WHAT I HAVE BEEN TOLD ABOUT RISKS
• Pain, swelling and bruising after surgery.
• Infection around the implant.
• The implant may not join the bone and may have to be removed.
• Nerve injury causing numbness of the lip or chin, rarely lasting.
• For upper implants, involvement of the sinus.

WHAT IS EXPECTED OF ME
I will keep the area clean, attend every review, tell the dentist about my health and medicines, and avoid smoking, which raises the chance of failure.

ALTERNATIVES
A bridge, a removable denture, or leaving the space.

I understand the cost, and that the implant and the crown are priced separately.)",
          R"(मैं डॉक्टर द्वारा समझाए गए डेंटल इम्प्लांट उपचार के लिए सहमत हूँ।

क्या होगा
लोकल एनेस्थीसिया में जबड़े की हड्डी में टाइटेनियम इम्प्लांट लगाया जाएगा। हड्डी से जुड़ जाने के बाद, आमतौर पर तीन से छह महीने में, उस पर क्राउन लगाया जाएगा। हड्डी भरने (ग्राफ्टिंग) की ज़रूरत पड़ सकती है।

जोखिमों के बारे में मुझे जो बताया गया है
• सर्जरी के बाद दर्द, सूजन और नील।
• इम्प्लांट के आसपास संक्रमण।
• इम्प्लांट हड्डी से न जुड़े और उसे निकालना पड़े।
• नस पर चोट से होंठ या ठोड़ी सुन्न होना, बहुत कम स्थायी।
• ऊपर के इम्प्लांट में साइनस का प्रभावित होना।

मुझसे क्या अपेक्षित है
मैं जगह को साफ़ रखूँगा/रखूँगी, हर जाँच पर आऊँगा/आऊँगी, डॉक्टर को अपने स्वास्थ्य और दवाओं के बारे में बताऊँगा/बताऊँगी, और धूम्रपान से बचूँगा/बचूँगी, जिससे असफलता की संभावना बढ़ती है।

विकल्प
ब्रिज, निकालने वाला डेंचर, या जगह को खाली छोड़ना।

मैं लागत समझता/समझती हूँ, और यह भी कि इम्प्लांट और क्राउन का मूल्य अलग-अलग है।)"};
}

// Shorter than the treatment forms, with no alternatives section. The bullet characters are
// literal UTF-8 in the source, so they count as characters, not bytes, wherever text length is
// measured.
FormText anaesthesia() {
  return {"anaesthesia",
          1,
          "Consent for local anaesthesia",
          "लोकल एनेस्थीसिया के लिए सहमति",
          R"(I agree to local anaesthesia (an injection to numb the area) for my dental treatment.

I have told the dentist about my medical history, my medicines and any allergies, including any reaction to an earlier injection, and I will say if anything changes.

WHAT I HAVE BEEN TOLD
• The numbness lasts two to four hours; I should not chew or take hot drinks until it wears off.
• I may feel my heart beat faster or feel faint for a short while.
• Rarely, the injection site is bruised or sore, or numbness lasts longer.
• Allergic reactions are very rare; the clinic is prepared to treat them.)",
          R"(मैं अपने दंत उपचार के लिए लोकल एनेस्थीसिया (जगह को सुन्न करने का इंजेक्शन) के लिए सहमत हूँ।

मैंने डॉक्टर को अपना चिकित्सा इतिहास, अपनी दवाएँ और कोई भी एलर्जी, पहले के किसी इंजेक्शन की प्रतिक्रिया सहित, बता दी है, और कुछ बदलने पर बताऊँगा/बताऊँगी।

मुझे जो बताया गया है
• सुन्नपन दो से चार घंटे रहता है; उसके ख़त्म होने तक मुझे चबाना या गरम पेय नहीं लेना चाहिए।
• थोड़ी देर के लिए दिल की धड़कन तेज़ लग सकती है या चक्कर आ सकता है।
• कभी-कभी इंजेक्शन की जगह पर नील या दर्द होता है, या सुन्नपन ज़्यादा देर रहता है।
• एलर्जी की प्रतिक्रिया बहुत कम होती है; क्लिनिक उसके इलाज के लिए तैयार है।)"};
}

// sign stores only overall agreement and a typed name, so these tick boxes are part of the frozen
// wording, not separate answers kept per option. The version is 1 like the others, so rewording
// the options needs a new version to reach clinics that already hold this form.
FormText photography() {
  return {
      "photography",
      1,
      "Consent for clinical photographs",
      "क्लिनिकल फ़ोटो के लिए सहमति",
      R"(I agree that the clinic may take photographs and scans of my teeth and face for my treatment.

I understand that:
• The photographs are part of my clinical record and are kept securely.
• Refusing any use below does not affect my treatment.
• I may withdraw my agreement for future use at any time.

Please tick only what you agree to:
[ ] My clinical record only (this always applies)
[ ] Teaching other dentists, without my name
[ ] The clinic's website or social media, with my face not shown
[ ] The clinic's website or social media, with my face shown

For a patient under 18, a parent or guardian gives this consent.)",
      R"(मैं सहमत हूँ कि क्लिनिक मेरे उपचार के लिए मेरे दाँतों और चेहरे की फ़ोटो और स्कैन ले सकता है।

मैं समझता/समझती हूँ कि:
• फ़ोटो मेरे चिकित्सा रिकॉर्ड का हिस्सा हैं और सुरक्षित रखी जाती हैं।
• नीचे दिए किसी उपयोग से मना करने से मेरे उपचार पर कोई असर नहीं पड़ता।
• मैं भविष्य के उपयोग के लिए अपनी सहमति कभी भी वापस ले सकता/सकती हूँ।

कृपया केवल उसी पर निशान लगाएँ जिससे आप सहमत हैं:
[ ] केवल मेरा चिकित्सा रिकॉर्ड (यह हमेशा लागू है)
[ ] अन्य डॉक्टरों को सिखाने के लिए, मेरे नाम के बिना
[ ] क्लिनिक की वेबसाइट या सोशल मीडिया, मेरा चेहरा दिखाए बिना
[ ] क्लिनिक की वेबसाइट या सोशल मीडिया, मेरा चेहरा दिखाकर

18 वर्ष से कम आयु के मरीज़ के लिए माता-पिता या अभिभावक यह सहमति देते हैं।)"};
}

// The only form built from input: the phone number is spliced into both language bodies at the
// request-for-rights sentence.
FormText data_processing(const std::string& phone) {
  // For phone P the sentence reads "telephone the clinic on P."; with an empty phone it reads
  // "telephone the clinic." without a dangling "on".
  const std::string call = phone.empty() ? "the clinic" : "the clinic on " + phone;
  // The Hindi phrase places the number between the clinic word and its postposition, and an empty
  // phone leaves just the clinic word.
  const std::string call_hi = phone.empty() ? "क्लिनिक को" : "क्लिनिक को " + phone + " पर";
  // These bodies are ordinary literals joined around the phone text with +, so line breaks come
  // from \n escapes rather than raw-string newlines. Adjacent literals merge at compile time, and
  // only the + next to the phone builds a std::string.
  return {"data_processing",
          1,
          "How we use your personal data",
          "हम आपके व्यक्तिगत डेटा का उपयोग कैसे करते हैं",
          "We look after your personal data as the Digital Personal Data Protection Act, 2023 "
          "requires.\n\n"
          "WHAT WE COLLECT\nYour name, contact details, date of birth, medical history, dental "
          "records, photographs and payments.\n\n"
          "WHY\nTo treat you safely, keep your records, bill you and meet the law.\n\n"
          "APPOINTMENT REMINDERS\nWe send reminders and recalls about your treatment on WhatsApp "
          "or by phone.\n\n"
          "PROMOTIONAL MESSAGES ARE SEPARATE\nWe send offers or greetings only if you agree "
          "separately, and you can stop them at any time.\n\n"
          "YOUR RIGHTS\nYou may see your data, ask us to correct it, or ask us to erase what the "
          "law does not require us to keep. To make a request, telephone " +
              call + ".\n\nWE DO NOT SELL YOUR DATA.",
          "हम डिजिटल व्यक्तिगत डेटा संरक्षण अधिनियम, 2023 के अनुसार आपके व्यक्तिगत डेटा की "
          "देखभाल करते हैं।\n\n"
          "हम क्या एकत्र करते हैं\nआपका नाम, संपर्क विवरण, जन्म तिथि, चिकित्सा इतिहास, दंत "
          "रिकॉर्ड, फ़ोटो और भुगतान।\n\n"
          "क्यों\nआपका सुरक्षित उपचार करने, आपका रिकॉर्ड रखने, बिल बनाने और क़ानून का पालन "
          "करने के लिए।\n\n"
          "अपॉइंटमेंट रिमाइंडर\nहम आपके उपचार के बारे में रिमाइंडर और रिकॉल व्हाट्सऐप या फ़ोन "
          "पर भेजते हैं।\n\n"
          "प्रचार संदेश अलग हैं\nहम ऑफ़र या शुभकामनाएँ तभी भेजते हैं जब आप अलग से सहमति दें, "
          "और आप उन्हें कभी भी रोक सकते हैं।\n\n"
          "आपके अधिकार\nआप अपना डेटा देख सकते हैं, उसे सुधारने के लिए कह सकते हैं, या जो "
          "क़ानून के अनुसार रखना ज़रूरी नहीं है उसे मिटाने के लिए कह सकते हैं। अनुरोध करने के "
          "लिए " +
              call_hi + " फ़ोन करें।\n\nहम आपका डेटा नहीं बेचते।"};
}

}  // namespace

// This order is the order seeding inserts missing forms. active_forms sorts by slug anyway, so it
// does not show in listings.
std::vector<FormText> form_catalogue(const std::string& clinic_phone) {
  return {rct(),         extraction(),  implant(),
          anaesthesia(), photography(), data_processing(clinic_phone)};
}

}  // namespace vc::consent
