// The desktop edition's second half in the browser: the owner backs up and
// restores from the Backups screen, switches network sharing on, and a second
// PC (a second browser profile, over HTTPS to the network listener) pairs with
// a code the owner approves, then signs in and works. The Reading screen and
// its banner come from the stand-in cloud's feed.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { CHROMIUM, api, expectAccessible, freePort, run, signIn } from "./harness.mjs";

// The stand-in cloud service: the account, backups kept in memory, the release
// check and the reading feed.
const backups = [];
const cloud = createServer((req, res) => {
  const chunks = [];
  req.on("data", (d) => chunks.push(d));
  req.on("end", () => {
    const body = Buffer.concat(chunks);
    const json = (status, obj) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(obj));
    };
    const path = req.url.split("?")[0];
    if (req.method === "POST" && path === "/auth/login")
      return json(200, { token: "user-token", user: { email: "meera@smile.test", clinic: "Smile Dental" } });
    if (req.method === "POST" && path === "/pms/activate")
      return json(200, {
        device_token: "device-1",
        device_id: "DEV-1",
        account: { email: "meera@smile.test", name: "Dr Meera Rao" },
        clinic_id: "RC-1",
        latest_backup: null,
        new_clinic: true,
      });
    if (req.method === "PATCH" && path === "/pms/clinic") return json(200, {});
    if (req.method === "POST" && path === "/pms/backups") {
      // The file part: between the blank line after its headers and the closing boundary.
      const boundary = `--${req.headers["content-type"].split("boundary=")[1]}`;
      const text = body.toString("latin1");
      const part = text.split(boundary).find((p) => p.includes('name="file"'));
      const start = part.indexOf("\r\n\r\n") + 4;
      const file = Buffer.from(part.slice(start, part.length - 2), "latin1");
      const stats = JSON.parse(text.split(boundary).find((p) => p.includes('name="stats"')).split("\r\n\r\n")[1].trim());
      const id = `BK-${backups.length + 1}`;
      backups.push({ id, file, stats, created_at: new Date(Date.UTC(2026, 11, 16, 6, backups.length)).toISOString() });
      return json(200, { id });
    }
    if (req.method === "GET" && path === "/pms/backups")
      return json(200, {
        backups: [...backups].reverse().map((b) => ({ id: b.id, created_at: b.created_at, size: b.file.length, stats: b.stats })),
      });
    const download = path.match(/^\/pms\/backups\/([^/]+)\/download$/);
    if (req.method === "GET" && download) {
      const b = backups.find((x) => x.id === download[1]);
      if (!b) return json(404, { detail: "No such backup" });
      res.writeHead(200, { "Content-Type": "application/gzip" });
      return res.end(b.file);
    }
    if (req.method === "GET" && path === "/pms/releases/latest")
      return json(200, { latest: "1.4.0", update_available: true, mandatory: false, url: "https://example.test/get", size_mb: 42, notes_since: [] });
    if (req.method === "GET" && path === "/pms/feed")
      return json(200, {
        available: true,
        notices: [
          { id: 11, title: "Revised guidelines on infection control", kind: "circular", source: "NDC", url: "https://example.test/11", published_at: new Date().toISOString() },
          { id: 10, title: "Renewal of registrations", kind: "notice", source: "NDC", url: "https://example.test/10", published_at: "2026-10-01T10:00:00Z" },
        ],
        publications: { benchwell: [{ title: "Benchwell, December issue", url: "https://example.test/bw" }], weekly_molargram: [] },
      });
    json(404, { detail: "Not found" });
  });
});
await new Promise((r) => cloud.listen(0, "127.0.0.1", r));
const CLOUD_URL = `http://127.0.0.1:${cloud.address().port}`;
const LAN_PORT = await freePort();
const OWNER = { email: "meera@smile.test", password: "owner-pass-123" };

