// Staff accounts and the second factor through the console: the owner adds a
// front desk, who signs in with the temporary password, is made to choose her
// own, enrols an authenticator (the code is computed here from the key the
// page shows), signs out and back in with a code; the owner then sees it on
// the staff screen and clears it.
//
//   node tests/browser/staff_test.mjs --server build/bin/vellumcrest-server --shots build/screenshots
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import { OWNER, run, signIn } from "./harness.mjs";

const DESK = { name: "Priya Nair", email: "frontdesk@browser.test", password: "monsoon kite river 42" };

function base32(text) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = 0;
  let value = 0;
  const out = [];
  for (const ch of text.replace(/[\s=]/g, "").toUpperCase()) {
    const v = alphabet.indexOf(ch);
    if (v < 0) throw new Error(`not Base32: ${ch}`);
    value = (value << 5) | v;
    bits += 5;
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 255);
      bits -= 8;
    }
  }
  return Buffer.from(out);
}

// RFC 6238 with HMAC-SHA1, six digits, for a 30-second step counter.
function totp(secret, counter) {
  const message = Buffer.alloc(8);
  message.writeBigUInt64BE(BigInt(counter));
  const digest = createHmac("sha1", base32(secret)).update(message).digest();
  const offset = digest[digest.length - 1] & 15;
  return String((digest.readUInt32BE(offset) & 0x7fffffff) % 1_000_000).padStart(6, "0");
}
const stepNow = () => Math.floor(Date.now() / 1000 / 30);

