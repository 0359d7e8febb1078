// The dentist's side of a patient: the treatment plan with its estimates,
// today's visit note, and the warranty register with a tier chosen and a claim
// recorded. Records are made through the API; the screens are driven in
// Chromium and shot for a person to look at.
//
//   node tests/browser/clinical_plan_test.mjs --server build/bin/vellumcrest-server --shots build/screenshots
import assert from "node:assert/strict";
import { OWNER, api, apiToken, clinicDay, run, signIn } from "./harness.mjs";

run("clinical_plan", async ({ base, page, shot, step }) => {
  const token = await apiToken(base);
  let patientId = "";

  await step("a patient with findings and two completed visits", async () => {
    const p = await api(base, token, "POST", "/patients", { name: "Kavya Iyer", phone: "9876501234" });
    patientId = p.id;
    await api(base, token, "POST", "/findings", { patient_id: p.id, kind: "tooth", teeth: "36", condition: "Caries" });
    const bridge = await api(base, token, "POST", "/findings", {
      patient_id: p.id,
      kind: "tooth",
      teeth: "45 46 47",
      condition: "Caries",
    });
    await api(base, token, "PUT", `/plan-items/${bridge.id}`, { treatment_slug: "crowns-and-bridges", phase: 3 });
    // Back-dated visits are completed as they are entered: each raises its warranty.
    for (const [time, slug] of [
      ["11:00", "crowns-and-bridges"],
      ["12:00", "dental-fillings"],
    ])
      await api(base, token, "POST", "/appointments", {
        patient_id: p.id,
        starts_at: `${clinicDay(-1)}T${time}:00`,
        treatment_slug: slug,
      });
    const register = await api(base, token, "GET", `/warranties?patient_id=${p.id}`);
    assert.deepEqual(register.items.map((w) => w.state).sort(), ["active", "needs_term"]);
  });

  await step("sign in", async () => {
    await page.goto(`${base}/console/`);
    await signIn(page);
    await page.getByRole("navigation", { name: "Screens" }).waitFor();
  });

  await step("the warranty register: choose a tier, record a claim", async () => {
    await page.getByRole("link", { name: "Warranties" }).click();
    await page.getByRole("heading", { name: "Warranties" }).waitFor();
    await page.getByRole("button", { name: "10 year tier" }).waitFor();
    await shot("01-register");
    await page.getByRole("button", { name: "10 year tier" }).click();
    await page.getByText("Zirconia crown / bridge (10 year)").waitFor();
    const filling = page.getByRole("row", { name: /Filling \(composite \/ GIC\)/ });
    await filling.getByRole("button", { name: "Claim…" }).click();
    await filling.getByLabel("What was done").fill("Refilled the margin");
    await filling.getByRole("button", { name: "Record claim" }).click();
    await page.getByText("Claim: Refilled the margin").waitFor();
    await page.getByRole("button", { name: /^Claimed/ }).click();
    await page.getByText("Claim: Refilled the margin").waitFor();
    assert.equal(await page.getByRole("row").count(), 2); // the heading row and the claimed one
    await shot("02-claimed");
  });

  await step("the patient's plan and today's note", async () => {
    await page.goto(`${base}/console/#/patients?id=${patientId}`);
    await page.getByRole("heading", { name: "Treatment plan" }).waitFor();
    await page.getByRole("cell", { name: "Crown / bridge", exact: true }).waitFor();
    await page.getByText("0 of 2 done").waitFor();
    await page.getByLabel("Complaint").fill("Food lodging in 36");
    await page.getByLabel("Advice").fill("Soft food today");
    await page.getByRole("button", { name: "Save today's note" }).click();
    await page.getByText(`Written by ${OWNER.name}`).waitFor();
    const note = await api(base, token, "GET", `/patients/${patientId}/exam`);
    assert.equal(note.note_today.complaint, "Food lodging in 36");
    await shot("03-plan-and-note");
  });

  await step("a plan item moved to another phase; a phase quoted", async () => {
    await page.getByRole("button", { name: /^Change the plan for 36/ }).click();
    const row = page.locator("tr.editing");
    await row.getByLabel("Phase").selectOption("1");
    await row.getByLabel("Note").fill("Sensitive to cold");
    await row.getByRole("button", { name: "Save" }).click();
    await row.waitFor({ state: "detached" });
    const urgent = page.locator(".phase", { has: page.getByRole("heading", { name: /^1\. / }) });
    await urgent.getByText("Sensitive to cold").waitFor();
    const exam = await api(base, token, "GET", `/patients/${patientId}/exam`);
    const moved = exam.plan.phases.find((ph) => ph.n === 1);
    assert.equal(moved.items[0].note, "Sensitive to cold");

    const restore = exam.plan.phases.find((ph) => ph.n === 3);
    await page.getByRole("button", { name: "Quote phase 3" }).click();
    await page.getByText(/^Quotation .* made from phase 3\./).waitFor();
    const quotes = await api(base, token, "GET", `/quotations?patient_id=${patientId}`);
    assert.equal(quotes.items.length, 1);
    const quote = await api(base, token, "GET", `/quotations/${quotes.items[0].id}`);
    assert.equal(quote.total, restore.estimate, "the quotation totals the phase's estimate");
    assert.deepEqual(quote.items.map((l) => l.qty), [3]);
    await shot("04-plan-changed-and-quoted");
  });
});
