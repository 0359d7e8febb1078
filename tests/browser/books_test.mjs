// The books in the console: a payment and an expense on the day book, the
// day closed with a short drawer (said in words), an instalment plan on a
// bill, the stock screen's warnings, and the owner's practice view with its
// charts, at desktop and tablet size. Screenshots are saved for a person to look at.
import assert from "node:assert/strict";
import { OWNER, api, clinicDay, run, signIn } from "./harness.mjs";

run("books", async ({ base, page, shot, step }) => {
  const login = await fetch(`${base}/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: OWNER.email, password: OWNER.password }),
  }).then((r) => r.json());
  const token = login.token ?? login.access_token;
  const today = clinicDay();
  let billId = "";
  let patientId = "";

  await step("money of the day through the API", async () => {
    const patient = await api(base, token, "POST", "/patients", {
      name: "Kavita Iyer",
      phone: "9876501234",
      consent_to_contact: true,
    });
    const bill = await api(base, token, "POST", "/bills", {
      patient_id: patient.id,
      items: [{ label: "Root canal treatment", treatment_slug: "root-canal-treatment", unit_price: 9000 }],
    });
    billId = bill.id;
    patientId = patient.id;
    await api(base, token, "POST", `/bills/${billId}/payments`, { amount: 3000, method: "cash" });
    const other = await api(base, token, "POST", "/bills", {
      patient_id: patient.id,
      items: [{ label: "Scaling", treatment_slug: "scaling-and-polishing", unit_price: 1200 }],
    });
    await api(base, token, "POST", `/bills/${other.id}/payments`, { amount: 1200, method: "upi" });
    const item = await api(base, token, "POST", "/stock", { name: "Nitrile gloves", unit: "box", reorder_level: 5 });
    await api(base, token, "POST", `/stock/${item.id}/in`, { qty: 3, expires_on: clinicDay(20) });
  });

  await step("sign in as the owner", async () => {
    await page.goto(`${base}/console/`);
    await signIn(page);
    await page.getByRole("navigation", { name: "Screens" }).waitFor();
  });

  await step("the day book: an expense, then the day closed ₹100 short", async () => {
    await page.getByRole("link", { name: "Books" }).click();
    await page.getByRole("heading", { name: /Collected ₹4,200/ }).waitFor();
    await page.getByLabel("Spent (₹)").fill("200");
    await page.getByLabel(/^On/).selectOption("office");
    await page.getByLabel("Paid to").fill("Tea stall");
    await page.getByRole("button", { name: "Add expense" }).click();
    await page.getByText(/₹200 · Office, pantry & cleaning/).waitFor();
    // 500 in the drawer at the start + 3,000 cash in − 200 out = 3,300 expected.
    await page.getByLabel("Cash in the drawer when the day began (₹)").fill("500");
    await page.getByLabel("Cash counted now (₹)").fill("3200");
    await page.getByText("The drawer is ₹100 short — less cash than the books expect.").waitFor();
    await shot("1-day-book-counting");
    await page.getByRole("button", { name: "Close the day" }).click();
    await page.getByRole("alert").getByText(/The drawer is ₹100 short\. Add a note/).waitFor();
    await page.getByLabel("Note").fill("Change given twice");
    await page.getByLabel("Taken out to deposit (₹)").fill("3000");
    await page.getByRole("button", { name: "Close the day" }).click();
    await page.getByText(/counted ₹3,200\. The drawer is ₹100 short/).waitFor();
    await page.getByText(/₹200 stays in the drawer for the next day/).waitFor();
    await shot("2-day-closed");
  });

  await step("an instalment plan on the bill", async () => {
    await page.goto(`${base}/console/#/money?patient=${patientId}&bill=${billId}`);
    const plan = page.getByRole("region", { name: "Instalment plan" });
    await plan.getByLabel("Instalments").fill("4");
    await plan.getByRole("button", { name: /Split ₹6,000 into instalments/ }).click();
    await plan.getByRole("cell", { name: "₹1,500" }).first().waitFor();
    assert.equal(await plan.getByRole("row").count(), 5);
    await plan.getByRole("button", { name: "Remind" }).first().click();
    await plan.getByText(/Reminder for instalment 1 added/).waitFor();
    await shot("3-instalment-plan");
  });

  await step("the stock screen warns of low and expiring stock", async () => {
    await page.goto(`${base}/console/#/books?tab=stock`);
    await page.getByRole("button", { name: "1 running low" }).waitFor();
    await page.getByText("low (reorder at 5)").waitFor();
    await page.getByText(/3 expire by/).waitFor();
    await shot("4-stock");
  });

  await step("the owner's practice view with charts", async () => {
    await page.goto(`${base}/console/#/insights`);
    await page.getByRole("heading", { name: /The practice · Last 90 days/ }).waitFor();
    await page.getByText("₹4,200").first().waitFor();
    // Counts agree with their nouns: one bill is owed, two were billed.
    await page.getByText("on 1 bill", { exact: true }).waitFor();
    await page.getByText(/^2 bills, average/).waitFor();
    assert.ok((await page.locator("canvas").count()) >= 3, "the charts are drawn");
    await page.getByRole("button", { name: "All time" }).click();
    await page.getByRole("heading", { name: /All time/ }).waitFor();
    await page.getByRole("heading", { name: "Earned and billed by month" }).waitFor();
    await shot("5-practice-desktop");
    await page.setViewportSize({ width: 820, height: 1180 });
    await page.waitForTimeout(300);
    await shot("6-practice-tablet");
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 1, `the page fits a tablet's width (overflows by ${overflow}px)`);
  });
});
