// The lab register, the owner's lab ledger and a printed bill in the console:
// cases raised by billing crowns, part of a case sent to the lab, the overdue
// case first, a split, a payment to a lab, and a bill printed for a patient
// who reads Hindi, kept byte for byte and printed to PDF for a person to see.
//
//   node tests/browser/lab_test.mjs --server build/bin/vellumcrest-server --shots build/screenshots
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { OWNER, api, apiToken, clinicDay, run, signIn } from "./harness.mjs";

run("lab", async ({ base, page, context, shot, shots, step }) => {
  const token = await apiToken(base);
  const call = (method, path, body, expect) => api(base, token, method, path, body, expect);
  let patient, bill, crown;

  await step("a bill for crowns raises its lab cases", async () => {
    patient = await call("POST", "/patients", { name: "Sunita Sharma", phone: "9812345670", lang_pref: "hi" });
    bill = await call("POST", "/bills", {
      patient_id: patient.id,
      items: [
        { rate_code: "VC012", label: "Zirconia crown", treatment_slug: "crowns-and-bridges", qty: 3, unit_price: 45000, tooth_numbers: [11, 21, 22] },
        { rate_code: "VC009", label: "Invisible retainer", treatment_slug: "", qty: 1, unit_price: 8000 },
        { rate_code: "VC001", label: "Consultation", qty: 1, unit_price: 500 },
      ],
    });
    await call("POST", `/bills/${bill.id}/payments`, { amount: 20000, method: "upi", reference: "UTR991" });
    const reg = await call("GET", `/lab-cases?patient_id=${patient.id}`);
    assert.equal(reg.items.length, 2);
    crown = reg.items.find((c) => c.rate_code === "VC012");
    assert.equal(crown.units, 3);
    // Work sent ten days ago and due back three days ago is overdue.
    const late = await call("POST", "/lab-cases", { patient_id: patient.id, label: "Complete denture", rate_code: "VC026" });
    await call("POST", `/lab-cases/${late.id}/stage`, {
      stage: "at_lab",
      lab_name: "Apex Dental",
      on: clinicDay(-10),
      expected_on: clinicDay(-3),
    });
    await call("PATCH", `/lab-cases/${late.id}`, { lab_cost: 2800 });
  });

  await step("sign in", async () => {
    await page.goto(`${base}/console/`);
    await signIn(page);
    await page.getByRole("link", { name: "Lab work" }).waitFor();
  });

  await step("the register puts the overdue case first", async () => {
    await page.getByRole("link", { name: "Lab work" }).click();
    const first = page.locator(".rows li").first();
    await first.waitFor();
    assert.match(await first.innerText(), /Complete denture[\s\S]*3 d late/i);
    await page.getByRole("tab", { name: /Overdue/ }).click();
    await page.getByText("3 d late").first().waitFor();
    assert.equal(await page.locator(".rows li").count(), 1);
    await shot("01-overdue");
  });

  await step("send one crown of three to the lab", async () => {
    await page.getByRole("tab", { name: /To send/ }).click();
    await page.getByRole("link", { name: /Zirconia crown \(5 yr\)/ }).click();
    await page.getByLabel("Lab", { exact: true }).fill("Smile Lab");
    await page.getByLabel("Docket no.").fill("SL-204");
    await page.getByLabel(/Units going/).fill("1");
    await page.getByRole("button", { name: "Send 1 to the lab" }).click();
    await page.locator(".detail-pane h2").getByText("At the lab").waitFor();
    const cases = (await call("GET", `/lab-cases?stage=all&patient_id=${patient.id}`)).items.filter((c) => c.rate_code === "VC012");
    assert.equal(cases.length, 2);
    const sent = cases.find((c) => c.stage === "at_lab");
    const left = cases.find((c) => c.stage === "pending");
    assert.equal(sent.units, 1);
    assert.deepEqual(sent.tooth_numbers, [11]);
    assert.equal(left.units, 2);
    assert.equal(sent.billed_amount + left.billed_amount, 135000);
    await shot("02-part-sent");
  });

  await step("split the rest", async () => {
    await page.getByRole("tab", { name: /To send/ }).click();
    await page.getByRole("link", { name: /Zirconia crown \(5 yr\)/ }).click();
    await page.getByLabel("Split off units").fill("1");
    await page.getByRole("button", { name: "Split", exact: true }).click();
    await page.getByText("part 1 of 3").or(page.getByText("part 2 of 3")).or(page.getByText("part 3 of 3")).first().waitFor();
    const crowns = (await call("GET", `/lab-cases?stage=all&patient_id=${patient.id}`)).items.filter((c) => c.rate_code === "VC012");
    assert.equal(crowns.length, 3);
    assert.equal(crowns.reduce((n, c) => n + c.billed_amount, 0), 135000);
    await shot("03-split");
  });

  await step("the owner's ledger takes a payment to a lab", async () => {
    await page.getByRole("button", { name: "Ledger & lab payments" }).click();
    await page.getByRole("heading", { name: "Lab ledger" }).waitFor();
    await page.getByRole("button", { name: "Apply standard rates" }).click();
    await page.getByText(/case\(s\) priced from the standard rates/).waitFor();
    await page.getByLabel("Lab", { exact: true }).fill("Apex Dental");
    await page.getByLabel("For the month").fill(clinicDay(-10).slice(0, 7));
    await page.getByLabel("Amount paid (₹)").fill("3000");
    await page.getByRole("button", { name: "Record payment to lab" }).click();
    await page.getByText("₹200 credit").waitFor();
    const ledger = await call("GET", "/lab-cases/ledger");
    const apex = ledger.months.flatMap((m) => m.labs).find((r) => r.lab_name === "Apex Dental");
    assert.equal(apex.state, "settled");
    assert.equal(apex.credit, 200);
    await shot("04-ledger");
  });

  await step("print the bill in Hindi, keep the copy and print it to PDF", async () => {
    await page.goto(`${base}/console/#/money?patient=${patient.id}&bill=${bill.id}`);
    await page.getByRole("button", { name: "Print bill" }).click();
    await page.getByText(/Copy BDC-\w+ kept\./).waitFor();
    const copies = await call("GET", `/bills/${bill.id}/documents`);
    assert.equal(copies.items.length, 1);
    assert.equal(copies.items[0].balance_at_issue, 123500);
    const copy = await call("GET", `/bill-documents/${copies.items[0].id}`);
    // What the server keeps is what the console rendered.
    const shown = await page.locator("iframe.sheet-preview").getAttribute("srcdoc");
    assert.equal(copy.html, shown);
    for (const text of ["बिल", "कुल", "बकाया राशि", "₹1,43,500", "₹1,23,500", "Smile Dental Care", "Sunita Sharma"])
      assert.ok(copy.html.includes(text), `the sheet lacks ${text}`);
    await shot("05-bill-printed");

    // Printing again hands over the same document: recognised, not stored twice.
    await page.getByRole("button", { name: "Print bill" }).click();
    await page.getByText(/Same as copy BDC-\w+ already kept\./).waitFor();
    assert.equal((await call("GET", `/bills/${bill.id}/documents`)).items.length, 1);

    const sheet = await context.newPage();
    await sheet.setContent(copy.html, { waitUntil: "load" });
    const pdf = join(shots, "bill.pdf");
    await sheet.pdf({ path: pdf, format: "A4", printBackground: true });
    await sheet.close();
    execFileSync("pdftoppm", ["-png", "-r", "80", "-f", "1", "-l", "1", pdf, join(shots, "06-bill-pdf")]);
    assert.ok(existsSync(join(shots, "06-bill-pdf-1.png")));
  });
});
