// The road of one visit through the console and the patient's reschedule
// page, in Debian's Chromium against the real server on a fresh data folder:
// sign in, register, book, confirm in today's messages, bill, take a payment,
// move the visit through the patient's link. A screenshot of each screen is
// saved for a person to look at.
//
//   node tests/browser/visit_road.mjs --server build/bin/vellumcrest-server --shots build/screenshots
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readdirSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith("--") ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
const serverBin = resolve(args.server ?? "build/bin/vellumcrest-server");
const shots = resolve(args.shots ?? "build/screenshots");
const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
const EMAIL = "owner@browser.test";
const PASSWORD = "browser-owner-password-1";

const freePort = () =>
  new Promise((ok, fail) => {
    const s = createServer();
    s.once("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });

async function waitForHealth(base, server, log) {
  const deadline = Date.now() + 30_000;
  while (Date.now() < deadline) {
    if (server.exitCode !== null) throw new Error(`server exited with ${server.exitCode}:\n${log()}`);
    try {
      const r = await fetch(`${base}/health`);
      if (r.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`server did not answer /health within 30 s:\n${log()}`);
}

// The clinic's calendar day (India), so the test books within opening hours
// whatever zone this machine runs in.
function clinicDay(offset) {
  const today = new Intl.DateTimeFormat("en-CA", { timeZone: "Asia/Kolkata" }).format(new Date());
  const d = new Date(`${today}T00:00:00Z`);
  d.setUTCDate(d.getUTCDate() + offset);
  return d.toISOString().slice(0, 10);
}

const steps = [];
let failureShot = async () => {};
async function step(name, fn) {
  const started = Date.now();
  try {
    await fn();
    steps.push([name, "ok", Date.now() - started]);
  } catch (e) {
    steps.push([name, "FAILED", Date.now() - started]);
    await failureShot().catch(() => {});
    throw e;
  }
}

async function main() {
  mkdirSync(shots, { recursive: true });
  // Screenshots of an earlier run would pass for this one's.
  for (const f of readdirSync(shots)) if (f.endsWith(".png")) rmSync(join(shots, f));
  const dir = mkdtempSync(join(tmpdir(), "vc-browser-"));
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  let output = "";
  const server = spawn(serverBin, ["--host", "127.0.0.1", "--port", String(port)], {
    cwd: dir, // no .env of the checkout is read
    env: {
      PATH: process.env.PATH,
      HOME: dir,
      DATABASE_URL: `sqlite:///${join(dir, "clinic.db")}`,
      DATA_DIR: join(dir, "data"),
      ADMIN_EMAIL: EMAIL,
      ADMIN_PASSWORD: PASSWORD,
      ADMIN_NAME: "Dr Meera Rao",
      CLINIC_NAME: "Smile Dental Care",
      CLINIC_CHAIRS: "2",
      PUBLIC_URL: base,
      SITE_URL: base,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  server.stdout.on("data", (d) => (output += d));
  server.stderr.on("data", (d) => (output += d));

  let context;
  try {
    await waitForHealth(base, server, () => output);
    context = await chromium.launchPersistentContext(join(dir, "chromium-profile"), {
      executablePath: CHROMIUM,
      headless: true,
      args: ["--no-sandbox", "--disable-dev-shm-usage"],
      viewport: { width: 1366, height: 768 },
      timezoneId: "UTC",
      locale: "en-IN",
    });
    // WhatsApp is outside this machine: answer its links here.
    await context.route(/^https:\/\/(wa\.me|api\.whatsapp\.com)\//, (r) =>
      r.fulfill({ status: 200, contentType: "text/html", body: "<p>WhatsApp</p>" }),
    );
    const page = context.pages()[0] ?? (await context.newPage());
    page.setDefaultTimeout(15_000); // generous: the suite runs beside the C++ tests
    const problems = [];
    page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    const shot = (name, p = page) => p.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
    failureShot = async () => {
      for (const [i, p] of context.pages().entries()) {
        console.log(`page ${i} at failure: ${p.url()}`);
        await shot(`failed-${i}`, p).catch((e) => console.log(`  no screenshot: ${e.message}`));
      }
    };

    const tomorrow = clinicDay(1);
    let patientId = "";
    let rescheduleUrl = "";

    await step("sign in", async () => {
      await page.goto(`${base}/console/`);
      await page.getByLabel("E-mail").fill(EMAIL);
      await page.getByLabel("Password").fill("wrong-password-here");
      await page.getByRole("button", { name: "Sign in" }).click();
      // The refusal is the API's sentence, and what was typed stays.
      await page.getByRole("alert").waitFor();
      assert.equal(await page.getByLabel("E-mail").inputValue(), EMAIL);
      await shot("01-sign-in-refused");
      await page.getByLabel("Password").fill(PASSWORD);
      await page.getByRole("button", { name: "Sign in" }).click();
      await page.getByRole("navigation", { name: "Screens" }).waitFor();
      await page.getByText("Dr Meera Rao").waitFor();
    });

    await step("register a patient", async () => {
      await page.getByRole("link", { name: "Patients" }).click();
      await page.getByRole("button", { name: "New patient" }).click();
      await page.getByLabel("Full name").fill("Asha Verma");
      await page.getByLabel("Mobile number").fill("98765 43210");
      await page.getByLabel("Messages in").selectOption("hi");
      await page.getByLabel("Area").fill("Koramangala");
      // Clinical fields are offered to the owner.
      await page.getByText("Medical history (dentists and owner only)").waitFor();
      await shot("02-patient-form");
      await page.getByRole("button", { name: "Register patient" }).click();
      await page.getByRole("heading", { name: "Asha Verma" }).waitFor();
      patientId = new URL(page.url()).hash.match(/id=([A-Z]+-[A-Za-z0-9]+)/)[1];

      // A second patient on the same mobile number is registered with a warning.
      await page.getByRole("button", { name: "New patient" }).click();
      await page.getByLabel("Full name").fill("Rohan Verma");
      await page.getByLabel("Mobile number").fill("9876543210");
      await page.getByRole("button", { name: "Register patient" }).click();
      await page.getByText("This mobile number already belongs to another patient.").waitFor();

      // Search as you type, by phone digits.
      await page.getByRole("searchbox", { name: "Search patients" }).fill("43210");
      await page.getByRole("link", { name: /Asha Verma/ }).waitFor();
      await page.getByRole("link", { name: /Rohan Verma/ }).waitFor();
      await page.getByRole("searchbox", { name: "Search patients" }).fill("asha");
      await page.getByRole("link", { name: /Rohan Verma/ }).waitFor({ state: "detached" });
      await page.getByRole("link", { name: /Asha Verma/ }).click();
      await page.getByRole("heading", { name: "Asha Verma" }).waitFor();
      await shot("03-patient-register");
    });

    await step("book a visit", async () => {
      await page.getByRole("button", { name: "Book a visit" }).click();
      await page.getByRole("button", { name: "Next day" }).click();
      await page.waitForURL(new RegExp(`day=${tomorrow}`));
      await page.getByRole("button", { name: "Book: chair 1 at 11:00 am" }).click();
      await page.getByText("Asha Verma").first().waitFor();
      await page.getByRole("button", { name: "Book", exact: true }).click();
      await page.getByRole("heading", { name: "Booked" }).waitFor();
      await page.getByText("The confirmation is waiting in").waitFor();
      await page.getByRole("button", { name: "Done" }).click();
      await page.locator(".visit", { hasText: "Asha Verma" }).waitFor();

      // A clash typed by hand is refused in the API's words; the form keeps it.
      await page.getByRole("button", { name: "Book: chair 1 at 11:30 am" }).click();
      await page.getByLabel("Patient").fill("Rohan");
      await page.getByRole("button", { name: /Rohan Verma/ }).click();
      await page.getByLabel("Time").fill("11:15");
      await page.getByRole("button", { name: "Book", exact: true }).click();
      const refusal = page.locator(".side-pane").getByRole("alert");
      await refusal.waitFor();
      // The API's words, and the patient whose visit its code names.
      assert.match(
        await refusal.innerText(),
        /^Chair 1 is taken by (APT-\S+) at 11 AM\. Pick another chair or time\. \1 is Asha Verma's visit\.$/,
      );
      assert.equal(await page.getByLabel("Time").inputValue(), "11:15");
      await shot("04-diary-refusal");
      await page.getByRole("button", { name: "Cancel", exact: true }).click();
    });

    await step("confirmation in today's messages, opened and marked sent", async () => {
      await page.getByRole("link", { name: "Messages" }).click();
      const card = page
        .getByRole("article", { name: "Message to Asha Verma" })
        .filter({ hasText: "Appointment confirm" });
      await card.waitFor();
      const text = await card.locator(".pre").innerText();
      // Hindi was chosen: the message is in Devanagari.
      assert.match(text, /[\u0900-\u097F]/);
      const link = text.match(/https?:\/\/\S+\/reschedule\/\?t=[A-Za-z0-9]+/);
      assert.ok(link, `no reschedule link in: ${text}`);
      rescheduleUrl = link[0];
      await shot("05-messages");
      const [popup] = await Promise.all([
        context.waitForEvent("page"),
        card.getByRole("link", { name: "Open in WhatsApp" }).click(),
      ]);
      // The tab starts blank and then follows the link: wait for the link itself.
      await popup.waitForURL(/^https:\/\/(wa\.me|api\.whatsapp\.com)\/.*919876543210/);
      await popup.close();
      await card.getByRole("button", { name: "Mark sent" }).click();
      await card.waitFor({ state: "detached" });
      await page.getByLabel("Show").selectOption("all");
      await card.locator(".tag-marked_sent").waitFor();

      // A message written from a template joins today's list.
      await page.getByRole("button", { name: "Write a message" }).click();
      await page.getByLabel("Patient").fill("Asha");
      await page.getByRole("button", { name: /Asha Verma/ }).click();
      await page.getByLabel("Template").selectOption("post_op_check");
      await page.getByLabel("Treatment").fill("root canal treatment");
      await page.getByRole("button", { name: "Add to today's messages" }).click();
      await page
        .getByRole("article", { name: "Message to Asha Verma" })
        .filter({ hasText: "Post op check" })
        .filter({ hasText: "root canal treatment" })
        .waitFor();
      await shot("06-messages-sent");
    });

    await step("bill the visit and take a payment", async () => {
      await page.goto(`${base}/console/#/diary?day=${tomorrow}`);
      await page.locator(".visit", { hasText: "Asha Verma" }).click();
      const panel = page.locator(".side-pane");
      await panel.getByRole("button", { name: "Arrived" }).click();
      await page.locator(".visit.st-arrived", { hasText: "Asha Verma" }).waitFor();
      // Medical alerts reach the chair: flags ticked on the record show on the visit.
      await page.evaluate(async (patient) => {
        const r = await fetch(`/patients/${patient}`, {
          method: "PATCH",
          headers: { "Content-Type": "application/json", Authorization: `Bearer ${sessionStorage.getItem("vc.token")}` },
          body: JSON.stringify({ medical_flags: { on_blood_thinners: true, allergy_penicillin: true } }),
        });
        if (!r.ok) throw new Error(`PATCH answered ${r.status}`);
      }, patientId);
      await page.reload();
      await page.locator(".visit", { hasText: "Asha Verma" }).click();
      const alerts = panel.locator(".alerts");
      await alerts.getByText("On blood thinners").waitFor();
      await alerts.getByText("Penicillin allergy").waitFor();
      await shot("07-visit-arrived");
      await page.getByRole("button", { name: "Bill this visit" }).click();
      await page.getByRole("heading", { name: "New bill" }).waitFor();
      const picker = page.getByLabel("Add from the rate list");
      await picker.locator("option").nth(1).waitFor({ state: "attached" });
      await picker.selectOption({ index: 1 });
      await page.getByRole("button", { name: "Add", exact: true }).click();
      await page.locator(".lines input[aria-label^='Price of']").fill("123456");
      await page.getByText("Total ₹1,23,456").waitFor(); // whole rupees, never paise
      await page.getByRole("button", { name: "Issue bill" }).click();
      await page.getByRole("heading", { name: /^Bill / }).waitFor();
      const sums = page.locator(".sums");
      await sums.getByText("₹1,23,456").first().waitFor();
      await shot("08-bill");

      // A fraction of a rupee is sent as typed and refused in the API's own words.
      await page.getByLabel("Take a payment (₹)").fill("12.5");
      await page.getByRole("button", { name: "Record payment" }).click();
      const refusal = page.locator("form.boxed").getByRole("alert");
      await refusal.waitFor();
      assert.match(await refusal.innerText(), /integer|whole/);
      assert.equal(await sums.locator("dd.strong").innerText(), "₹1,23,456");
      await page.getByLabel("Take a payment (₹)").fill("23456");
      await page.getByLabel("How").selectOption("upi");
      await page.getByLabel("Reference").fill("UPI-778812");
      await page.getByRole("button", { name: "Record payment" }).click();
      await page.getByText("₹23,456 by UPI (UPI-778812)").waitFor();
      assert.equal(await sums.locator("dd.strong").innerText(), "₹1,00,000");

      // More than the balance is refused in the API's words and stays typed.
      await page.getByLabel("Take a payment (₹)").fill("200000");
      await page.getByRole("button", { name: "Record payment" }).click();
      await page.locator("form.boxed").getByRole("alert").waitFor();
      assert.equal(await page.getByLabel("Take a payment (₹)").inputValue(), "200000");
      await shot("09-payment");

      // The owner's concession lowers the balance.
      await page.getByLabel("Concession (₹)").fill("1000");
      await page.getByLabel("Reason", { exact: true }).fill("Senior citizen");
      await page.getByRole("button", { name: "Give concession" }).click();
      await page.getByText(/₹1,000 on .* · Senior citizen/).waitFor();
      assert.equal(await sums.locator("dd.strong").innerText(), "₹99,000");
    });

    await step("a quotation is accepted and billed", async () => {
      await page.getByRole("button", { name: "New quotation" }).click();
      const picker = page.getByLabel("Add from the rate list");
      await picker.locator("option").nth(2).waitFor({ state: "attached" });
      const item = (await picker.locator("option").nth(2).innerText()).split(" — ")[0];
      await picker.selectOption({ index: 2 });
      await page.getByRole("button", { name: "Add", exact: true }).click();
      await page.getByRole("button", { name: "Save quotation" }).click();
      const quote = page.locator("li.row").first(); // bills are links, quotations plain rows
      // A quotation is handed over before it can be accepted.
      await quote.getByRole("button", { name: "Handed over" }).click();
      await quote.getByRole("button", { name: "Accepted" }).click();
      await quote.getByRole("button", { name: "Bill it" }).click();
      await page.getByRole("heading", { name: /^Bill quotation / }).waitFor();
      await page.getByRole("button", { name: "Issue bill" }).click();
      await page.getByRole("heading", { name: /^Bill BIL-/ }).waitFor();
      assert.equal(await page.locator(".lines tbody td").first().innerText(), item);
      // Billed once: the quotation says where it went instead of offering "Bill it" again.
      await quote.getByText(/^Billed as BIL-/).waitFor();
      assert.equal(await quote.getByRole("button", { name: "Bill it" }).count(), 0);
      await shot("10-bill-from-quotation");
    });

    await step("a due recall is listed and dismissed with a reason", async () => {
      // The console has no screen that adds a recall by hand, so the API does.
      await page.evaluate(
        async ([patient, day]) => {
          const r = await fetch("/recalls", {
            method: "POST",
            headers: { "Content-Type": "application/json", Authorization: `Bearer ${sessionStorage.getItem("vc.token")}` },
            body: JSON.stringify({ patient_id: patient, kind: "checkup", due_on: day }),
          });
          if (!r.ok) throw new Error(`POST /recalls answered ${r.status}: ${await r.text()}`);
        },
        [patientId, clinicDay(0)],
      );
      await page.getByRole("link", { name: "Recalls" }).click();
      const row = page.getByRole("row", { name: /Asha Verma/ });
      await row.waitFor();
      await shot("11-recalls");
      await row.getByRole("button", { name: "Dismiss…" }).click();
      await row.getByLabel("Reason").fill("Moved to Pune");
      await row.getByRole("button", { name: "Dismiss recall" }).click();
      await page.getByText("No recalls are due.").waitFor();
    });

    await step("patient moves the visit through the link", async () => {
      const patientPage = await context.newPage();
      await patientPage.setViewportSize({ width: 390, height: 844 });
      await patientPage.goto(rescheduleUrl);
      // The link went out in Hindi: the page opens in Hindi.
      await patientPage.getByRole("heading", { name: "अपॉइंटमेंट का समय बदलें" }).waitFor();
      await patientPage.getByRole("button", { name: "English" }).click();
      await patientPage.getByText("Your appointment is on").waitFor();
      const body = await patientPage.locator("body").innerText();
      assert.ok(!/Asha|Verma|98765/.test(body), "the page names the patient");
      assert.match(body, /11:00 am/);
      const dayAfter = clinicDay(2);
      const label = new Intl.DateTimeFormat("en-IN", { timeZone: "UTC", weekday: "short", day: "numeric", month: "short" }).format(
        new Date(`${dayAfter}T00:00:00Z`),
      );
      await patientPage.getByRole("button", { name: label }).click();
      // Only times within opening hours are offered.
      await patientPage.locator("#times button").first().waitFor();
      const times = await patientPage.locator("#times button").allInnerTexts();
      assert.equal(times[0], "11:00 am");
      assert.equal(times.at(-1), "8:30 pm");
      await patientPage.getByRole("button", { name: "12:00 pm" }).click();
      await shot("12-reschedule-pick", patientPage);
      // The page also speaks Hindi, keeping the chosen time.
      await patientPage.getByRole("button", { name: "हिन्दी" }).click();
      await patientPage.getByRole("heading", { name: "अपॉइंटमेंट का समय बदलें" }).waitFor();
      await patientPage.getByRole("button", { name: "हाँ, मेरा अपॉइंटमेंट बदलें" }).waitFor();
      await shot("13-reschedule-hindi", patientPage);
      await patientPage.getByRole("button", { name: "English" }).click();
      await patientPage.getByRole("button", { name: "Yes, move my appointment" }).click();
      await patientPage.getByText("Done. Your appointment is now on").waitFor();
      assert.match(await patientPage.locator("#moved-to").innerText(), /12:00 pm/);
      await shot("14-reschedule-done", patientPage);
      await patientPage.reload();
      await patientPage.getByText("This link is no longer valid.").waitFor();
      await shot("15-reschedule-used", patientPage);
      await patientPage.close();

      await page.goto(`${base}/console/#/diary?day=${dayAfter}`);
      const moved = page.locator(".visit", { hasText: "Asha Verma" });
      await moved.waitFor();
      assert.match(await moved.innerText(), /12:00 pm/);
      await shot("16-diary-after-move");
    });

    await step("front desk: temporary password first, then no clinical fields", async () => {
      // The owner adds the front desk through the staff route, as the Staff screen does.
      const temporary = await page.evaluate(async () => {
        const r = await fetch("/staff", {
          method: "POST",
          headers: { "Content-Type": "application/json", Authorization: `Bearer ${sessionStorage.getItem("vc.token")}` },
          body: JSON.stringify({ name: "Priya Nair", email: "desk@browser.test", role: "front_desk" }),
        });
        if (r.status !== 201) throw new Error(`POST /staff answered ${r.status}: ${await r.text()}`);
        return (await r.json()).temporary_password;
      });
      await page.getByRole("button", { name: "Sign out" }).click();
      await page.getByLabel("E-mail").fill("desk@browser.test");
      await page.getByLabel("Password").fill(temporary);
      await page.getByRole("button", { name: "Sign in" }).click();
      await page.getByRole("heading", { name: "Set your own password" }).waitFor();
      await shot("17-temporary-password");
      // The API refuses everything else meanwhile; once her own password is set the console opens.
      await page.getByLabel("Temporary password").fill(temporary);
      await page.getByLabel("New password", { exact: true }).fill("monsoon kite river 42");
      await page.getByLabel("New password again").fill("monsoon kite river 42");
      await page.getByRole("button", { name: "Save my password" }).click();
      await page.getByRole("navigation", { name: "Screens" }).waitFor();
      await page.goto(`${base}/console/#/patients?id=${patientId}`);
      await page.reload();
      await page.getByText("Priya Nair · front desk").waitFor();
      await page.getByRole("button", { name: "Edit" }).click();
      await page.getByLabel("Full name").waitFor();
      assert.equal(await page.getByText("Medical history").count(), 0);
      await page.getByRole("button", { name: "Cancel" }).click();
    });

    await step("tablet layout", async () => {
      await page.setViewportSize({ width: 820, height: 1180 });
      await page.goto(`${base}/console/#/patients?id=${patientId}`);
      await page.getByRole("heading", { name: "Asha Verma" }).waitFor();
      await shot("18-tablet-patient");
      await page.goto(`${base}/console/#/diary?day=${clinicDay(2)}`);
      await page.locator(".visit", { hasText: "Asha Verma" }).click();
      await page.getByRole("button", { name: "Bill this visit" }).waitFor();
      await shot("19-tablet-diary");
    });

    assert.deepEqual(problems, []);
  } finally {
    if (context) await context.close().catch(() => {});
    server.kill("SIGTERM");
    await new Promise((r) => (server.exitCode !== null ? r() : server.once("exit", r)));
    rmSync(dir, { recursive: true, force: true });
    for (const [name, verdict, ms] of steps) console.log(`${verdict.padEnd(6)} ${name} (${ms} ms)`);
    console.log(`screenshots: ${shots}`);
  }
}

main().then(
  () => {
    const failed = steps.filter((s) => s[1] !== "ok").length;
    console.log(`${steps.length - failed} passed, ${failed} failed`);
  },
  (e) => {
    console.error(e);
    const failed = steps.filter((s) => s[1] !== "ok").length;
    console.log(`${steps.length - failed} passed, ${Math.max(failed, 1)} failed`);
    process.exitCode = 1;
  },
);
