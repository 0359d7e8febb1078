/*
 * Holds a fixed set of ten bilingual aftercare sheets, each keyed by a slug and carrying English
 * and Hindi titles with do, don't and when-to-call lists, plus a map that sends other treatment
 * slugs to one of those sheets. for_treatment resolves a slug against the sheets' own slugs first
 * and then through a single alias step. available lists every sheet's slug and titles sorted by
 * slug. Both tables are const and built once at start-up, so returned pointers stay valid for the
 * life of the program.
 */
#include "app/clinical/aftercare.h"

#include <algorithm>

namespace vc::clinical::aftercare {

namespace json = boost::json;

// Designated initialisers must follow the field order in which Sheet declares them. The sheets are
// kept in no particular order, because available sorts them itself. Sheets that share advice
// repeat the text in each sheet instead of sharing it. own_sheet returns the first sheet whose
// slug matches, so a repeated slug would hide every later sheet that uses it.
const std::vector<Sheet> AFTERCARE = {
    {.slug = "tooth-extraction",
     .title_en = "After a tooth extraction",
     .title_hi = "दाँत निकलवाने के बाद",
     .do_en = {"Bite firmly on the gauze for a full 45 minutes without checking it; the pressure "
               "is what stops the bleeding.",
               "Hold an ice pack on the cheek, 10 minutes on and 10 minutes off, for the first few "
               "hours.",
               "Eat soft, cool food on the other side today.",
               "Take the medicines on your prescription exactly as written.",
               "From tomorrow, rinse gently with warm salt water after meals."},
     .dont_en = {"Do not spit, rinse or drink through a straw for 24 hours: the clot can come "
                 "away.",
                 "Do not smoke for at least 72 hours.",
                 "Do not go to the gym or lift anything heavy for 24 hours.",
                 "Do not touch the socket with your tongue or fingers.",
                 "Do not drink alcohol or very hot drinks today."},
     .call_en = {"Bleeding that soaks fresh gauze after two hours of firm pressure.",
                 "Severe pain that starts on day 3 or 4.",
                 "Swelling that is still growing after 3 days, or a fever.",
                 "Numbness that has not worn off by the next morning."},
     .do_hi = {"गॉज़ को पूरे 45 मिनट तक ज़ोर से दबाकर रखें, बीच में खोलकर न देखें; दबाव से ही खून "
               "रुकता है।",
               "पहले कुछ घंटे गाल पर बर्फ़ की थैली 10 मिनट लगाएँ, 10 मिनट हटाएँ।",
               "आज दूसरी तरफ़ से नरम, ठंडा खाना खाएँ।", "पर्चे पर लिखी दवाइयाँ ठीक वैसे ही लें जैसे लिखी हैं।",
               "कल से खाने के बाद गुनगुने नमक वाले पानी से धीरे से कुल्ला करें।"},
     .dont_hi = {"24 घंटे तक थूकें नहीं, कुल्ला न करें और स्ट्रॉ से न पिएँ: खून का थक्का निकल सकता है।",
                 "कम से कम 72 घंटे तक धूम्रपान न करें।", "24 घंटे तक जिम न जाएँ और भारी सामान न उठाएँ।",
                 "जीभ या उँगली से उस जगह को न छुएँ।", "आज शराब या बहुत गरम पेय न लें।"},
     .call_hi = {"दो घंटे ज़ोर से दबाने के बाद भी नया गॉज़ खून से भीग जाए।", "तीसरे या चौथे दिन तेज़ दर्द शुरू हो।",
                 "3 दिन बाद भी सूजन बढ़ती जाए, या बुख़ार हो।", "अगली सुबह तक सुन्नपन ख़त्म न हो।"}},
    {.slug = "root-canal-treatment",
     .title_en = "After root canal treatment",
     .title_hi = "रूट कैनाल के बाद",
     .do_en = {"Get the crown fitted when we advise it: a root-treated tooth without a crown can "
               "crack beyond repair.",
               "Chew on the other side until the final filling or crown is in place.",
               "Take the painkiller on your prescription for the first two days if the tooth is "
               "tender.",
               "Keep brushing and cleaning between the teeth as usual, gently around this tooth.",
               "Come to every appointment until the treatment is finished."},
     .dont_en = {"Do not bite on hard food (nuts, bones, hard sweets) with this tooth.",
                 "Do not eat until the numbness has gone.",
                 "Do not leave the treatment unfinished: a half-treated tooth can get infected "
                 "again."},
     .call_en = {"Swelling of the gum or face.",
                 "Pain that gets worse after the third day instead of better.",
                 "The temporary filling falls out.",
                 "A rash, itching or breathing trouble after taking a medicine."},
     .do_hi = {"जब हम कहें तब क्राउन ज़रूर लगवाएँ: रूट कैनाल वाला दाँत बिना क्राउन के ऐसे टूट "
               "सकता है कि बच न सके।",
               "पक्की फिलिंग या क्राउन लगने तक दूसरी तरफ़ से चबाएँ।",
               "दाँत में दर्द हो तो पहले दो दिन पर्चे वाली दर्द की दवा लें।",
               "ब्रश और दाँतों के बीच सफ़ाई रोज़ की तरह करें, इस दाँत के पास धीरे से।",
               "इलाज पूरा होने तक हर अपॉइंटमेंट पर आएँ।"},
     .dont_hi = {"इस दाँत से सख़्त चीज़ें (मेवे, हड्डी, सख़्त मिठाई) न चबाएँ।", "सुन्नपन ख़त्म होने तक कुछ न खाएँ।",
                 "इलाज अधूरा न छोड़ें: आधा इलाज किया दाँत फिर से संक्रमित हो सकता है।"},
     .call_hi = {"मसूड़े या चेहरे पर सूजन।", "तीसरे दिन के बाद दर्द कम होने के बजाय बढ़े।",
                 "कच्ची (अस्थायी) फिलिंग निकल जाए।", "दवा लेने के बाद दाने, खुजली या साँस लेने में तकलीफ़।"}},
    {.slug = "dental-implants",
     .title_en = "After an implant is placed",
     .title_hi = "इम्प्लांट लगने के बाद",
     .do_en = {"Keep the area meticulously clean from day one: gentle brushing around it and the "
               "mouthwash on your prescription. Clean implants last; neglected ones fail.",
               "Hold an ice pack on the cheek, 10 minutes on and 10 minutes off, for the first few "
               "hours.",
               "Eat soft food and chew on the other side until we say the implant can take load.",
               "Take the medicines on your prescription exactly as written, and finish the "
               "antibiotic course.",
               "Come to every review: the implant is checked as the bone grows around it."},
     .dont_en = {"Do not smoke: smoking is the commonest reason an implant fails to take.",
                 "Do not spit or rinse hard for 24 hours.",
                 "Do not press on the implant with your tongue or fingers.",
                 "Do not wear a denture over the area unless we have adjusted it."},
     .call_en = {"Bleeding that does not stop with firm pressure on gauze.",
                 "Swelling or pain that is getting worse after 3 days, or a fever.",
                 "The implant or its cover feels loose.",
                 "Numbness of the lip or chin that has not gone by the next morning."},
     .do_hi = {"पहले दिन से इस जगह को बहुत अच्छी तरह साफ़ रखें: आसपास धीरे से ब्रश करें और "
               "पर्चे वाला माउथवॉश इस्तेमाल करें। साफ़ इम्प्लांट टिकते हैं, लापरवाही से ख़राब होते हैं।",
               "पहले कुछ घंटे गाल पर बर्फ़ की थैली 10 मिनट लगाएँ, 10 मिनट हटाएँ।",
               "जब तक हम न कहें कि इम्प्लांट पर दबाव डाला जा सकता है, नरम खाना खाएँ और दूसरी "
               "तरफ़ से चबाएँ।",
               "पर्चे की दवाइयाँ ठीक वैसे ही लें, और एंटीबायोटिक का कोर्स पूरा करें।",
               "हर जाँच पर आएँ: हड्डी के जुड़ने के साथ इम्प्लांट की जाँच होती है।"},
     .dont_hi = {"धूम्रपान न करें: इम्प्लांट न जुड़ने का सबसे आम कारण यही है।",
                 "24 घंटे तक ज़ोर से थूकें या कुल्ला न करें।", "इम्प्लांट को जीभ या उँगली से न दबाएँ।",
                 "जब तक हम ठीक न कर दें, उस जगह पर डेन्चर न पहनें।"},
     .call_hi = {"गॉज़ पर ज़ोर से दबाने पर भी खून न रुके।", "3 दिन बाद सूजन या दर्द बढ़ रहा हो, या बुख़ार हो।",
                 "इम्प्लांट या उसका ढक्कन ढीला लगे।", "होंठ या ठुड्डी का सुन्नपन अगली सुबह तक न जाए।"}},
    {.slug = "dental-fillings",
     .title_en = "After a filling",
     .title_hi = "फिलिंग के बाद",
     .do_en = {"Wait until the numbness has gone before eating, so you do not bite your cheek or "
               "tongue.",
               "Expect some sensitivity to cold for a few days; it settles on its own.",
               "Brush and clean between your teeth as usual.",
               "If the bite feels high once the numbness has gone, come back: it takes minutes to "
               "adjust."},
     .dont_en = {"Do not bite on very hard things (ice, bones, nut shells) with the filled tooth.",
                 "Do not chew on that side for 24 hours if a temporary filling was placed.",
                 "Do not ignore a filling that feels rough or catches floss."},
     .call_en = {"The filling falls out or breaks.", "The bite still feels high after a day.",
                 "Sensitivity that gets worse instead of better after a week.",
                 "Pain that throbs or keeps you awake."},
     .do_hi = {"सुन्नपन ख़त्म होने तक कुछ न खाएँ, ताकि गाल या जीभ न कटे।",
               "कुछ दिन ठंडे से झनझनाहट हो सकती है; यह अपने आप ठीक हो जाती है।",
               "ब्रश और दाँतों के बीच सफ़ाई रोज़ की तरह करें।",
               "सुन्नपन जाने के बाद दाँत ऊँचा लगे तो वापस आएँ: ठीक करने में कुछ मिनट लगते हैं।"},
     .dont_hi = {"भरे हुए दाँत से बहुत सख़्त चीज़ें (बर्फ़, हड्डी, छिलके वाले मेवे) न चबाएँ।",
                 "अगर कच्ची फिलिंग लगी है तो 24 घंटे उस तरफ़ से न चबाएँ।",
                 "फिलिंग खुरदरी लगे या धागा अटके तो उसे नज़रअंदाज़ न करें।"},
     .call_hi = {"फिलिंग निकल जाए या टूट जाए।", "एक दिन बाद भी दाँत ऊँचा लगे।",
                 "एक हफ़्ते बाद झनझनाहट कम होने के बजाय बढ़े।", "धड़कता हुआ दर्द हो या दर्द से नींद न आए।"}},
    {.slug = "crowns-and-bridges",
     .title_en = "After a crown or bridge",
     .title_hi = "क्राउन या ब्रिज के बाद",
     .do_en = {"With a temporary crown, chew on the other side and avoid sticky food until the "
               "final one is fitted.",
               "Clean under a bridge every day with a floss threader or interdental brush.",
               "Come for a check-up at least once a year.",
               "Wear a night guard if we advised one."},
     .dont_en = {"Do not bite on very hard things (ice, bones, bottle caps) with the crown.",
                 "Do not pull floss up through a temporary crown; slide it out sideways.",
                 "Do not ignore a crown that feels loose or high."},
     .call_en = {"The temporary or final crown comes off: keep it and bring it with you.",
                 "The bite feels high after a day.",
                 "Pain when biting, or sensitivity that gets worse.",
                 "Swelling or bleeding of the gum around the crown."},
     .do_hi = {"कच्चे (अस्थायी) क्राउन के साथ दूसरी तरफ़ से चबाएँ और पक्का क्राउन लगने तक "
               "चिपचिपा खाना न खाएँ।",
               "ब्रिज के नीचे रोज़ फ़्लॉस थ्रेडर या इंटरडेंटल ब्रश से सफ़ाई करें।",
               "साल में कम से कम एक बार जाँच के लिए आएँ।", "अगर हमने नाइट गार्ड बताया है तो उसे पहनें।"},
     .dont_hi = {"क्राउन से बहुत सख़्त चीज़ें (बर्फ़, हड्डी, बोतल के ढक्कन) न काटें।",
                 "कच्चे क्राउन में धागा ऊपर खींचकर न निकालें; बगल से सरकाकर निकालें।",
                 "क्राउन ढीला या ऊँचा लगे तो नज़रअंदाज़ न करें।"},
     .call_hi = {"कच्चा या पक्का क्राउन निकल जाए: उसे संभालकर साथ लाएँ।", "एक दिन बाद भी दाँत ऊँचा लगे।",
                 "काटने पर दर्द हो या झनझनाहट बढ़े।", "क्राउन के आसपास मसूड़े में सूजन या खून।"}},
    {.slug = "teeth-cleaning-scaling",
     .title_en = "After scaling and polishing",
     .title_hi = "स्केलिंग और पॉलिशिंग के बाद",
     .do_en = {"Expect some sensitivity to cold for a few days; a sensitivity toothpaste helps "
               "and it settles on its own.",
               "Brush twice a day with a soft brush, along the gum line.",
               "Clean between your teeth once a day.",
               "Come back for your next cleaning when we remind you."},
     .dont_en = {"Do not stop brushing where the gums bleed a little: they bleed less as they "
                 "heal.",
                 "Do not have very hot or very cold food and drink for a day if the teeth are "
                 "sensitive.",
                 "Do not smoke or chew tobacco or paan: they bring the stains and the gum disease "
                 "back."},
     .call_en = {"Bleeding that has not reduced after a week of regular brushing.",
                 "Sensitivity that is getting worse after two weeks.",
                 "Swelling of the gums or a bad taste that does not go."},
     .do_hi = {"कुछ दिन ठंडे से झनझनाहट हो सकती है; सेंसिटिविटी वाला टूथपेस्ट मदद करता है और यह "
               "अपने आप ठीक हो जाती है।",
               "दिन में दो बार नरम ब्रश से, मसूड़ों की रेखा के साथ ब्रश करें।",
               "दिन में एक बार दाँतों के बीच सफ़ाई करें।", "जब हम याद दिलाएँ, अगली सफ़ाई के लिए आएँ।"},
     .dont_hi = {"मसूड़ों से थोड़ा खून आए तो वहाँ ब्रश करना बंद न करें: ठीक होने के साथ खून कम "
                 "होता है।",
                 "दाँतों में झनझनाहट हो तो एक दिन बहुत गरम या बहुत ठंडा न खाएँ-पिएँ।",
                 "धूम्रपान, तंबाकू या पान न लें: इनसे दाग़ और मसूड़ों की बीमारी लौट आती है।"},
     .call_hi = {"रोज़ ब्रश करने के एक हफ़्ते बाद भी खून कम न हो।", "दो हफ़्ते बाद भी झनझनाहट बढ़ रही हो।",
                 "मसूड़ों में सूजन या मुँह का बुरा स्वाद जो न जाए।"}},
    {.slug = "wisdom-tooth-removal",
     .title_en = "After wisdom tooth removal",
     .title_hi = "अक्ल दाढ़ निकलवाने के बाद",
     .do_en = {"Bite firmly on the gauze for a full 45 minutes without checking it; the pressure "
               "is what stops the bleeding.",
               "Hold an ice pack on the cheek, 10 minutes on and 10 minutes off, for the first 6 "
               "hours.",
               "Take the painkiller before the numbness wears off, and the other medicines exactly "
               "as written.",
               "Eat soft, cool food and sleep with your head raised on an extra pillow tonight.",
               "From tomorrow, rinse gently with warm salt water after meals."},
     .dont_en = {"Do not spit, rinse or drink through a straw for 24 hours: the clot can come "
                 "away.",
                 "Do not smoke for at least 72 hours.",
                 "Do not do strenuous exercise for 48 hours.",
                 "Do not drink alcohol while taking the painkillers."},
     .call_en = {"Bleeding that soaks fresh gauze after two hours of firm pressure.",
                 "Severe pain that starts on day 3 or 4.",
                 "Swelling that is still growing after 3 days, or a fever.",
                 "Numbness of the lip, chin or tongue that has not gone by the next morning.",
                 "Difficulty swallowing or breathing, or swelling spreading to the neck: go to a "
                 "hospital at once, then call us."},
     .do_hi = {"गॉज़ को पूरे 45 मिनट तक ज़ोर से दबाकर रखें, बीच में खोलकर न देखें; दबाव से ही खून "
               "रुकता है।",
               "पहले 6 घंटे गाल पर बर्फ़ की थैली 10 मिनट लगाएँ, 10 मिनट हटाएँ।",
               "सुन्नपन जाने से पहले दर्द की दवा लें, और बाकी दवाइयाँ ठीक वैसे ही लें जैसे लिखी हैं।",
               "नरम, ठंडा खाना खाएँ और आज रात सिर के नीचे एक तकिया ज़्यादा रखकर सोएँ।",
               "कल से खाने के बाद गुनगुने नमक वाले पानी से धीरे से कुल्ला करें।"},
     .dont_hi = {"24 घंटे तक थूकें नहीं, कुल्ला न करें और स्ट्रॉ से न पिएँ: खून का थक्का निकल सकता है।",
                 "कम से कम 72 घंटे तक धूम्रपान न करें।", "48 घंटे तक मेहनत वाली कसरत न करें।",
                 "दर्द की दवा लेते समय शराब न पिएँ।"},
     .call_hi = {"दो घंटे ज़ोर से दबाने के बाद भी नया गॉज़ खून से भीग जाए।", "तीसरे या चौथे दिन तेज़ दर्द शुरू हो।",
                 "3 दिन बाद भी सूजन बढ़ती जाए, या बुख़ार हो।",
                 "होंठ, ठुड्डी या जीभ का सुन्नपन अगली सुबह तक न जाए।",
                 "निगलने या साँस लेने में तकलीफ़, या सूजन गर्दन तक फैले: तुरंत अस्पताल जाएँ, फिर "
                 "हमें फ़ोन करें।"}},
    {.slug = "teeth-whitening",
     .title_en = "After teeth whitening",
     .title_hi = "दाँत सफ़ेद कराने के बाद",
     .do_en = {"Keep to a white diet for 48 hours: rice, milk, curd, paneer, white bread, "
               "bananas; the teeth take up stains most easily now.",
               "Use a sensitivity toothpaste if the teeth feel sensitive; it settles in a day or "
               "two.",
               "Drink water through the day and rinse after meals."},
     .dont_en = {"No tea, coffee, cola, red wine, turmeric, curry or coloured sauces for 48 hours.",
                 "No smoking or paan for 48 hours.",
                 "Do not use a whitening product we have not given you."},
     .call_en = {"Sensitivity that is still strong after 3 days.",
                 "White patches or soreness on the gums that do not settle in a day."},
     .do_hi = {"48 घंटे तक सफ़ेद खाना ही खाएँ: चावल, दूध, दही, पनीर, सफ़ेद ब्रेड, केला; इस समय "
               "दाँत सबसे जल्दी दाग़ पकड़ते हैं।",
               "दाँतों में झनझनाहट हो तो सेंसिटिविटी वाला टूथपेस्ट लगाएँ; एक-दो दिन में ठीक हो "
               "जाती है।",
               "दिन भर पानी पिएँ और खाने के बाद कुल्ला करें।"},
     .dont_hi = {"48 घंटे तक चाय, कॉफ़ी, कोला, रेड वाइन, हल्दी, करी या रंगीन चटनी न लें।",
                 "48 घंटे तक धूम्रपान या पान न लें।",
                 "हमारे दिए बिना कोई दूसरा व्हाइटनिंग प्रोडक्ट इस्तेमाल न करें।"},
     .call_hi = {"3 दिन बाद भी तेज़ झनझनाहट हो।", "मसूड़ों पर सफ़ेद धब्बे या दर्द जो एक दिन में ठीक न हो।"}},
    {.slug = "braces-and-aligners",
     .title_en = "With braces or aligners",
     .title_hi = "ब्रेसेस या अलाइनर के साथ",
     .do_en = {"Wear aligners 20 to 22 hours a day, taking them out only to eat and brush; hours "
               "missed are days added to your treatment.",
               "Brush after every meal, around each bracket or before putting aligners back in.",
               "Clean between the teeth every day with an interdental brush or floss threader.",
               "Use orthodontic wax on a bracket or wire that rubs your cheek.",
               "Come to every adjustment visit on time."},
     .dont_en = {"Do not eat hard or sticky food with braces (nuts, toffee, chewing gum, corn on "
                 "the cob, hard rotis bitten with the front teeth).",
                 "Do not drink anything but water with aligners in.",
                 "Do not leave aligners wrapped in a tissue: keep them in their case."},
     .call_en = {"A bracket comes off or a wire is broken or poking.",
                 "An aligner cracks, is lost, or no longer fits.",
                 "Pain that lasts more than a week after an adjustment."},
     .do_hi = {"अलाइनर दिन में 20 से 22 घंटे पहनें, सिर्फ़ खाने और ब्रश के समय निकालें; छूटे हुए "
               "घंटे इलाज में दिन जोड़ देते हैं।",
               "हर खाने के बाद ब्रश करें, हर ब्रैकेट के आसपास या अलाइनर वापस लगाने से पहले।",
               "रोज़ इंटरडेंटल ब्रश या फ़्लॉस थ्रेडर से दाँतों के बीच सफ़ाई करें।",
               "गाल में चुभने वाले ब्रैकेट या तार पर ऑर्थोडॉन्टिक वैक्स लगाएँ।", "हर एडजस्टमेंट के लिए समय पर आएँ।"},
     .dont_hi = {"ब्रेसेस के साथ सख़्त या चिपचिपा खाना न खाएँ (मेवे, टॉफ़ी, च्युइंग गम, भुट्टा, आगे "
                 "के दाँतों से सख़्त रोटी काटना)।",
                 "अलाइनर लगे हों तो पानी के अलावा कुछ न पिएँ।",
                 "अलाइनर टिशू में लपेटकर न रखें: उन्हें उनके डिब्बे में रखें।"},
     .call_hi = {"ब्रैकेट निकल जाए या तार टूट जाए या चुभे।", "अलाइनर टूट जाए, खो जाए या ठीक से न बैठे।",
                 "एडजस्टमेंट के बाद दर्द एक हफ़्ते से ज़्यादा रहे।"}},
    {.slug = "gum-treatment",
     .title_en = "After gum treatment",
     .title_hi = "मसूड़ों के इलाज के बाद",
     .do_en = {"Use the prescribed mouthwash as directed, but not within 30 minutes of brushing: "
               "toothpaste stops it working.",
               "Brush gently twice a day with a soft brush, including the treated area.",
               "Clean between the teeth every day with an interdental brush.",
               "Come back for the review: how the gums heal decides the next step."},
     .dont_en = {"Do not smoke: it is the biggest reason gum treatment fails.",
                 "Do not stop cleaning where the gums bleed a little: they bleed less as they "
                 "heal.",
                 "Do not eat hard, spicy or very hot food for 24 hours."},
     .call_en = {"Bleeding that does not stop with pressure.", "Swelling, pus or a fever.",
                 "Pain that gets worse after the third day."},
     .do_hi = {"पर्चे वाला माउथवॉश बताए अनुसार इस्तेमाल करें, पर ब्रश करने के 30 मिनट के अंदर "
               "नहीं: टूथपेस्ट उसका असर रोक देता है।",
               "दिन में दो बार नरम ब्रश से धीरे ब्रश करें, इलाज वाली जगह पर भी।",
               "रोज़ इंटरडेंटल ब्रश से दाँतों के बीच सफ़ाई करें।",
               "जाँच के लिए वापस आएँ: मसूड़े कैसे भरते हैं, उसी से अगला कदम तय होता है।"},
     .dont_hi = {"धूम्रपान न करें: मसूड़ों का इलाज विफल होने का सबसे बड़ा कारण यही है।",
                 "मसूड़ों से थोड़ा खून आए तो सफ़ाई बंद न करें: ठीक होने के साथ खून कम होता है।",
                 "24 घंटे तक सख़्त, तीखा या बहुत गरम खाना न खाएँ।"},
     .call_hi = {"दबाने पर भी खून न रुके।", "सूजन, मवाद या बुख़ार।", "तीसरे दिन के बाद दर्द बढ़े।"}},
};

// Each target must be a slug defined in AFTERCARE, otherwise for_treatment returns nullptr for
// that alias. Targets are looked up only among the sheets and never through this map again, so one
// alias pointing at another alias resolves to nothing. A key that is also a sheet slug is never
// consulted, because the sheet wins. The four current targets all exist.
const std::map<std::string, std::string> ALIASES = {
    {"emergency-dental-care", "tooth-extraction"},
    {"veneers-and-smile-design", "crowns-and-bridges"},
    {"dentures", "crowns-and-bridges"},
    {"kids-dentistry", "dental-fillings"},
};

namespace {
// Linear scan with an exact, case-sensitive string match. The pointer refers to an element of the
// const AFTERCARE vector, which is never resized, so it never dangles.
const Sheet* own_sheet(const std::string& slug) {
  const auto it = std::find_if(AFTERCARE.begin(), AFTERCARE.end(),
                               [&](const Sheet& s) { return s.slug == slug; });
  return it == AFTERCARE.end() ? nullptr : &*it;
}
}  // namespace

// Returns nullptr when no sheet applies, and callers must check for that. Example: "dentures" is
// not a sheet slug, the alias gives "crowns-and-bridges", and that sheet is returned.
const Sheet* for_treatment(const std::string& slug) {
  // An empty slug is answered before any lookup and never matches.
  if (slug.empty()) return nullptr;
  if (const auto* sheet = own_sheet(slug)) return sheet;
  const auto alias = ALIASES.find(slug);
  // The alias target is resolved with own_sheet, not for_treatment, which is what limits aliases
  // to a single step.
  return alias == ALIASES.end() ? nullptr : own_sheet(alias->second);
}

// Only the sheets' own slugs and titles are listed; alias slugs and the advice lists are left out.
json::array available() {
  // Sorting pointers leaves AFTERCARE in place and avoids copying the sheets and their lists.
  std::vector<const Sheet*> sorted;
  for (const auto& s : AFTERCARE) sorted.push_back(&s);
  // Plain std::string comparison sorts by byte order, so braces-and-aligners comes first,
  // dental-fillings comes before dental-implants, teeth-whitening comes before tooth-extraction,
  // and wisdom-tooth-removal comes last.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->slug < b->slug; });
  json::array out;
  for (const auto* s : sorted)
    out.push_back(
        json::object{{"slug", s->slug}, {"title_en", s->title_en}, {"title_hi", s->title_hi}});
  return out;
}

}  // namespace vc::clinical::aftercare
