// The patient's own page. The link's token is its only credential; every
// request re-checks it, and the page shows only what the portal route gives.
(function () {
  "use strict";
  var AHEAD_DAYS = 90;
  var STEP = 30;
  var WORDS = {
    en: {
      title: "Your clinic page", hello: "Hello {name}", loading: "Loading…",
      upcoming: "Your next appointments", none: "Nothing booked.", change: "Change the time",
      ask: "Ask for an appointment", open: "The clinic is open {from} to {to}, every day.",
      day: "Day", time: "Time", note: "What is it about? (optional)", age: "Your age in years",
      askHint: "This is a request. The clinic will confirm on WhatsApp.", send: "Send request",
      sending: "Sending…", waiting: "Waiting for the clinic", declined: "Not possible",
      withdraw: "Withdraw", requested: "You asked for {when}",
      bills: "Your bills", noBills: "No bills.", billLine: "Bill {id} · {date}",
      total: "Total {total} · Paid {paid}", due: "Due {balance}", settled: "Paid",
      prescriptions: "Your prescriptions", noRx: "No prescriptions.", by: "By {name}",
      followUp: "Come back on {date}",
      consents: "Forms you signed", noConsents: "No signed forms.", signed: "Signed {date}", read: "Read it",
      past: "Past visits", noPast: "No past visits.",
      expires: "This link works until {date}. Please do not forward it.",
      status_scheduled: "Booked", status_confirmed: "Confirmed", status_arrived: "Arrived",
      status_in_chair: "In the chair", status_completed: "Done", status_no_show: "Missed",
      status_cancelled: "Cancelled",
      dead: "This link no longer works. It may have expired or been replaced by a newer one. " +
        "Please call the clinic and we will send you a new link.",
      busy: "Too many tries from this phone. Please wait a few minutes and try again.",
      offline: "We could not reach the clinic. Check your internet and try again.",
      failed: "That did not work. Please try again.",
      call: "Call the clinic", whatsapp: "WhatsApp", other: "हिन्दी"
    },
    hi: {
      title: "आपका क्लिनिक पेज", hello: "नमस्ते {name}", loading: "खुल रहा है…",
      upcoming: "आपके आने वाले अपॉइंटमेंट", none: "कोई अपॉइंटमेंट नहीं।", change: "समय बदलें",
      ask: "अपॉइंटमेंट का अनुरोध करें", open: "क्लिनिक हर दिन {from} से {to} तक खुला है।",
      day: "दिन", time: "समय", note: "किस बारे में? (ज़रूरी नहीं)", age: "आपकी उम्र (साल)",
      askHint: "यह एक अनुरोध है। क्लिनिक WhatsApp पर पक्का करेगा।", send: "अनुरोध भेजें",
      sending: "भेज रहे हैं…", waiting: "क्लिनिक के जवाब का इंतज़ार", declined: "संभव नहीं",
      withdraw: "वापस लें", requested: "आपने {when} माँगा",
      bills: "आपके बिल", noBills: "कोई बिल नहीं।", billLine: "बिल {id} · {date}",
      total: "कुल {total} · चुकाया {paid}", due: "बाकी {balance}", settled: "चुका दिया",
      prescriptions: "आपके पर्चे", noRx: "कोई पर्चा नहीं।", by: "डॉक्टर: {name}",
      followUp: "दोबारा आएँ: {date}",
      consents: "आपके हस्ताक्षर किए फ़ॉर्म", noConsents: "कोई फ़ॉर्म नहीं।", signed: "हस्ताक्षर: {date}",
      read: "पढ़ें", past: "पिछली विज़िट", noPast: "कोई पिछली विज़िट नहीं।",
      expires: "यह लिंक {date} तक चलेगा। कृपया इसे किसी और को न भेजें।",
      status_scheduled: "बुक", status_confirmed: "पक्का", status_arrived: "आ गए",
      status_in_chair: "इलाज जारी", status_completed: "हो गया", status_no_show: "नहीं आए",
      status_cancelled: "रद्द",
      dead: "यह लिंक अब काम नहीं करता। शायद इसकी अवधि खत्म हो गई है या नया लिंक भेजा गया है। " +
        "कृपया क्लिनिक को कॉल करें, हम नया लिंक भेज देंगे।",
      busy: "इस फ़ोन से बहुत बार कोशिश हुई है। कुछ मिनट रुककर फिर कोशिश करें।",
      offline: "क्लिनिक से संपर्क नहीं हो पाया। इंटरनेट देखकर फिर से कोशिश करें।",
      failed: "यह नहीं हो पाया। कृपया फिर से कोशिश करें।",
      call: "क्लिनिक को कॉल करें", whatsapp: "WhatsApp", other: "English"
    }
  };
  var page = window.patientPage(WORDS);
  var chosenLang = page.asked;
  var lang = page.lang;
  var t = function (key) { return WORDS[lang][key] || key; };
  var fill = page.fill;
  var el = page.el;
  var call = page.call;
  var token = page.token;
  var view = null;
  var saying = "";

  function say(key) {
    saying = key;
    el("status").textContent = key ? t(key) : "";
    el("status").hidden = !key;
    el("status").className = key && key !== "loading" ? "problem" : "status";
  }
  function problem(text) { el("ask-error").textContent = text; el("ask-error").hidden = !text; }

  function api(suffix) { return "/public/portal/" + encodeURIComponent(token) + suffix; }

  function node(tag, className, text) {
    var n = document.createElement(tag);
    if (className) n.className = className;
    if (text != null) n.textContent = text;
    return n;
  }
  function list(box, items, empty, draw) {
    box.textContent = "";
    if (!items.length) return box.appendChild(node("p", "hint", t(empty)));
    items.forEach(function (item) { box.appendChild(draw(item)); });
  }

  function minutesOf(hhmm) { var p = hhmm.split(":"); return Number(p[0]) * 60 + Number(p[1]); }
  function hhmm(m) { return String(Math.floor(m / 60)).padStart(2, "0") + ":" + String(m % 60).padStart(2, "0"); }
  function locale() { return lang === "hi" ? "hi-IN" : "en-IN"; }
  function clock(m) {
    return new Intl.DateTimeFormat(locale(), { timeZone: "UTC", hour: "numeric", minute: "2-digit", hour12: true })
      .format(new Date(Date.UTC(2000, 0, 1, Math.floor(m / 60), m % 60)));
  }
  function clinicNow() {
    var parts = {};
    new Intl.DateTimeFormat("en-CA", {
      timeZone: "Asia/Kolkata", year: "numeric", month: "2-digit", day: "2-digit",
      hour: "2-digit", minute: "2-digit", hourCycle: "h23"
    }).formatToParts(new Date()).forEach(function (p) { parts[p.type] = p.value; });
    return { day: parts.year + "-" + parts.month + "-" + parts.day, minutes: Number(parts.hour) * 60 + Number(parts.minute) };
  }
  function addDays(day, n) {
    var d = new Date(day + "T00:00:00Z");
    d.setUTCDate(d.getUTCDate() + n);
    return d.toISOString().slice(0, 10);
  }

  // Days and times the clinic would take: within opening hours, ahead of now.
  function timesFor(day) {
    var open = minutesOf(view.clinic.open_time), close = minutesOf(view.clinic.close_time);
    var now = clinicNow();
    var out = [];
    for (var m = open; m < close; m += STEP) if (day !== now.day || m > now.minutes + 30) out.push(m);
    return out;
  }
  function fillDays() {
    var box = el("ask-day"), keep = box.value;
    box.textContent = "";
    var today = clinicNow().day;
    for (var i = 0; i < AHEAD_DAYS; i++) {
      var day = addDays(today, i);
      if (!timesFor(day).length) continue;
      var o = node("option", "", new Intl.DateTimeFormat(locale(), { timeZone: "UTC", weekday: "short", day: "numeric", month: "short" })
        .format(new Date(day + "T00:00:00Z")));
      o.value = day;
      box.appendChild(o);
    }
    if (keep) box.value = keep;
    fillTimes();
  }
  function fillTimes() {
    var box = el("ask-time"), keep = box.value;
    box.textContent = "";
    timesFor(el("ask-day").value).forEach(function (m) {
      var o = node("option", "", clock(m));
      o.value = hhmm(m);
      box.appendChild(o);
    });
    if (keep) box.value = keep;
  }

  function showClinic(c) {
    el("clinic-name").textContent = c.name || "";
    el("card-name").textContent = c.name || "";
    el("card-address").textContent = c.address || "";
    el("clinic-card").hidden = !c.phone && !c.whatsapp;
    el("call").hidden = !c.phone;
    if (c.phone) el("call").href = "tel:" + c.phone.replace(/[^\d+]/g, "");
    var wa = (c.whatsapp || "").replace(/\D/g, "");
    if (wa.length === 10) wa = "91" + wa;
    el("whatsapp").hidden = !wa;
    if (wa) el("whatsapp").href = "https://wa.me/" + wa;
  }

  function draw() {
    page.translate(lang);
    document.title = t("title");
    say(saying);
    if (!view) return;
    el("title").textContent = view.greeting_name ? fill(t("hello"), { name: view.greeting_name }) : t("title");
    showClinic(view.clinic);
    el("hours").textContent = fill(t("open"), {
      from: clock(minutesOf(view.clinic.open_time)), to: clock(minutesOf(view.clinic.close_time))
    });
    el("age-box").hidden = !view.needs_age;
    el("expires").textContent = view.link_expires_on ? fill(t("expires"), { date: view.link_expires_on }) : "";
    fillDays();

    list(el("upcoming"), view.upcoming, "none", function (a) {
      var d = node("div", "item");
      d.appendChild(node("strong", "", a.when));
      d.appendChild(node("div", "meta", [a.treatment, t("status_" + a.status)].filter(Boolean).join(" · ")));
      if (a.reschedule_token) {
        var link = node("a", "", t("change"));
        link.href = "/reschedule/?t=" + encodeURIComponent(a.reschedule_token) + "&lang=" + lang;
        d.appendChild(link);
      }
      return d;
    });
    var requests = el("requests");
    requests.textContent = "";
    view.requests.forEach(function (q) {
      var d = node("div", "item");
      d.appendChild(node("strong", "", fill(t("requested"), { when: q.when })));
      var badge = node("span", "badge" + (q.status === "declined" ? " due" : ""), t(q.status === "declined" ? "declined" : "waiting"));
      d.appendChild(node("div", "meta")).appendChild(badge);
      if (q.decline_reason) d.appendChild(node("div", "meta", q.decline_reason));
      if (q.status === "pending") {
        var b = node("button", "", t("withdraw"));
        b.type = "button";
        b.addEventListener("click", function () { withdraw(q.id, b); });
        d.appendChild(b);
      }
      requests.appendChild(d);
    });
    list(el("bills"), view.bills, "noBills", function (b) {
      var d = node("div", "item");
      d.appendChild(node("strong", "", fill(t("billLine"), { id: b.id, date: b.issued_on })));
      d.appendChild(node("div", "meta", fill(t("total"), b)));
      var owed = b.balance_raw > 0 && b.status !== "voided" && b.status !== "written_off";
      d.appendChild(node("span", "badge " + (owed ? "due" : "paid"), owed ? fill(t("due"), b) : t("settled")));
      return d;
    });
    list(el("prescriptions"), view.prescriptions, "noRx", function (rx) {
      var d = node("div", "item");
      d.appendChild(node("strong", "", rx.issued_on));
      if (rx.prescriber) d.appendChild(node("div", "meta", fill(t("by"), { name: rx.prescriber })));
      var ul = node("ul");
      rx.items.forEach(function (i) {
        ul.appendChild(node("li", "", [i.drug, i.strength, i.dose, i.frequency, i.duration, i.timing, i.instructions]
          .filter(Boolean).join(" · ")));
      });
      d.appendChild(ul);
      if (rx.advice) d.appendChild(node("p", "", rx.advice));
      if (rx.follow_up_on) d.appendChild(node("div", "meta", fill(t("followUp"), { date: rx.follow_up_on })));
      return d;
    });
    list(el("consents"), view.consents, "noConsents", function (c) {
      var d = node("details", "item");
      var s = node("summary", "", c.title + (c.agreed_on ? " · " + fill(t("signed"), { date: c.agreed_on }) : ""));
      d.appendChild(s);
      d.appendChild(node("p", "", c.body));
      return d;
    });
    list(el("past"), view.past, "noPast", function (a) {
      var d = node("div", "item");
      d.appendChild(node("strong", "", a.when));
      d.appendChild(node("div", "meta", [a.treatment, t("status_" + a.status)].filter(Boolean).join(" · ")));
      return d;
    });
  }

  function load() {
    return call("GET", api("")).then(function (r) {
      if (!r.ok) {
        view = null;
        el("page").hidden = true;
        return say(r.status === 429 ? "busy" : "dead");
      }
      view = r.body;
      if (!chosenLang && view.lang === "hi") lang = "hi";
      say("");
      el("page").hidden = false;
      draw();
    }).catch(function () { say("offline"); });
  }

  function refused(r) {
    if (r.status === 404 && r.body && /no longer valid/.test(r.body.detail || "")) {
      view = null;
      el("page").hidden = true;
      return say("dead");
    }
    problem(r.body && typeof r.body.detail === "string" ? r.body.detail : t("failed"));
  }

  function withdraw(id, button) {
    button.disabled = true;
    call("POST", api("/request/" + encodeURIComponent(id) + "/withdraw"), {}).then(function (r) {
      if (!r.ok) return refused(r);
      return load();
    }).catch(function () { problem(t("offline")); });
  }

  el("ask-day").addEventListener("change", fillTimes);
  el("ask-form").addEventListener("submit", function (e) {
    e.preventDefault();
    var send = el("ask-send");
    send.disabled = true;
    send.textContent = t("sending");
    problem("");
    el("ask-done").hidden = true;
    var body = { requested_for: el("ask-day").value + "T" + el("ask-time").value + ":00", note: el("ask-note").value };
    var age = el("ask-age").value;
    if (view && view.needs_age && age !== "") body.age_years = Number(age);
    call("POST", api("/request"), body).then(function (r) {
      if (!r.ok) return refused(r);
      el("ask-note").value = "";
      el("ask-done").textContent = r.body.message;
      el("ask-done").hidden = false;
      return load();
    }).catch(function () { problem(t("offline")); })
      .then(function () { send.disabled = false; send.textContent = t("send"); });
  });

  page.onSwitch(function () { return lang; }, function (next) {
    lang = next;
    draw();
  });

  draw();
  if (!token) return say("dead");
  say("loading");
  load();
})();
