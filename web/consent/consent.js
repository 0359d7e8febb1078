// The patient's consent page. The link's token is its only credential, and the
// page shows only what the link gives: the form's title and wording and the
// clinic's name, never who the patient is.
(function () {
  "use strict";

  var WORDS = {
    en: {
      title: "Consent form",
      loading: "Loading your form…",
      read: "Please read the whole form. Ask the clinic about anything you do not understand before you sign.",
      agree: "I have read this form, my questions have been answered, and I agree.",
      name: "Type your full name to sign",
      sign: "I agree and sign",
      signing: "Signing…",
      tickFirst: "Please tick the box to show you agree.",
      nameFirst: "Please type your full name to confirm",
      signed: "Signed. Thank you,",
      signedAt: "Signed on",
      used: "This link has now been used. The clinic keeps the form you signed; ask them if you would like a copy.",
      dead: "This link is no longer valid. The form may have been signed already or withdrawn by the clinic. " +
        "Please message or call the clinic if you need to sign it.",
      offline: "We could not reach the clinic. Check your internet and try again.",
      failed: "That did not work. Please try again.",
      other: "हिन्दी"
    },
    hi: {
      title: "सहमति पत्र",
      loading: "आपका पत्र खुल रहा है…",
      read: "कृपया पूरा पत्र पढ़ें। जो बात समझ न आए, हस्ताक्षर से पहले क्लिनिक से पूछ लें।",
      agree: "मैंने यह पत्र पढ़ लिया है, मेरे सवालों के जवाब मिल गए हैं, और मैं सहमत हूँ।",
      name: "हस्ताक्षर के लिए अपना पूरा नाम लिखें",
      sign: "मैं सहमत हूँ, हस्ताक्षर करें",
      signing: "हस्ताक्षर हो रहे हैं…",
      tickFirst: "सहमति दिखाने के लिए कृपया बॉक्स पर टिक करें।",
      nameFirst: "पुष्टि के लिए कृपया अपना पूरा नाम लिखें",
      signed: "हस्ताक्षर हो गए। धन्यवाद,",
      signedAt: "हस्ताक्षर का समय:",
      used: "यह लिंक इस्तेमाल हो चुका है। आपका हस्ताक्षर किया पत्र क्लिनिक के पास रहता है; कॉपी चाहिए तो क्लिनिक से कहें।",
      dead: "यह लिंक अब काम नहीं करता। शायद पत्र पर हस्ताक्षर हो चुके हैं या क्लिनिक ने इसे वापस ले लिया है। " +
        "हस्ताक्षर करना हो तो क्लिनिक को मैसेज या कॉल करें।",
      offline: "क्लिनिक से संपर्क नहीं हो पाया। इंटरनेट देखकर फिर से कोशिश करें।",
      failed: "यह नहीं हो पाया। कृपया फिर से कोशिश करें।",
      other: "English"
    }
  };
  // The clinic's own refusals, in the page's language.
  var REFUSALS = {
    "Consent was not given": "tickFirst",
    "Please type your full name to confirm": "nameFirst",
    "This link is no longer valid": "dead"
  };

  var page = window.patientPage(WORDS);
  var asked = page.asked;
  var lang = page.lang;
  var t = function (key) { return WORDS[lang][key]; };
  var token = page.token;
  var el = page.el;
  var call = page.call;
  var form = null; // what the link gave: title, body, lang, clinic
  var signedAt = null;

  var saying = ""; // the key of the sentence shown, so a change of language redoes it
  function say(key) { saying = key; el("status").textContent = key ? t(key) : ""; el("status").hidden = !key; }
  var problemKey = "";
  var problemText = "";
  function problem(key, text) {
    problemKey = key || "";
    problemText = text || "";
    el("error").textContent = problemKey ? t(problemKey) : problemText;
    el("error").hidden = !problemKey && !problemText;
  }

  // The wording as the clinic wrote it: paragraphs split by a blank line, a
  // heading on a line of its own, points starting "• ". Only
  // text nodes are made, so nothing in it can become markup.
  function render(body, into) {
    into.textContent = "";
    body.replace(/\r\n/g, "\n").split(/\n\s*\n/).forEach(function (para) {
      var lines = para.split("\n").filter(function (l) { return l.trim() !== ""; });
      if (!lines.length) return;
      var first = lines[0].trim();
      // A heading: capitals on a line of their own, or (Hindi has no capitals)
      // a short first line, not a sentence, with the section's text under it.
      var capitals = /[A-Z]/.test(first) && first === first.toUpperCase();
      var titled = lines.length > 1 && first.length <= 60 && !/[.।:?!,;]$/.test(first) && !/^•/.test(first);
      if ((capitals || titled) && first.length <= 80) {
        var h = document.createElement("h2");
        h.textContent = first;
        into.appendChild(h);
        lines = lines.slice(1);
      }
      var list = null;
      var text = [];
      var flush = function () {
        if (!text.length) return;
        var p = document.createElement("p");
        p.textContent = text.join("\n");
        into.appendChild(p);
        text = [];
      };
      lines.forEach(function (line) {
        var point = line.match(/^\s*•\s*(.*)$/);
        if (point) {
          flush();
          if (!list) { list = document.createElement("ul"); into.appendChild(list); }
          var li = document.createElement("li");
          li.textContent = point[1];
          list.appendChild(li);
        } else {
          list = null;
          text.push(line);
        }
      });
      flush();
    });
  }

  // A UTC stamp as the clinic's wall clock (India).
  function when(utc) {
    var d = new Date(utc.replace(/Z?$/, "Z"));
    return new Intl.DateTimeFormat(lang === "hi" ? "hi-IN" : "en-IN", {
      timeZone: "Asia/Kolkata", day: "numeric", month: "long", year: "numeric", hour: "numeric", minute: "2-digit"
    }).format(d);
  }

  function linkDead() {
    el("form").hidden = true;
    say("dead");
  }


  el("sign").addEventListener("submit", function (e) {
    e.preventDefault();
    var name = el("name").value.trim();
    if (!el("agreed").checked) { problem("tickFirst"); el("agreed").focus(); return; }
    if (Array.from(name).length < 2) { problem("nameFirst"); el("name").focus(); return; }
    var btn = el("submit");
    btn.disabled = true;
    btn.textContent = t("signing");
    problem("");
    call("POST", "/public/consent/" + encodeURIComponent(token), { agreed: true, typed_name: name })
      .then(function (r) {
        if (r.ok) {
          signedAt = r.body.agreed_at;
          el("form").hidden = true;
          el("signed-name").textContent = name;
          el("signed-at").textContent = when(signedAt);
          el("done").hidden = false;
          return;
        }
        if (r.status === 404) return linkDead();
        var detail = r.body && typeof r.body.detail === "string" ? r.body.detail : "";
        if (REFUSALS[detail]) problem(REFUSALS[detail]);
        else problem("", detail || t("failed"));
      })
      .catch(function () { problem("offline"); })
      .then(function () { btn.disabled = false; btn.textContent = t("sign"); });
  });

  // Every fixed sentence in the chosen language; the wording stays as signed.
  function translate() {
    page.translate(lang);
    document.title = form ? form.title : t("title");
    if (form) el("heading").textContent = form.title;
    say(saying);
    if (problemKey || problemText) problem(problemKey, problemText);
    if (signedAt) el("signed-at").textContent = when(signedAt);
  }
  page.onSwitch(function () { return lang; }, function (next) {
    lang = next;
    translate();
  });

  translate();
  if (!token) return linkDead();
  say("loading");
  call("GET", "/public/consent/" + encodeURIComponent(token)).then(function (r) {
    if (!r.ok) return r.status === 404 ? linkDead() : say("failed");
    form = r.body;
    // The page speaks the language the form was written in, unless asked otherwise.
    if (!asked && (form.lang === "hi" || form.lang === "en")) lang = form.lang;
    if (form.clinic) el("clinic").textContent = form.clinic;
    var wording = el("wording");
    wording.lang = form.lang === "hi" ? "hi" : "en";
    render(form.body || "", wording);
    say("");
    el("form").hidden = false;
    translate();
  }).catch(function () {
    say("offline");
  });
})();
