// The desktop edition's first start: a fresh data folder, the setup wizard
// walked in the browser (cloud account with a backup on offer, the clinic,
// its logo, two doctors, the first rate list), then the console with the
// owner's clinic profile. The server runs with the environment the launcher
// writes; the maker's cloud service is a stand-in on this machine.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { api, expectAccessible, run } from "./harness.mjs";

// The stand-in cloud service: an account with one backup, and a record of
// what the PC sent.
const received = [];
const cloud = createServer((req, res) => {
  let body = "";
  req.on("data", (d) => (body += d));
  req.on("end", () => {
    received.push({ method: req.method, path: req.url, auth: req.headers.authorization ?? "", body });
    const json = (status, obj) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(obj));
    };
    if (req.method === "POST" && req.url === "/auth/login") {
      const { password } = JSON.parse(body);
      if (password !== "cloud-secret-1") return json(401, { detail: "Wrong email or password" });
      return json(200, { token: "user-token", user: { email: "meera@smile.test", clinic: "Smile Dental" } });
    }
    if (req.method === "POST" && req.url === "/pms/activate")
      return json(200, {
        device_token: "device-1",
        device_id: "DEV-1",
        account: { email: "meera@smile.test", name: "Dr Meera Rao" },
        clinic_id: "RC-1",
        latest_backup: { id: "BK-1", created_at: "2026-12-01T10:00:00" },
        new_clinic: false,
      });
    if (req.method === "PATCH" && req.url === "/pms/clinic") return json(200, {});
    json(404, { detail: "Not found" });
  });
});
await new Promise((r) => cloud.listen(0, "127.0.0.1", r));
const CLOUD_URL = `http://127.0.0.1:${cloud.address().port}`;

const logo = join(tmpdir(), `vc-logo-${process.pid}.png`);
writeFileSync(
  logo,
  Buffer.from(
    "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAYAAAAf8/9hAAAAHElEQVR42mNkYPhfz0AEYBxVSF+FhoYGCn8GBgYA1s4Dfs5CSqYAAAAASUVORK5CYII=",
    "base64",
  ),
);

