// The patient's reschedule page. The link's token is its only credential, and
// the page shows only the visit's time: never who the patient is.
(function () {
  "use strict";
  var DAYS_AHEAD = 14;

  var WORDS = {
    en: {
      title: "Change your appointment",
      loading: "Loading your appointment…",
      now: "Your appointment is on",
      pickDay: "Pick a new day",
      pickTime: "Pick a time",
      open: "The clinic is open {from} to {to}.",
      moveTo: "Move your appointment to",
      yes: "Yes, move my appointment",
      moving: "Moving…",
      done: "Done. Your appointment is now on",
      used: "This link has now been used. To change it again, reply to the clinic on WhatsApp.",
      dead: "This link is no longer valid. It may have been used already, or the appointment has changed. " +
        "Please message or call the clinic to change your appointment.",
      offline: "We could not reach the clinic. Check your internet and try again.",
      failed: "That did not work. Please try again.",
      minutes: "minutes",
      at: "at",
      checking: "Finding the free times…",
      full: "No time is free on that day. Please pick another day.",
      other: "हिन्दी"
    },
    hi: {
      title: "अपॉइंटमेंट का समय बदलें",
      loading: "आपका अपॉइंटमेंट खुल रहा है…",
      now: "आपका अपॉइंटमेंट है:",
      pickDay: "नया दिन चुनें",
      pickTime: "समय चुनें",
      open: "क्लिनिक {from} से {to} तक खुला है।",
      moveTo: "अपॉइंटमेंट इस समय पर करें:",
      yes: "हाँ, मेरा अपॉइंटमेंट बदलें",
      moving: "बदल रहे हैं…",
      done: "हो गया। आपका अपॉइंटमेंट अब है:",
      used: "यह लिंक इस्तेमाल हो चुका है। फिर से बदलना हो तो क्लिनिक को WhatsApp पर जवाब दें।",
      dead: "यह लिंक अब काम नहीं करता। शायद इसका इस्तेमाल हो चुका है या अपॉइंटमेंट बदल गया है। " +
        "समय बदलने के लिए क्लिनिक को मैसेज या कॉल करें।",
      offline: "क्लिनिक से संपर्क नहीं हो पाया। इंटरनेट देखकर फिर से कोशिश करें।",
      failed: "यह नहीं हो पाया। कृपया फिर से कोशिश करें।",
      minutes: "मिनट",
      at: "",
      other: "English"
    }
  };
  var page = window.patientPage(WORDS);
  var lang = page.lang;
  var t = function (key) { return WORDS[lang][key]; };
  var locale = function () { return lang === "hi" ? "hi-IN" : "en-IN"; };

  var token = page.token;
  var el = page.el;
  var call = page.call;
  var visit = null;
  var chosen = null;
  var shownDay = null;
  var freeTimes = {}; // day -> ["HH:MM", ...] as the clinic answered

  var saying = ""; // the key of the sentence shown, so a change of language redoes it
  function say(key) { saying = key; el("status").textContent = key ? t(key) : ""; el("status").hidden = !key; }
  function problem(text) { el("error").textContent = text; el("error").hidden = !text; }

  function minutesOf(hhmm) { var p = hhmm.split(":"); return Number(p[0]) * 60 + Number(p[1]); }
  function clock(m) {
    return new Intl.DateTimeFormat(locale(), { timeZone: "UTC", hour: "numeric", minute: "2-digit", hour12: true })
      .format(new Date(Date.UTC(2000, 0, 1, Math.floor(m / 60), m % 60)));
  }
  function dayName(day) {
    return new Intl.DateTimeFormat(locale(), { timeZone: "UTC", weekday: "long", day: "numeric", month: "long" })
      .format(new Date(day + "T00:00:00Z"));
  }
  function addDays(day, n) {
    var d = new Date(day + "T00:00:00Z");
    d.setUTCDate(d.getUTCDate() + n);
    return d.toISOString().slice(0, 10);
  }
  // The clinic's date and time now (India), whatever the phone is set to.
  function clinicNow() {
    var parts = {};
    new Intl.DateTimeFormat("en-CA", {
      timeZone: "Asia/Kolkata", year: "numeric", month: "2-digit", day: "2-digit",
      hour: "2-digit", minute: "2-digit", hourCycle: "h23"
    }).formatToParts(new Date()).forEach(function (p) { parts[p.type] = p.value; });
    return { day: parts.year + "-" + parts.month + "-" + parts.day, minutes: Number(parts.hour) * 60 + Number(parts.minute) };
  }
  function describe(startsAt) {
    return [dayName(startsAt.slice(0, 10)), t("at"), clock(minutesOf(startsAt.slice(11, 16)))].filter(Boolean).join(" ");
  }

  function linkDead() {
    el("visit").hidden = true;
    say("dead");
  }


  function button(text, onClick, pressed) {
    var b = document.createElement("button");
    b.type = "button";
    b.textContent = text;
    b.setAttribute("aria-pressed", pressed ? "true" : "false");
    b.addEventListener("click", onClick);
    return b;
  }

  // Does the day have opening hours still ahead for the whole visit? Which of
  // its times a chair is free for, only the clinic knows (freeTimes).
  function dayOpen(day) {
    var close = minutesOf(visit.close_time);
    var length = visit.duration_min || 30;
    var now = clinicNow();
    return day !== now.day || now.minutes + 30 + length <= close;
  }

  function showDays(selected) {
    var box = el("days");
    box.textContent = "";
    var today = clinicNow().day;
    for (var i = 0; i < DAYS_AHEAD; i++) {
      var day = addDays(today, i);
      if (!dayOpen(day)) continue;
      (function (d) {
        var label = new Intl.DateTimeFormat(locale(), { timeZone: "UTC", weekday: "short", day: "numeric", month: "short" })
          .format(new Date(d + "T00:00:00Z"));
        var b = button(label, function () { showDays(d); showTimes(d); }, d === selected);
        b.setAttribute("data-day", d);
        box.appendChild(b);
      })(day);
    }
  }

  function showTimes(day) {
    shownDay = day;
    chosen = null;
    el("confirm").hidden = true;
    problem("");
    var box = el("times");
    box.textContent = "";
    el("times-title").hidden = false;
    el("times-hint").hidden = false;
    var hours = dayName(day) + ". " + t("open")
      .replace("{from}", clock(minutesOf(visit.open_time)))
      .replace("{to}", clock(minutesOf(visit.close_time)));
    var times = freeTimes[day];
    if (!times) {
      el("times-hint").textContent = hours + " " + t("checking");
      loadDay(day);
      return;
    }
    el("times-hint").textContent = times.length ? hours : hours + " " + t("full");
    times.forEach(function (time) {
      var stamp = day + "T" + time + ":00";
      var b = button(clock(minutesOf(time)), function () { choose(stamp); }, false);
      b.setAttribute("data-stamp", stamp);
      box.appendChild(b);
    });
  }

  // Asks the clinic which times of the day are free, then shows them (unless
  // another day was picked meanwhile).
  function loadDay(day) {
    call("GET", "/public/reschedule/" + encodeURIComponent(token) + "?day=" + day).then(function (r) {
      if (r.status === 404) return linkDead();
      if (!r.ok) return problem(t("failed"));
      freeTimes[day] = r.body.free_times || [];
      if (shownDay === day) showTimes(day);
    }).catch(function () { problem(t("offline")); });
  }

  function choose(stamp) {
    Array.prototype.forEach.call(el("times").children, function (c) {
      c.setAttribute("aria-pressed", c.getAttribute("data-stamp") === stamp ? "true" : "false");
    });
    chosen = stamp;
    el("chosen").textContent = describe(stamp);
    el("confirm").hidden = false;
    problem("");
    // On a phone the times fill the screen: bring the button up to the thumb.
    el("confirm").scrollIntoView({ block: "nearest", behavior: "smooth" });
  }

  el("move").addEventListener("click", function () {
    if (!chosen) return;
    var btn = el("move");
    btn.disabled = true;
    btn.textContent = t("moving");
    problem("");
    call("POST", "/public/reschedule/" + encodeURIComponent(token) + "?starts_at=" + encodeURIComponent(chosen))
      .then(function (r) {
        if (r.ok) {
          el("visit").hidden = true;
          el("moved-to").textContent = describe(r.body.starts_at);
          el("done").hidden = false;
          say("");
          return;
        }
        if (r.status === 404) return linkDead();
        // Taken meanwhile: ask again which times are free.
        if (r.status === 409) { delete freeTimes[chosen.slice(0, 10)]; showTimes(chosen.slice(0, 10)); }
        problem((r.body && typeof r.body.detail === "string") ? r.body.detail : t("failed"));
      })
      .catch(function () { problem(t("offline")); })
      .then(function () { btn.disabled = false; btn.textContent = t("yes"); });
  });

  // Puts every fixed sentence in the chosen language and redraws what is shown.
  function translate() {
    page.translate(lang);
    document.title = t("title");
    if (visit) {
      var name = lang === "hi" && visit.clinic_name_hi ? visit.clinic_name_hi : visit.clinic_name;
      document.querySelectorAll("[data-clinic-name]").forEach(function (node) { node.textContent = name || ""; });
      if (name) document.title = t("title") + " · " + name;
    }
    say(saying);
    if (visit) {
      el("current").textContent = describe(visit.starts_at) + " (" + (visit.duration_min || 30) + " " + t("minutes") + ")";
      var picked = chosen;
      var day = picked ? picked.slice(0, 10) : el("times").children.length ? shownDay : null;
      showDays(day);
      if (day) showTimes(day);
      if (picked) choose(picked);
    }
  }
  page.onSwitch(function () { return lang; }, function (next) {
    lang = next;
    translate();
  });

  translate();
  if (!token) return linkDead();
  say("loading");
  call("GET", "/public/reschedule/" + encodeURIComponent(token)).then(function (r) {
    if (!r.ok) return linkDead();
    visit = r.body;
    // Unless the link asked for one, the language the link went out in.
    if (!page.asked && (visit.lang === "hi" || visit.lang === "en")) lang = visit.lang;
    say("");
    el("visit").hidden = false;
    translate();
  }).catch(function () {
    say("offline");
  });
})();
