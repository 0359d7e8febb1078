// Puts the clinic's name on the patient pages. Without it the page still works.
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
})();
