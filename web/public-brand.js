// What every patient page shares: the clinic's name, the link's token, the
// language (asked for in the link, else the phone's own), the fixed sentences
// and the language switch, and JSON calls to the server.
(function () {
  fetch("/public/clinic")
    .then(function (r) { return r.ok ? r.json() : null; })
    .then(function (clinic) {
      if (!clinic || !clinic.name) return;
      document.querySelectorAll("[data-clinic-name]").forEach(function (el) {
        el.textContent = clinic.name;
      });
      document.title = document.title + " · " + clinic.name;
    })
    .catch(function () {});

  var el = function (id) { return document.getElementById(id); };

  // `words` holds each language's sentences by key; every page has a button
  // with the id "lang" that switches to the other language.
  window.patientPage = function (words) {
    var params = new URLSearchParams(location.search);
    var asked = params.get("lang");
    asked = asked === "hi" || asked === "en" ? asked : null;
    return {
      token: params.get("t") || "",
      asked: asked,
      lang: asked || (/^hi\b/.test(navigator.language || "") ? "hi" : "en"),
      el: el,
      fill: function (text, values) {
        return text.replace(/\{(\w+)\}/g, function (_, k) { return values[k] == null ? "" : values[k]; });
      },
      call: function (method, path, body) {
        var init = { method: method, headers: { Accept: "application/json" } };
        if (body !== undefined) {
          init.headers["Content-Type"] = "application/json";
          init.body = JSON.stringify(body);
        }
        return fetch(path, init).then(function (r) {
          return r.text().then(function (text) {
            var parsed = null;
            try { parsed = text ? JSON.parse(text) : null; } catch (e) { parsed = null; }
            return { status: r.status, ok: r.ok, body: parsed };
          });
        });
      },
      // The page's fixed sentences (elements with data-t) and the switch, in `lang`.
      translate: function (lang) {
        document.documentElement.lang = lang;
        document.querySelectorAll("[data-t]").forEach(function (node) {
          var key = node.getAttribute("data-t");
          node.textContent = words[lang][key] || key;
        });
        el("lang").textContent = words[lang].other;
        el("lang").lang = lang === "hi" ? "en" : "hi";
      },
      // Calls `switched` with the other language when the switch is pressed.
      onSwitch: function (current, switched) {
        el("lang").addEventListener("click", function () { switched(current() === "hi" ? "en" : "hi"); });
      }
    };
  };
})();
