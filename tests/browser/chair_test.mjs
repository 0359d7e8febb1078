// The dentist's side in Chromium: a child's examination on the FDI chart
// (a finding by tooth and surface, a soft-tissue finding voided and struck
// through, a paediatric procedure form, habits, the consultant message), a
// consent asked for in Hindi and signed on a phone, a prescription with a
// paediatric dose, a refused drug, a warning against the patient's allergy
// and its annexes, issued and printed; then the prescription, consent,
// quotation, bill and day list printed to PDF on the clinic's letterhead and
// read back with pdftotext. Screenshots and PDF pages are for a person.
//
//   node tests/browser/chair_test.mjs --server build/bin/vellumcrest-server --shots build/screenshots
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { OWNER, api, apiToken, clinicDay, run, signIn } from "./harness.mjs";

const PHONE = { width: 390, height: 844 };
// A 48 px teal disc: the clinic's logo.
const LOGO_PNG =
  "iVBORw0KGgoAAAANSUhEUgAAADAAAAAwCAIAAADYYG7QAAAAlElEQVR42u3ZwQ2AMAxDUW/Apt3/BlcEJQqgOi646gDv1uYHq9jBd0BLa8HlgWLHexnGUZ6xMJpylwWaJmkCjZJkga+JTSjRBKYZQBzNlQmFmq5JG8TXnE3CoCrNwWRQElSr2ZsMMsgggwzqg/yWzQjyjzEB8tSRAMkNip7tJ80xisFKMemJRk/FLCwazkVXC7/bBm12cYpjKSWzSgAAAABJRU5ErkJggg==";

function yearsAgo(n) {
  const d = new Date(`${clinicDay()}T00:00:00Z`);
  d.setUTCFullYear(d.getUTCFullYear() - n);
  d.setUTCDate(d.getUTCDate() - 40);
  return d.toISOString().slice(0, 10);
}