run(
  "setup_wizard",
  async ({ base, page, shot, step }) => {
    await step("a fresh installation opens on the wizard, and the API waits for it", async () => {
      assert.equal((await fetch(`${base}/patients`)).status, 409);
      await page.goto(`${base}/console/`);
      await page.getByRole("heading", { name: "Set up Vellumcrest Clinic" }).waitFor();
      await expectAccessible(page, "the wizard's cloud account step");
      await shot("01-cloud-account");
    });

    await step("a wrong cloud password is refused in the service's words", async () => {
      await page.fill('input[name="cloud-email"]', "Meera@Smile.test");
      await page.fill('input[name="cloud-password"]', "wrong");
      await page.getByRole("button", { name: "Connect this PC" }).click();
      await page.getByRole("alert").filter({ hasText: "Wrong email or password" }).waitFor();
    });

    await step("connecting offers the account's backup, which can be declined", async () => {
      await page.fill('input[name="cloud-password"]', "cloud-secret-1");
      await page.getByRole("button", { name: "Connect this PC" }).click();
      await page.getByRole("heading", { name: "A backup of your clinic exists" }).waitFor();
      await page.getByText("from 2026-12-01 10:00:00").waitFor();
      await shot("02-restore-offer");
      await page.getByRole("button", { name: "Set up a new clinic instead" }).click();
    });

    await step("the clinic's identity", async () => {
      await page.getByRole("heading", { name: "Your clinic" }).waitFor();
      const fill = { name: "Smile Dental Care Centre", phone: "080 4000 1234", whatsapp: "+91 98450 12345",
        address_line1: "12 MG Road", area: "Indiranagar", city: "Bengaluru", state: "Karnataka",
        pincode: "560038", chairs: "3" };
      for (const [k, v] of Object.entries(fill)) await page.fill(`input[name="${k}"]`, v);
      await shot("03-clinic");
      await page.getByRole("button", { name: "Next" }).click();
    });

    await step("the logo is uploaded and shown back", async () => {
      await page.getByRole("heading", { name: "Logo" }).waitFor();
      await page.setInputFiles('input[name="logo"]', logo);
      await page.getByText("saved.").waitFor();
      await page.getByAltText("The clinic's logo").waitFor();
      await shot("04-logo");
      await page.getByRole("button", { name: "Next" }).click();
    });

    await step("two doctors, the owner's login being the account's e-mail", async () => {
      await page.getByRole("heading", { name: "Doctors" }).waitFor();
      assert.equal(await page.inputValue('input[name="doctor-0-email"]'), "meera@smile.test");
      await page.fill('input[name="doctor-0-name"]', "Dr Meera Rao");
      await page.fill('input[name="doctor-0-reg"]', "KA-1234");
      await page.getByRole("button", { name: "Add another doctor" }).click();
      await page.fill('input[name="doctor-1-name"]', "Dr Arjun Shah");
      await page.fill('input[name="doctor-1-email"]', "arjun@smile.test");
      await page.fill('input[name="doctor-1-reg"]', "KA-5678");
      await page.fill('input[name="owner-password"]', "owner-pass-123");
      await shot("05-doctors");
      await page.getByRole("button", { name: "Next" }).click();
    });

    await step("the first rate list, one price changed and one procedure left out", async () => {
      await page.getByRole("heading", { name: "Rate list" }).waitFor();
      await page.getByLabel("Price of Consultation & examination").fill("450");
      await page.getByLabel("Offer IOPA X-ray (per film)").uncheck();
      await expectAccessible(page, "the wizard's rate list");
      await shot("06-rate-list");
      await page.getByRole("button", { name: "Finish setup" }).click();
    });

    await step("the second doctor's temporary password is shown once", async () => {
      await page.getByRole("heading", { name: "The clinic is set up" }).waitFor();
      const row = page.getByRole("row", { name: /arjun@smile\.test/ });
      assert.match(await row.innerText(), /[0-9A-F]{6}-[0-9A-F]{6}-[0-9A-F]{6}/);
      await shot("07-done");
    });

    await step("the console opens signed in, on the clinic profile", async () => {
      await page.getByRole("button", { name: "Open the console" }).click();
      await page.getByRole("heading", { name: "Clinic profile" }).waitFor();
      assert.equal(await page.inputValue('input[name="whatsapp"]'), "919845012345");
      assert.equal(await page.inputValue('input[name="chairs"]'), "3");
      await page.getByText("Dr Arjun Shah").waitFor();
      await shot("08-clinic-profile");
    });

    await step("the owner edits the profile and it is used at once", async () => {
      await page.fill('input[name="phone_display"]', "080-4000-1234");
      await page.getByRole("button", { name: "Save profile" }).click();
      await page.getByText("Saved.").waitFor();
      const card = await (await fetch(`${base}/public/clinic`)).json();
      assert.equal(card.phone, "080-4000-1234");
      assert.equal(card.name, "Smile Dental Care Centre");
      await page.getByRole("link", { name: "Diary", exact: true }).click();
      await page.getByRole("link", { name: "Clinic", exact: true }).click();
      assert.equal(await page.inputValue('input[name="phone_display"]'), "080-4000-1234");
      await shot("09-profile-saved");
    });

    await step("what the server now holds", async () => {
      const token = (await api(base, "", "POST", "/auth/login", { email: "meera@smile.test", password: "owner-pass-123" })).token;
      const state = await api(base, "", "GET", "/desktop/state");
      assert.equal(state.setup_complete, true);
      assert.equal(state.activated, true);
      assert.equal(state.clinic.initials, "S");
      const list = await api(base, token, "GET", "/desktop/ratelist");
      assert.equal(list.items.find((i) => i.code === "VC001").price, 450);
      assert.equal(list.items.some((i) => i.code === "VC002"), false);
      await api(base, token, "GET", "/patients");
      const card = received.find((r) => r.method === "PATCH" && r.path === "/pms/clinic");
      assert.ok(card, "the clinic card was sent to the account");
      assert.equal(card.auth, "Device device-1");
      assert.equal(JSON.parse(card.body).name, "Smile Dental Care Centre");
    });
  },
  {
    // What the launcher writes for the server, with the stand-in cloud.
    env: {
      ENV: "desktop",
      DESKTOP: "true",
      PUBLIC_LINKS_ENABLED: "false",
      SEED_ON_START: "true",
      JWT_SECRET: "browser-test-installation-secret-0123456789abcdef",
      CLOUD_URL,
    },
  },
);

// The stand-in must not keep node alive once the test is over.
cloud.unref();