run(
  "desktop_network",
  async ({ base, page, shot, step }) => {
    let token;

    await step("a clinic connected to its account and set up", async () => {
      await api(base, "", "POST", "/desktop/account/login", { email: OWNER.email, password: "cloud" });
      await api(base, "", "POST", "/desktop/setup", {
        clinic: { name: "Smile Dental Care Centre", phone: "080 4000 1234" },
        doctors: [{ name: "Dr Meera Rao", email: OWNER.email, reg: "KA-1234" }],
        owner_password: OWNER.password,
        ratelist: [{ label: "Consultation", category: "General", treatment_type: "consultation", price: 300 }],
      });
      token = (await api(base, "", "POST", "/auth/login", OWNER)).token;
      await api(base, token, "POST", "/patients", { name: "Asha Rao", phone: "9876543210" });
      await page.goto(`${base}/console/`);
      await signIn(page, OWNER);
      await page.getByRole("link", { name: "Diary", exact: true }).waitFor();
    });

    await step("the owner backs up from the Backups screen", async () => {
      await page.keyboard.press("Alt+k");
      await page.getByRole("heading", { name: "Backups", exact: true }).waitFor();
      await page.getByText("No backups yet.").waitFor();
      await page.getByRole("button", { name: "Back up now" }).click();
      await page.getByRole("cell", { name: "1 patients · 0 appointments · 0 bills · 0 prescriptions" }).waitFor();
      assert.notEqual(await page.getByTestId("last-backup").innerText(), "never");
      assert.equal(backups.length, 1);
      await expectAccessible(page, "the Backups screen");
      await shot("01-backups");
    });

    await step("a restore warns first, then brings the backup back and names the copy kept", async () => {
      await api(base, token, "POST", "/patients", { name: "Ravi Kumar", phone: "9876500000" });
      await page.getByRole("button", { name: "Restore…" }).click();
      const dialog = page.getByRole("dialog", { name: "Restore a backup" });
      await dialog.getByText("Everything entered on this PC since that backup will be replaced").waitFor();
      assert.equal(await dialog.getByRole("button", { name: "Restore", exact: true }).isDisabled(), true);
      await shot("02-restore-warning");
      await dialog.getByLabel("I understand that today's entries on this PC will be replaced.").check();
      await dialog.getByRole("button", { name: "Restore", exact: true }).click();
      const kept = page.locator(".notice code");
      await kept.waitFor();
      assert.match(await kept.innerText(), /^clinic\.db\.before-restore-\d{8}-\d{6}$/);
      await shot("03-restored");
      const names = (await api(base, token, "GET", "/patients")).items.map((p) => p.name);
      assert.deepEqual(names, ["Asha Rao"]);
    });

    await step("network sharing is switched on and shows the address and fingerprint", async () => {
      await page.keyboard.press("Alt+n");
      await page.getByRole("heading", { name: "Network", exact: true }).waitFor();
      await page.getByLabel("Let other PCs on the clinic network use this PC's records").click();
      await page.getByTestId("fingerprint").waitFor();
      assert.match(await page.getByTestId("fingerprint").innerText(), /^([0-9A-F]{4} ){5}[0-9A-F]{4}$/);
      await expectAccessible(page, "the Network screen");
      await shot("04-network-on");
    });

    const profile = mkdtempSync(join(tmpdir(), "vc-second-pc-"));
    const second = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: ["--no-sandbox", "--disable-dev-shm-usage"],
      viewport: { width: 1280, height: 760 },
      // The main PC's own certificate: the owner compares fingerprints once.
      ignoreHTTPSErrors: true,
      locale: "en-IN",
    });
    try {
      const other = second.pages()[0] ?? (await second.newPage());
      other.setDefaultTimeout(15_000);
      const lan = `https://127.0.0.1:${LAN_PORT}`;
      let code;

      await step("the second PC is asked to pair before anything else", async () => {
        const refused = await other.request.get(`${lan}/patients`);
        assert.equal(refused.status(), 403);
        assert.equal((await refused.json()).code, "device_not_paired");
        await other.goto(`${lan}/console/`);
        await other.getByRole("heading", { name: "Connect this PC to the clinic" }).waitFor();
        await other.getByLabel("Name of this PC").fill("Reception");
        await other.getByRole("button", { name: "Ask to connect" }).click();
        const shown = await other.getByTestId("pair-code").innerText();
        assert.match(shown, /^[A-Z0-9]{3}-[A-Z0-9]{3}$/);
        await expectAccessible(other, "the pairing page");
        code = shown;
        await shot("05-second-pc-code", other);
      });

      await step("the owner approves the waiting PC with the code it shows", async () => {
        const waiting = page.getByRole("listitem").filter({ hasText: "Reception" });
        await waiting.waitFor();
        await shot("06-waiting");
        await waiting.getByLabel("Code shown on that PC").fill(code.toLowerCase());
        await waiting.getByRole("button", { name: "Approve" }).click();
        await page.getByRole("row", { name: /Reception/ }).waitFor();
        await shot("07-approved");
      });

      await step("the second PC moves on by itself, signs in and works over HTTPS", async () => {
        await other.getByLabel("E-mail").waitFor();
        await signIn(other, OWNER);
        await other.getByRole("link", { name: "Patients", exact: true }).click();
        await other.getByText("Asha Rao").first().waitFor();
        // The main PC's own screens are not offered there.
        assert.equal(await other.getByRole("link", { name: "Network", exact: true }).count(), 0);
        await shot("08-second-pc-working", other);
      });

      await step("removed on the main PC, the second PC is refused at its next request", async () => {
        await page.getByRole("row", { name: /Reception/ }).getByRole("button", { name: "Remove" }).click();
        await page.getByText("No other PC is connected.").waitFor();
        const r = await other.request.get(`${lan}/patients`);
        assert.equal(r.status(), 403);
        assert.equal((await r.json()).code, "device_not_paired");
      });
    } finally {
      await second.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    }

    await step("the reading feed, its banner and the update notice", async () => {
      await page.keyboard.press("Alt+g");
      await page.getByRole("heading", { name: "Reading", exact: true }).waitFor();
      await page.getByRole("button", { name: "Refresh" }).click();
      await page.getByText("Revised guidelines on infection control").waitFor();
      await page.getByText("1 new").waitFor();
      await expectAccessible(page, "the Reading screen");
      await api(base, token, "POST", "/desktop/updates/check");
      await page.reload();
      const banner = page.locator(".notice-banner");
      await banner.getByText("Revised guidelines on infection control").waitFor();
      await page.getByText("Vellumcrest Clinic 1.4.0 is available").waitFor();
      await shot("09-reading-banner");
      await page.getByRole("button", { name: "Dismiss" }).click();
      await banner.waitFor({ state: "detached" });
      await shot("10-reading-dismissed");
    });
  },
  {
    env: {
      ENV: "desktop",
      DESKTOP: "true",
      PUBLIC_LINKS_ENABLED: "false",
      SEED_ON_START: "true",
      JWT_SECRET: "browser-test-installation-secret-0123456789abcdef",
      CLOUD_URL,
      VC_LAN_PORT: String(LAN_PORT),
    },
  },
);

cloud.unref();
