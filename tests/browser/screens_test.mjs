// Every screen of the console, as the owner sees it with a little of each
// kind of record on it, put through axe: no serious or critical violation on
// any of them. The desktop edition's own screens are checked in its tests.
//
//   node tests/browser/screens_test.mjs --server build/bin/vellumcrest-server --shots build/screenshots
import assert from "node:assert/strict";
import { OWNER, api, apiToken, clinicDay, expectAccessible, run, signIn } from "./harness.mjs";

run("screens", async ({ base, page, shot, step }) => {
  const token = await apiToken(base);
  const call = (method, path, body) => api(base, token, method, path, body);
  let patient;
  let visit;
  let bill;

  await step("a patient with a visit today, a bill and a quotation", async () => {
    patient = await call("POST", "/patients", { name: "Kavya Iyer", phone: "9876501234", lang_pref: "en" });
    const config = await call("GET", "/appointments/config");
    const chair = config.chairs?.[0]?.id ?? 1;
    const dentist = config.dentists?.[0]?.id;
    visit = await call("POST", "/appointments", {
      patient_id: patient.id,
      starts_at: `${clinicDay(1)}T11:30:00`,
      duration_min: 30,
      treatment_slug: "consultation",
      chair,
      ...(dentist ? { dentist_id: dentist } : {}),
    });
    bill = await call("POST", "/bills", {
      patient_id: patient.id,
      items: [{ label: "Scaling and polishing", unit_price: 1200 }],
    });
    await call("POST", `/bills/${bill.id}/payments`, { amount: 500, method: "cash" });
    await call("POST", "/quotations", {
      patient_id: patient.id,
      items: [{ label: "Crown, zirconia", unit_price: 12000 }],
    });
  });

  await step("sign in", async () => {
    await page.goto(`${base}/console/`);
    await expectAccessible(page, "sign-in");
    await signIn(page);
    await page.getByRole("heading", { level: 1 }).first().waitFor();
  });

  // Each screen once it has loaded: the address (worked out when the records
  // exist), and the heading to wait for.
  const screens = [
    ["today", "#/today", /^Today/],
    ["diary", `#/diary?date=${clinicDay(1)}`, null],
    ["patients", "#/patients", "Patients"],
    ["patient", () => `#/patients?id=${patient.id}`, null],
    ["messages", "#/messages", /^Today's messages/],
    ["money", "#/money", "Bills & payments"],
    ["recalls", "#/recalls", "Recalls due"],
    ["clinic", "#/clinic", null],
    ["warranties", "#/warranties", "Warranties"],
    ["staff", "#/staff", "Staff"],
    ["security", "#/security", "Security"],
    ["lab", "#/lab", "Lab work"],
    ["requests", "#/requests", "Booking requests"],
    ["books", "#/books", "Books"],
    ["insights", "#/insights", /^The practice/],
    ["enquiries", "#/enquiries", "Website enquiries"],
    ["broadcasts", "#/broadcasts", "Broadcasts"],
  ];
  for (const [name, hash, heading] of screens) {
    await step(`${name} passes axe`, async () => {
      const address = typeof hash === "function" ? hash() : hash;
      await page.goto(`${base}/console/${address}`);
      if (heading) await page.getByRole("heading", { level: 1, name: heading }).waitFor();
      else await page.getByRole("heading", { level: 1 }).first().waitFor();
      await page.locator(".loading").first().waitFor({ state: "detached" });
      await expectAccessible(page, `the ${name} screen`);
      await shot(name);
    });
  }

  await step("the chair's three tabs pass axe", async () => {
    for (const tab of ["exam", "rx", "consent"]) {
      await page.goto(`${base}/console/#/chair?patient=${patient.id}&visit=${visit.id}&tab=${tab}`);
      await page.getByRole("heading", { level: 1, name: "Kavya Iyer" }).waitFor();
      await page.locator(".loading").first().waitFor({ state: "detached" });
      await expectAccessible(page, `the chair's ${tab} tab`);
      await shot(`chair-${tab}`);
    }
  });

  await step("an endodontic record's canals and a periodontal chart's mobility reach the record", async () => {
    await page.goto(`${base}/console/#/chair?patient=${patient.id}&visit=${visit.id}&tab=exam`);
    await page.getByRole("heading", { level: 1, name: "Kavya Iyer" }).waitFor();
    const forms = page.getByRole("group", { name: "Procedure forms" });
    await page.getByRole("button", { name: /^Tooth 36/ }).click();
    await forms.getByRole("button", { name: /^Endodontic/ }).click();
    const endo = page.getByRole("form", { name: "Endodontic form" });
    await endo.getByRole("button", { name: "Cleaning and shaping" }).click();
    await endo.getByLabel("Canal 1").fill("MB");
    await endo.getByLabel("Reference").fill("MB cusp");
    await endo.getByLabel("WL, mm").fill("21");
    await endo.getByLabel("MAF").fill("25");
    await endo.getByLabel("Taper").fill("0.04");
    await endo.getByRole("button", { name: "Record endodontic" }).click();
    await page.getByText(/^Endodontic recorded: Cleaning and shaping · WL MB 21\/25 mm/).waitFor();
    await page.getByRole("button", { name: "Close the form" }).click();

    await page.getByRole("button", { name: /^Tooth 36/ }).click(); // unselect
    await page.getByRole("button", { name: /^Tooth 16/ }).click();
    await forms.getByRole("button", { name: /^Periodontal/ }).click();
    const perio = page.getByRole("form", { name: "Periodontal form" });
    await perio.getByLabel("Depth at 16-o-0").fill("5");
    await perio.getByLabel("Bleeding at 16-o-0").check();
    await perio.getByLabel("Mobility of 16").selectOption("2");
    await shot("perio-form");
    await perio.getByRole("button", { name: "Record periodontal" }).click();
    await page.getByText(/^Periodontal recorded/).waitFor();

    const exam = await call("GET", `/patients/${patient.id}/exam`);
    const byForm = Object.fromEntries(exam.procedures.map((p) => [p.form, p.data]));
    assert.deepEqual(byForm.endo.canals, [{ name: "MB", ref: "MB cusp", wl: 21, maf: "25", taper: "0.04" }]);
    assert.deepEqual(byForm.perio.mobility, { 16: 2 });
    assert.deepEqual(byForm.perio.pd, { "16-o-0": 5 });
  });

  await step("an infant's age reads in months", async () => {
    const [y, m, d] = clinicDay().split("-").map(Number);
    const born = new Date(Date.UTC(y, m - 1 - 8, Math.min(d, 28))).toISOString().slice(0, 10);
    const baby = await call("POST", "/patients", { name: "Baby Anaya", phone: "9876501299", dob: born });
    await page.goto(`${base}/console/#/patients?id=${baby.id}`);
    await page.getByRole("heading", { name: "Baby Anaya" }).waitFor();
    await page.getByText("8 months", { exact: true }).waitFor();
    await page.getByText("9876501299 · 8 months").waitFor();
  });

  await step("a bill passes axe", async () => {
    await page.goto(`${base}/console/#/money?patient=${patient.id}`);
    await page.getByRole("heading", { level: 1, name: "Kavya Iyer" }).waitFor();
    await page.locator(".loading").first().waitFor({ state: "detached" });
    await expectAccessible(page, "a patient's bills");
    await shot("bills");
  });
});
