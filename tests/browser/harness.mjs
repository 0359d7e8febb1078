// What every browser test shares: the real server on a free port and a fresh
// data folder, Debian's Chromium through playwright-core, named steps with a
// screenshot of every open page when one fails, and the clinic's calendar day.
//
//   import { run } from "./harness.mjs";
//   run("area", async ({ base, page, context, shot, step, env }) => { ... });
//
// Each test writes its screenshots into a folder of its own under --shots.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readdirSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";

export const args = Object.fromEntries(
  process.argv
    .slice(2)
    .reduce((pairs, a, i, all) => (a.startsWith("--") ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
export const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
export const OWNER = { email: "owner@browser.test", password: "browser-owner-password-1", name: "Dr Meera Rao" };

export const freePort = () =>
  new Promise((ok, fail) => {
    const s = createServer();
    s.once("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });

export async function waitForHealth(base, server, log) {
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

// The clinic's calendar day (India), offset by whole days, so a test books
// within opening hours whatever zone this machine runs in.
export function clinicDay(offset = 0) {
  const today = new Intl.DateTimeFormat("en-CA", { timeZone: "Asia/Kolkata" }).format(new Date());
  const d = new Date(`${today}T00:00:00Z`);
  d.setUTCDate(d.getUTCDate() + offset);
  return d.toISOString().slice(0, 10);
}

// Starts the server with the given extra environment; returns what a test needs
// to reach it and to stop it.
export async function startServer(dir, extraEnv = {}) {
  const serverBin = resolve(args.server ?? "build/bin/vellumcrest-server");
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  let output = "";
  const env = {
    PATH: process.env.PATH,
    HOME: dir,
    DATABASE_URL: `sqlite:///${join(dir, "clinic.db")}`,
    DATA_DIR: join(dir, "data"),
    ADMIN_EMAIL: OWNER.email,
    ADMIN_PASSWORD: OWNER.password,
    ADMIN_NAME: OWNER.name,
    CLINIC_NAME: "Smile Dental Care",
    CLINIC_CHAIRS: "2",
    PUBLIC_URL: base,
    SITE_URL: base,
    ...extraEnv,
  };
  const server = spawn(serverBin, ["--host", "127.0.0.1", "--port", String(port)], {
    cwd: dir, // no .env of the checkout is read
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  server.stdout.on("data", (d) => (output += d));
  server.stderr.on("data", (d) => (output += d));
  await waitForHealth(base, server, () => output);
  const stop = async () => {
    server.kill("SIGTERM");
    await new Promise((r) => (server.exitCode !== null ? r() : server.once("exit", r)));
  };
  return { base, port, server, env, log: () => output, stop };
}

// Signs in through the API and returns the bearer token.
export async function apiToken(base, email = OWNER.email, password = OWNER.password) {
  const r = await fetch(`${base}/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email, password }),
  });
  const body = await r.json();
  if (!r.ok) throw new Error(`sign-in of ${email} answered ${r.status}: ${JSON.stringify(body)}`);
  return body.token ?? body.access_token;
}

// A JSON call to the API with a bearer token; throws on a status not expected.
export async function api(base, token, method, path, body, expect = [200, 201]) {
  const r = await fetch(`${base}${path}`, {
    method,
    headers: { "Content-Type": "application/json", ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  const parsed = text ? JSON.parse(text) : null;
  if (!expect.includes(r.status)) throw new Error(`${method} ${path} answered ${r.status}: ${text}`);
  return parsed;
}

// Signs in through the console's own form, on a page or in the sign-in
// dialog over an expired session; the owner unless told otherwise.
export async function signIn(where, { email = OWNER.email, password = OWNER.password } = {}) {
  await where.getByLabel("E-mail").fill(email);
  await where.getByLabel("Password").fill(password);
  await where.getByRole("button", { name: "Sign in" }).click();
}

// Runs one browser test: a fresh folder, the server, a persistent Chromium
// profile at desktop size, and the steps; prints each step's verdict.
export function run(name, body, { env = {}, viewport = { width: 1366, height: 768 } } = {}) {
  const steps = [];
  let failureShot = async () => {};
  const step = async (stepName, fn) => {
    const started = Date.now();
    try {
      await fn();
      steps.push([stepName, "ok", Date.now() - started]);
    } catch (e) {
      steps.push([stepName, "FAILED", Date.now() - started]);
      await failureShot().catch(() => {});
      throw e;
    }
  };
  const main = async () => {
    const shots = join(resolve(args.shots ?? "build/screenshots"), name);
    mkdirSync(shots, { recursive: true });
    // Screenshots of an earlier run would pass for this one's.
    for (const f of readdirSync(shots)) if (f.endsWith(".png") || f.endsWith(".pdf")) rmSync(join(shots, f));
    const dir = mkdtempSync(join(tmpdir(), `vc-browser-${name}-`));
    let srv;
    let context;
    try {
      srv = await startServer(dir, env);
      context = await chromium.launchPersistentContext(join(dir, "chromium-profile"), {
        executablePath: CHROMIUM,
        headless: true,
        args: ["--no-sandbox", "--disable-dev-shm-usage"],
        viewport,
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
      const shot = (shotName, p = page) => p.screenshot({ path: join(shots, `${shotName}.png`), fullPage: true });
      failureShot = async () => {
        for (const [i, p] of context.pages().entries()) {
          console.log(`page ${i} at failure: ${p.url()}`);
          await shot(`failed-${i}`, p).catch((e) => console.log(`  no screenshot: ${e.message}`));
        }
        console.log(`server log:\n${srv.log().split("\n").slice(-40).join("\n")}`);
      };
      await body({ base: srv.base, server: srv, dir, page, context, shot, shots, step, problems });
      if (problems.length) throw new Error(problems.join("\n"));
    } finally {
      if (context) await context.close().catch(() => {});
      if (srv) await srv.stop();
      rmSync(dir, { recursive: true, force: true });
      for (const [stepName, verdict, ms] of steps) console.log(`${verdict.padEnd(6)} ${stepName} (${ms} ms)`);
      console.log(`screenshots: ${shots}`);
    }
  };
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
}

// axe-core (npm) in the page: the serious and critical accessibility
// violations of what is on screen now, as lines naming rule, impact and where.
const requireHere = createRequire(import.meta.url);
export async function axeViolations(page, { exclude = [] } = {}) {
  if (!(await page.evaluate(() => Boolean(window.axe))))
    await page.addScriptTag({ path: requireHere.resolve("axe-core/axe.min.js") });
  const result = await page.evaluate(
    (exclude) => window.axe.run({ include: [document], exclude }, { resultTypes: ["violations"] }),
    exclude,
  );
  return result.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id} (${v.impact}): ${v.help}: ${v.nodes.slice(0, 4).map((n) => n.target.join(" ")).join(" | ")}`);
}

// Fails with every serious or critical violation of the page as it stands.
export async function expectAccessible(page, what, options) {
  const found = await axeViolations(page, options);
  if (found.length) throw new Error(`axe found on ${what}:\n${found.join("\n")}`);
}
