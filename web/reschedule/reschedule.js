// The patient's reschedule page. The link's token is its only credential, and
// the page shows only the visit's time: never who the patient is.
(function () {
  "use strict";
  var DAYS_AHEAD = 14;
  var STEP = 30; // minutes between offered times

  var token = new URLSearchParams(location.search).get("t") || "";
  var el = function (id) { return document.getElementById(id); };
  var visit = null;
  var chosen = null;

  function say(text) { el("status").textContent = text; el("status").hidden = !text; }
  function problem(text) { el("error").textContent = text; el("error").hidden = !text; }

  function minutesOf(hhmm) { var p = hhmm.split(":"); return Number(p[0]) * 60 + Number(p[1]); }
  function hhmm(m) { return String(Math.floor(m / 60)).padStart(2, "0") + ":" + String(m % 60).padStart(2, "0"); }
  function clock(m) {
    var h = Math.floor(m / 60), mm = m % 60;
    return (h % 12 === 0 ? 12 : h % 12) + ":" + String(mm).padStart(2, "0") + (h < 12 ? " am" : " pm");
  }
  function dayName(day) {
    return new Intl.DateTimeFormat("en-IN", { timeZone: "UTC", weekday: "long", day: "numeric", month: "long" })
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
    return dayName(startsAt.slice(0, 10)) + " at " + clock(minutesOf(startsAt.slice(11, 16)));
  }

  function linkDead() {
    el("visit").hidden = true;
    say("This link is no longer valid. It may have been used already, or the appointment has changed. " +
        "Please message or call the clinic to change your appointment.");
  }

  function call(method, path) {
    return fetch(path, { method: method, headers: { Accept: "application/json" } }).then(function (r) {
      return r.text().then(function (text) {
        var body = null;
        try { body = text ? JSON.parse(text) : null; } catch (e) { body = null; }
        return { status: r.status, ok: r.ok, body: body };
      });
    });
  }

  function button(text, onClick, pressed) {
    var b = document.createElement("button");
    b.type = "button";
    b.textContent = text;
    b.setAttribute("aria-pressed", pressed ? "true" : "false");
    b.addEventListener("click", onClick);
    return b;
  }

  // Times within opening hours that leave room for the whole visit and are
  // still ahead; the clinic checks the chair when the move is confirmed.
  function timesFor(day) {
    var open = minutesOf(visit.open_time), close = minutesOf(visit.close_time);
    var length = visit.duration_min || 30;
    var now = clinicNow();
    var out = [];
    for (var m = open; m + length <= close; m += STEP) {
      if (day === now.day && m <= now.minutes + 30) continue;
      if (visit.starts_at === day + "T" + hhmm(m) + ":00") continue;
      out.push(m);
    }
    return out;
  }

  function showDays(selected) {
    var box = el("days");
    box.textContent = "";
    var today = clinicNow().day;
    for (var i = 0; i < DAYS_AHEAD; i++) {
      var day = addDays(today, i);
      if (timesFor(day).length === 0) continue;
      (function (d) {
        var label = new Intl.DateTimeFormat("en-IN", { timeZone: "UTC", weekday: "short", day: "numeric", month: "short" })
          .format(new Date(d + "T00:00:00Z"));
        box.appendChild(button(label, function () { showDays(d); showTimes(d); }, d === selected));
      })(day);
    }
  }

  function showTimes(day) {
    chosen = null;
    el("confirm").hidden = true;
    problem("");
    var box = el("times");
    box.textContent = "";
    el("times-title").hidden = false;
    el("times-hint").hidden = false;
    el("times-hint").textContent = dayName(day) + ". The clinic is open " + clock(minutesOf(visit.open_time)) +
      " to " + clock(minutesOf(visit.close_time)) + ".";
    timesFor(day).forEach(function (m) {
      box.appendChild(button(clock(m), function (e) {
        Array.prototype.forEach.call(box.children, function (c) { c.setAttribute("aria-pressed", "false"); });
        e.currentTarget.setAttribute("aria-pressed", "true");
        chosen = day + "T" + hhmm(m) + ":00";
        el("chosen").textContent = describe(chosen);
        el("confirm").hidden = false;
        problem("");
      }, false));
    });
  }

  el("move").addEventListener("click", function () {
    if (!chosen) return;
    var btn = el("move");
    btn.disabled = true;
    btn.textContent = "Moving…";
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
        problem((r.body && typeof r.body.detail === "string") ? r.body.detail : "That did not work. Please try again.");
      })
      .catch(function () { problem("We could not reach the clinic. Check your internet and try again."); })
      .then(function () { btn.disabled = false; btn.textContent = "Yes, move my appointment"; });
  });

  if (!token) return linkDead();
  call("GET", "/public/reschedule/" + encodeURIComponent(token)).then(function (r) {
    if (!r.ok) return linkDead();
    visit = r.body;
    say("");
    el("current").textContent = describe(visit.starts_at) + " (" + (visit.duration_min || 30) + " minutes)";
    el("visit").hidden = false;
    showDays(null);
  }).catch(function () {
    say("We could not reach the clinic. Check your internet and reload this page.");
  });
})();