run("staff", async ({ base, page, context, shot, step }) => {
  let temporary = "";
  let secret = "";
  let confirmedAt = 0;
  page.on("dialog", (d) => d.accept());

  const signOut = () => page.getByRole("button", { name: "Sign out" }).click();

  await step("the owner adds a front desk and is shown the temporary password once", async () => {
    await page.goto(`${base}/console/`);
    await signIn(page);
    await page.getByRole("link", { name: "Staff" }).click();
    await page.getByRole("heading", { name: "Staff" }).waitFor();
    await page.getByRole("row", { name: /Dr Meera Rao/ }).waitFor();
    await page.getByRole("button", { name: "Add staff" }).click();
    const form = page.getByRole("form", { name: "Add staff" });
    await form.getByLabel("Full name").fill(DESK.name);
    await form.getByLabel("E-mail").fill(DESK.email);
    await form.getByLabel("Role").selectOption("front_desk");
    await form.getByLabel("Mobile").fill("9876501234");
    await shot("01-add-staff");
    // A dentist needs a registration number: the API's sentence is shown.
    await form.getByLabel("Role").selectOption("dentist");
    await form.getByLabel("Registration number").evaluate((e) => e.removeAttribute("required"));
    await form.getByRole("button", { name: "Add account" }).click();
    await form.getByText(/A dental council registration number is required/).waitFor();
    await form.getByLabel("Role").selectOption("front_desk");
    await form.getByRole("button", { name: "Add account" }).click();
    await page.getByRole("heading", { name: `Temporary password for ${DESK.name}` }).waitFor();
    temporary = (await page.locator(".temporary code").innerText()).trim();
    assert.match(temporary, /^([2-9A-HJ-NP-Z]{5}-){3}[2-9A-HJ-NP-Z]{5}$/);
    const row = page.getByRole("row", { name: new RegExp(DESK.name) });
    await row.getByText("temporary password").waitFor();
    await row.getByText("never signed in").waitFor();
    await shot("02-temporary-password-shown-once");
    await page.getByRole("button", { name: "Done" }).click();
    assert.equal(await page.getByText(temporary).count(), 0);
  });

  await step("the front desk must set her own password first", async () => {
    await signOut();
    await signIn(page, { email: DESK.email, password: temporary });
    await page.getByRole("heading", { name: "Set your own password" }).waitFor();
    await shot("03-forced-password-change");
    await page.getByLabel("Temporary password").fill(temporary);
    // Her own name is refused with the API's sentence; what was typed stays.
    await page.getByLabel("New password", { exact: true }).fill("priya sings at dawn");
    await page.getByLabel("New password again").fill("priya sings at dawn");
    await page.getByRole("button", { name: "Save my password" }).click();
    await page.getByText("Do not put your name in your password.").waitFor();
    assert.equal(await page.getByLabel("Temporary password").inputValue(), temporary);
    await shot("04-password-refused");
    await page.getByLabel("New password", { exact: true }).fill(DESK.password);
    await page.getByLabel("New password again").fill(DESK.password);
    await page.getByRole("button", { name: "Save my password" }).click();
    await page.getByRole("navigation", { name: "Screens" }).waitFor();
    await page.getByText(`${DESK.name} · front desk`).waitFor();
    // The staff screen is the owner's alone.
    assert.equal(await page.getByRole("link", { name: "Staff" }).count(), 0);
  });

  await step("she enrols an authenticator from the QR code or the typed key", async () => {
    await page.getByRole("link", { name: "Security" }).click();
    await page.getByRole("heading", { name: "Two-step sign-in" }).waitFor();
    await page.getByRole("button", { name: "Set up two-step sign-in" }).click();
    const qr = page.getByRole("img", { name: "QR code for your authenticator app" });
    await qr.waitFor();
    assert.match(await qr.getAttribute("src"), /^data:image\/svg\+xml/);
    assert.ok((await qr.evaluate((img) => img.naturalWidth)) > 0, "the QR code is drawn");
    secret = (await page.locator(".key code").innerText()).replace(/\s/g, "");
    assert.match(secret, /^[A-Z2-7]{32}$/);
    await shot("05-enrol-qr-and-key");
    await page.getByLabel("Code the app shows now").fill("000000");
    await page.getByRole("button", { name: "Turn on two-step sign-in" }).click();
    await page.getByText(/That code did not match/).waitFor();
    confirmedAt = stepNow();
    await page.getByLabel("Code the app shows now").fill(totp(secret, confirmedAt));
    await page.getByRole("button", { name: "Turn on two-step sign-in" }).click();
    const codes = page.getByRole("list", { name: "Recovery codes" }).locator("code");
    await codes.first().waitFor();
    assert.equal(await codes.count(), 10);
    for (const c of await codes.allInnerTexts()) assert.match(c, /^[2-9A-HJ-NP-Z]{5}-[2-9A-HJ-NP-Z]{5}$/);
    await page.getByRole("button", { name: "Print" }).waitFor();
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
    await page.getByRole("button", { name: "Copy" }).click();
    await page.getByRole("status").filter({ hasText: /Copied|Copying was not allowed/ }).waitFor();
    await page.evaluate(() => window.scrollTo(0, 0));
    await shot("06-recovery-codes-shown-once");
    await page.getByRole("button", { name: "I have saved them" }).click();
    await page.getByText("10 recovery codes left").waitFor();
    assert.equal(await page.getByRole("list", { name: "Recovery codes" }).count(), 0);
    await shot("07-two-step-on");
  });

  await step("signing in again takes a code from the authenticator", async () => {
    await signOut();
    await signIn(page, DESK);
    await page.getByRole("heading", { name: "Enter your sign-in code" }).waitFor();
    await shot("08-second-step");
    // The code that confirmed enrolment is spent; the next step's is accepted.
    await page.getByLabel("Code from your authenticator app").fill(totp(secret, confirmedAt));
    await page.getByRole("button", { name: "Verify" }).click();
    await page.getByText("That code has already been used. Wait for the next one.").waitFor();
    await page.getByLabel("Code from your authenticator app").fill(totp(secret, confirmedAt + 1));
    await page.getByRole("button", { name: "Verify" }).click();
    await page.getByText(`${DESK.name} · front desk`).waitFor();
    await shot("09-signed-in-with-code");
  });

  await step("the owner sees it and clears it when the phone is lost", async () => {
    await signOut();
    await signIn(page);
    await page.getByRole("link", { name: "Staff" }).click();
    const row = page.getByRole("row", { name: new RegExp(DESK.name) });
    await row.getByText("two-step on").waitFor();
    await shot("10-staff-two-step-on");
    await row.getByRole("button", { name: "Clear two-step" }).click();
    await row.getByText("password only").waitFor();
    // A reset hands over a new temporary password, once.
    await row.getByRole("button", { name: "Reset password" }).click();
    await page.getByRole("heading", { name: `Temporary password for ${DESK.name}` }).waitFor();
    await row.getByText("temporary password").waitFor();
    await shot("11-staff-reset");
    await page.getByRole("button", { name: "Done" }).click();
    await row.getByRole("button", { name: "Deactivate" }).click();
    await row.getByRole("button", { name: "Reactivate" }).waitFor();
    await row.getByText("deactivated").waitFor();
    await shot("12-staff-deactivated");
  });
});