run("chair", async ({ base, page, context, shot, shots, step }) => {
  const token = await apiToken(base);
  const call = (method, path, body) => api(base, token, method, path, body);
  let child;
  let visit;
  let quote;
  let bill;

  // A document from the console's preview frame, printed to PDF the way the
  // browser prints it (the sheet's own @page size), and its text.
  const printed = async (name, { pages = 1 } = {}) => {
    const frame = page.locator("iframe.sheet-preview").last();
    await frame.waitFor();
    const html = await frame.getAttribute("srcdoc");
    assert.ok(!html.includes("<script"), "a printed sheet carries no script");
    assert.ok(!html.includes('class="shell"') && !html.includes("Sign out"), "the console's chrome is not printed");
    const sheet = await context.newPage();
    await sheet.setContent(html, { waitUntil: "load" });
    const file = join(shots, `${name}.pdf`);
    await sheet.pdf({ path: file, preferCSSPageSize: true, printBackground: true });
    await sheet.close();
    execFileSync("pdftoppm", ["-png", "-r", "70", "-f", "1", "-l", String(pages), file, join(shots, name)]);
    const info = execFileSync("pdfinfo", [file]).toString();
    const text = execFileSync("pdftotext", ["-layout", file, "-"]).toString();
    return { html, text, info };
  };
  const hasAll = (where, what, words) => {
    for (const w of words) assert.ok(where.includes(w), `${what} lacks “${w}”`);
  };

  await step("the clinic's letterhead, a child who reads Hindi, and today's visit", async () => {
    await call("PATCH", "/desktop/profile", {
      name_hi: "स्माइल डेंटल केयर",
      address_line1: "12 MG Road",
      city: "Pune",
      pincode: "411001",
      phone_display: "020 2555 0101",
      tagline: "Family and children's dentistry",
    });
    const me = await call("GET", "/auth/me");
    await call("PATCH", `/desktop/doctors/${me.id}`, { quals: "BDS, MDS (Paediatric)", reg: "A-12345", council: "MSDC" });
    const form = new FormData();
    form.append("file", new Blob([Buffer.from(LOGO_PNG, "base64")], { type: "image/png" }), "logo.png");
    const up = await fetch(`${base}/desktop/logo`, { method: "POST", headers: { Authorization: `Bearer ${token}` }, body: form });
    assert.equal(up.status, 200, await up.text());
    await call("PUT", "/exam/settings", {
      consultants: [{ role: "Visiting pedodontist", name: "Dr Kiran Rao", phone: "98200 11223" }],
    });
    child = await call("POST", "/patients", {
      name: "Aarav Sharma",
      phone: "9876512345",
      dob: yearsAgo(7),
      gender: "m",
      lang_pref: "hi",
      consent_to_contact: true,
      medical_flags: { allergy_penicillin: true, asthma: true, allergies: "sulpha drugs" },
    });
    visit = await call("POST", "/appointments", {
      patient_id: child.id,
      starts_at: `${clinicDay()}T11:00:00`,
      treatment_slug: "kids-dentistry",
    });
    quote = await call("POST", "/quotations", {
      patient_id: child.id,
      items: [{ label: "Pulpotomy and crown", treatment_slug: "kids-dentistry", tooth_numbers: [85], qty: 1, unit_price: 3500 }],
    });
    bill = await call("POST", "/bills", {
      patient_id: child.id,
      items: [{ label: "Fluoride varnish", treatment_slug: "kids-dentistry", qty: 1, unit_price: 800 }],
    });
  });

  await step("sign in and open the visit from the diary", async () => {
    await page.goto(`${base}/console/`);
    await signIn(page);
    await page.getByRole("navigation", { name: "Screens" }).waitFor();
    await page.goto(`${base}/console/#/diary?day=${clinicDay()}&open=${visit.id}`);
    await page.getByRole("button", { name: "Examine" }).click();
    await page.getByRole("heading", { name: "Aarav Sharma" }).waitFor();
    await page.getByRole("note", { name: "Medical alerts" }).getByText("Penicillin allergy").waitFor();
  });

  await step("a finding on tooth 85, surfaces O and D, on the child's chart", async () => {
    // Seven years old: the primary chart is shown first.
    assert.equal(await page.getByRole("radio", { name: "Child (primary)" }).getAttribute("aria-checked"), "true");
    await page.getByRole("button", { name: /^Tooth 85/ }).click();
    const entry = page.getByRole("region", { name: "New finding" });
    assert.equal(await entry.getByLabel("Teeth").inputValue(), "85");
    await entry.getByRole("button", { name: /^O \(/ }).click();
    await entry.getByRole("button", { name: /^D \(/ }).click();
    await entry.getByRole("combobox", { name: /^Condition/ }).selectOption("Caries");
    await entry.getByRole("button", { name: "Record finding" }).click();
    await page.getByRole("button", { name: /^Tooth\s+85\s+Car\s*,\s*Caries, treat, OD$/ }).waitFor();
    const row = page.locator("table.findings tr", { hasText: "Caries" });
    await row.getByText("85 · OD").waitFor();
  });

  await step("a soft-tissue finding, voided with a reason and struck through", async () => {
    const entry = page.getByRole("region", { name: "New finding" });
    await entry.getByRole("tab", { name: "Soft tissue" }).click();
    await entry.getByLabel("Site").selectOption("Buccal mucosa L");
    await entry.getByLabel("For how long").selectOption("1–2 weeks");
    await entry.getByRole("combobox", { name: /^Lesion/ }).selectOption("Ulcer");
    await entry.getByRole("button", { name: "Record finding" }).click();
    const row = page.locator("table.findings tr", { hasText: "Buccal mucosa L" });
    await row.getByText("1–2 weeks").waitFor();
    await row.getByRole("button", { name: "Void…" }).click();
    await row.getByLabel("Why void this finding?").fill("Recorded on the wrong side");
    await row.getByRole("button", { name: "Void it" }).click();
    await row.getByText("Voided: Recorded on the wrong side").waitFor();
    assert.match(await row.getAttribute("class"), /struck/);
    const exam = await call("GET", `/patients/${child.id}/exam`);
    assert.deepEqual(
      exam.findings_today.map((f) => [f.site, f.status]),
      [
        ["85", "active"],
        ["Buccal mucosa L", "voided"],
      ],
    );
  });

  await step("a paediatric procedure form on 85, cleaned and summarised by the server", async () => {
    await page.getByRole("button", { name: /^Tooth 85/ }).click();
    await page.getByRole("group", { name: "Procedure forms" }).getByRole("button", { name: /^Paediatric/ }).click();
    const form = page.getByRole("form", { name: "Paediatric form" });
    assert.equal(await form.getByLabel("Tooth").inputValue(), "85");
    await form.getByRole("button", { name: "3 · Positive" }).click();
    await form.getByRole("button", { name: "Record paediatric" }).click();
    await page.getByText("Paediatric recorded: Pulpotomy (MTA) + Stainless steel crown · Frankl 3").waitFor();
    await page.locator("table.procedures").getByText("Pulpotomy (MTA) + Stainless steel crown · Frankl 3").waitFor();
    // The review a week on: the diary opens on that day with the booking form for this child.
    await page.getByRole("button", { name: "1 week", exact: true }).click();
    await page.getByRole("button", { name: /^Book it for / }).click();
    const booking = page.locator("form", { has: page.getByRole("heading", { name: "Book a visit" }) });
    await booking.getByText("Aarav Sharma").waitFor();
    assert.match(page.url(), new RegExp(`day=${clinicDay(7)}`));
    await shot("00-review-booking");
    await page.goto(`${base}/console/#/chair?patient=${child.id}&visit=${visit.id}&tab=exam`);
    await page.getByRole("heading", { name: "Aarav Sharma" }).waitFor();
  });

  await step("habits, the consultant's WhatsApp message and today's note", async () => {
    const habits = page.getByRole("region", { name: "Habits" });
    await habits.getByLabel("Thumb sucking").check();
    await habits.getByLabel("Thumb sucking: how much, since when").fill("at night");
    await habits.getByRole("button", { name: "Save habits" }).click();
    await habits.getByText("Habits saved.").waitFor();
    const consult = page.getByRole("region", { name: "Ask a consultant" });
    await consult.getByRole("button", { name: "Write the message" }).click();
    const link = consult.getByRole("link", { name: "Open in WhatsApp to Dr Kiran Rao" });
    await link.waitFor();
    assert.match(await link.getAttribute("href"), /^https:\/\/wa\.me\/919820011223\?text=/);
    const text = await consult.locator("p.pre").innerText();
    assert.match(text, /^Patient: A\.S\., 7 M\./);
    assert.match(text, /Habits: Thumb sucking \(at night\)\./);
    assert.ok(!text.includes("9876512345"), "the consultant's message carries no phone number");
    await page.getByLabel("Complaint").fill("Pain on chewing, lower right");
    await page.getByRole("button", { name: "Save today's note" }).click();
    await page.getByText(`Written by ${OWNER.name}`).waitFor();
    await page.getByRole("heading", { name: "Aarav Sharma" }).scrollIntoViewIfNeeded();
    await shot("01-examination");
    // On a tablet the chart and the forms stack, nothing runs off the side.
    await page.setViewportSize({ width: 820, height: 1180 });
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(wide <= 820, `the examination is ${wide}px wide on an 820px tablet`);
    const tooth = await page.getByRole("button", { name: /^Tooth 84/ }).boundingBox();
    assert.ok(tooth.width >= 44 && tooth.height >= 44, `a tooth is ${tooth.width}×${tooth.height} px to touch`);
    await shot("01b-examination-tablet");
    await page.setViewportSize({ width: 1366, height: 768 });
  });

  await step("the owner rewrites a complication protocol, then restores the shipped steps", async () => {
    await page.getByText("Examination settings: visiting consultants and complication protocols").click();
    const steps = page.getByLabel("Dry socket: one step per line");
    await steps.fill("Irrigate with warm saline\n\n  Place a dressing  \nReview in two days");
    await page.getByRole("button", { name: "Save protocols" }).click();
    await page.getByRole("button", { name: "Restore the shipped steps" }).waitFor();
    let settings = await call("GET", "/exam/settings");
    assert.deepEqual(settings.protocols["Dry socket"], ["Irrigate with warm saline", "Place a dressing", "Review in two days"]);
    assert.equal(settings.is_default_protocols, false);
    await page.getByRole("button", { name: "Restore the shipped steps" }).click();
    await page.getByText("Complication protocols (the shipped ones)").waitFor();
    settings = await call("GET", "/exam/settings");
    assert.equal(settings.is_default_protocols, true);
    assert.notEqual(await page.getByLabel("Dry socket: one step per line").inputValue(), "");
  });

  let consentId = "";
  await step("a consent asked for in Hindi and sent by WhatsApp", async () => {
    await page.getByRole("tab", { name: "Consents" }).click();
    await page.getByLabel("Form").selectOption({ label: "दाँत निकालने के लिए सहमति" });
    await page.getByRole("button", { name: "Ask for consent" }).click();
    await page.getByText(/is waiting for the patient \(in Hindi\)/).waitFor();
    await page.getByRole("button", { name: "Send the link by WhatsApp" }).click();
    const wa = page.getByRole("link", { name: "Open in WhatsApp" });
    await wa.waitFor();
    assert.match(await wa.getAttribute("href"), /^https:\/\/wa\.me\/919876512345\?text=/);
    consentId = (await call("GET", `/consents?patient_id=${child.id}`)).items[0].id;
    await page.getByRole("article", { name: `Consent ${consentId}` }).getByText("awaiting signature").waitFor();
    await shot("02-consent-asked");
  });

  await step("the parent signs it on a phone", async () => {
    const signUrl = await page.locator(".message-card a", { hasText: "/consent/?t=" }).getAttribute("href");
    const phone = await context.newPage();
    await phone.setViewportSize(PHONE);
    await phone.goto(signUrl);
    await phone.locator("#form").waitFor();
    assert.equal(await phone.locator("h1").innerText(), "दाँत निकालने के लिए सहमति");
    await phone.locator("#agreed").check();
    await phone.locator("#name").fill("सुनीता शर्मा");
    await phone.locator("#submit").click();
    await phone.locator("#done").waitFor();
    await shot("03-signed-on-phone", phone);
    await phone.close();
  });

  await step("the console sees it signed; a second consent is withdrawn", async () => {
    await page.getByRole("button", { name: "Check for signatures" }).click();
    const row = page.getByRole("article", { name: `Consent ${consentId}` });
    await row.locator(".tag", { hasText: "signed" }).waitFor();
    await row.getByText("as “सुनीता शर्मा”").waitFor();
    await page.getByLabel("Form").selectOption({ label: "क्लिनिकल फ़ोटो के लिए सहमति" });
    await page.getByRole("button", { name: "Ask for consent" }).click();
    // The card of the first request stays until the second one answers.
    await page.getByText(new RegExp(`Consent (?!${consentId})CNS-\\w+ is waiting for the patient`)).waitFor();
    const photo = (await call("GET", `/consents?patient_id=${child.id}`)).items.find((c) => c.form_slug === "photography");
    const other = page.getByRole("article", { name: `Consent ${photo.id}` });
    await other.getByRole("button", { name: "Withdraw…" }).click();
    await other.getByLabel("Why is it withdrawn?").fill("Parent does not want photographs");
    await other.getByRole("button", { name: "Withdraw consent" }).click();
    await other.locator(".tag", { hasText: "withdrawn" }).waitFor();
    await shot("04-consents");
  });

  await step("the signed consent printed on A4 with the letterhead", async () => {
    const row = page.getByRole("article", { name: `Consent ${consentId}` });
    await row.getByRole("button", { name: "Print signed copy…" }).click();
    await row.getByRole("button", { name: "Print consent" }).click();
    const { html, text, info } = await printed("consent");
    assert.match(info, /Page size:.*\(A4\)/);
    hasAll(html, "the consent sheet", ["दाँत निकालने के लिए सहमति", "सुनीता शर्मा", "स्माइल डेंटल केयर", "Reg. No. A-12345", "data:image/png;base64,"]);
    hasAll(text, "the consent PDF", ["Aarav Sharma", "Reg. No. A-12345", "12 MG Road", consentId]);
    await shot("05-consent-printed");
  });

  let rxId = "";
  await step("the composer: a dose by estimated weight, a refused drug, a warning that stops the issue", async () => {
    await page.getByRole("tab", { name: "Prescription" }).click();
    await page.getByText("Child: doses are worked out by weight.").waitFor();
    const add = page.getByLabel("Add a medicine");
    await add.selectOption({ label: "Paracetamol 650 mg — 120 mg or 250 mg / 5 ml syrup" });
    const working = page.locator(".working").first();
    await working.getByText(/estimated from age — no weight recorded/).waitFor();
    assert.match(await working.innerText(), /x 15 mg\/kg = \d+ mg per dose of paracetamol/);
    await add.selectOption({ label: "Ibuprofen + Paracetamol 400 mg + 325 mg — not for children" });
    await page.getByText("Ibuprofen + Paracetamol was not added.").waitFor();
    await page.getByText(/Fixed-dose combination\. Ibuprofen and paracetamol have different mg\/kg figures/).waitFor();
    await add.selectOption({ label: "Amoxicillin 500 mg — 125 mg or 250 mg / 5 ml syrup" });
    await page.getByText(/penicillin allergy, and a penicillin is on this prescription/).waitFor();
    const issue = page.getByRole("button", { name: "Issue prescription" });
    assert.equal(await issue.isDisabled(), true, "a danger warning must be acknowledged before issue");
    await shot("06-warning");
    await page.getByRole("button", { name: "Remove Amoxicillin" }).click();
    await page.getByText(/penicillin allergy, and a penicillin/).waitFor({ state: "detached" });
    await add.selectOption({ label: "Chlorhexidine 0.2% mouthwash 0.2% — 5 ml, diluted with an equal amount of water" });
    await page.locator(".working", { hasText: "Not weight-based." }).waitFor();
  });

  await step("annexes, then issue and print on A5 in Hindi", async () => {
    await page.getByLabel("Complaint", { exact: true }).fill("Pain in lower right back tooth");
    await page.getByLabel("Treatment advised").fill("Pulpotomy and crown on 85");
    await page.getByLabel("Treatment the patient chose").fill("Extraction of 85");
    await page.getByLabel("The patient's reason").fill("Parents prefer removal");
    await page.getByLabel("Advice", { exact: true }).fill("Soft food today");
    assert.equal(await page.getByLabel("Language of the sheets").inputValue(), "hi");
    await page.getByLabel("Aftercare").selectOption("dental-fillings");
    await page.getByLabel("Warranty").selectOption("filling");
    await page.getByLabel("Patient's copy of a consent").selectOption(consentId);
    await shot("07-composer");
    await page.getByRole("button", { name: "Issue prescription" }).click();
    await page.getByText(/Prescription RX-\w+ issued with 2 lines and 4 annexes\./).waitFor();
    const list = await call("GET", `/prescriptions?patient_id=${child.id}`);
    const rx = list.items[0];
    rxId = rx.id;
    assert.equal(rx.patient.weight_estimated, true);
    assert.equal(rx.patient.weight_kg, 18.7);
    assert.equal(rx.items[0].dose, "5.5 ml (275 mg)");
    assert.deepEqual(
      rx.annexes.map((a) => a.kind),
      ["aftercare", "warranty", "refusal", "consent_copy"],
    );
    assert.equal(rx.allergies_at_issue, "sulpha drugs");
    // Printing it records the copy handed over.
    await page.getByRole("region", { name: "Issued prescription" }).getByRole("button", { name: "Print prescription" }).click();
    const { html, text, info } = await printed("prescription", { pages: 3 });
    assert.match(info, /Page size:.*\(A5\)/);
    hasAll(html, "the prescription sheet", [
      "दवा का पर्चा",
      "उम्र से अनुमानित, तौला नहीं गया",
      "फिलिंग के बाद",
      "Record of treatment options and patient's choice",
      "Consent — दाँत निकालने के लिए सहमति",
      "Penicillin allergy",
    ]);
    hasAll(text, "the prescription PDF", [rxId, "Aarav Sharma", "Paracetamol", "5.5 ml (275 mg)", "sulpha drugs", "Reg. No. A-12345", "12 MG Road"]);
    assert.equal((await call("GET", `/prescriptions/${rxId}`)).printed_count, 1);
    await shot("08-prescription-printed");
  });

  await step("a second prescription voided, kept and struck through", async () => {
    await page.getByRole("button", { name: "Write another" }).click();
    await page.getByLabel("Add a medicine").selectOption({ label: "Warm saline rinse — half a glass" });
    await page.locator(".working", { hasText: "Not weight-based." }).waitFor();
    await page.getByRole("button", { name: "Issue prescription" }).click();
    await page.getByText(/issued with 1 line\./).waitFor();
    const second = (await call("GET", `/prescriptions?patient_id=${child.id}`)).items.find((r) => r.id !== rxId);
    const row = page.getByRole("article", { name: `Prescription ${second.id}` });
    await row.getByRole("button", { name: "Void…" }).click();
    await row.getByLabel("Why void it?").fill("Written for the wrong visit");
    await row.getByRole("button", { name: "Void prescription" }).click();
    await row.getByText("Voided: Written for the wrong visit").waitFor();
    assert.equal((await call("GET", `/prescriptions/${second.id}`)).status, "voided");
    await shot("09-prescriptions");
  });

  await step("the quotation and the bill print from the patient's money page", async () => {
    await page.goto(`${base}/console/#/money?patient=${child.id}`);
    await page.getByText(`Print quotation ${quote.id}`).click();
    await page.getByRole("button", { name: "Print quotation" }).click();
    const q = await printed("quotation");
    hasAll(q.html, "the quotation sheet", ["इलाज का अनुमानित ख़र्च", "₹3,500", "स्माइल डेंटल केयर"]);
    hasAll(q.text, "the quotation PDF", [quote.id, "Aarav Sharma", "Pulpotomy and crown", "3,500", "Reg. No. A-12345"]);
    await shot("10-quotation-printed");
    await page.goto(`${base}/console/#/money?patient=${child.id}&bill=${bill.id}`);
    await page.getByRole("button", { name: "Print bill" }).click();
    await page.getByText(/Copy BDC-\w+ kept\./).waitFor();
    const b = await printed("bill");
    hasAll(b.text, "the bill PDF", [bill.id, "Aarav Sharma", "Fluoride varnish", "800"]);
  });

  await step("the patient record shows the lab work in hand and the warranties given", async () => {
    await call("POST", "/lab-cases", { patient_id: child.id, label: "Band and loop space maintainer", tooth_numbers: [85] });
    await page.goto(`${base}/console/#/patients?id=${child.id}`);
    const work = page.getByRole("region", { name: "Lab work and warranties" });
    await work.getByRole("link", { name: "Band and loop space maintainer" }).waitFor();
    // The visit was completed as it was entered: its filling warranty was raised.
    await work.getByRole("link", { name: "Filling (composite / GIC)" }).waitFor();
    await work.scrollIntoViewIfNeeded();
    await shot("11-patient-lab-and-warranties");
  });

  await step("the day list prints from the diary", async () => {
    await page.goto(`${base}/console/#/diary?day=${clinicDay()}`);
    await page.getByText("Print the day list").click();
    await page.getByRole("button", { name: "Print day list" }).click();
    const d = await printed("day-list");
    hasAll(d.text, "the day list PDF", ["Day list", "Aarav Sharma", "Kids dentistry", "11:00 AM", "Smile Dental Care"]);
    await shot("12-day-list");
  });
});
