// The real vellumcrest-clinic on a temporary data folder, with a stand-in
// browser on the PATH (a script that records its arguments and stays alive):
// the data folder's files, the second launch, --version, the window watcher
// and the ordered shutdown on SIGTERM.
//
//   node tests/launcher/launcher_test.mjs --launcher build/bin/vellumcrest-clinic
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const argv = process.argv.slice(2);
const LAUNCHER = resolve(argv[argv.indexOf("--launcher") + 1]);
const root = mkdtempSync(join(tmpdir(), "vc-launcher-"));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The stand-in browser: one line of arguments per start in calls.txt; it
// lives for BROWSER_LIFE seconds (from the file browser-life, default long).
const bin = join(root, "bin");
spawnSync("mkdir", ["-p", bin]);
writeFileSync(
  join(bin, "chromium"),
  `#!/bin/sh
printf '%s\\n' "$*" >> "${root}/calls.txt"
echo $$ >> "${root}/browser-pids.txt"
life=$(cat "${root}/browser-life" 2>/dev/null || echo 300)
exec sleep "$life"
`,
);
chmodSync(join(bin, "chromium"), 0o755);

const env = (dataDir) => ({ ...process.env, PATH: `${bin}:/usr/bin:/bin`, VC_DATA_DIR: dataDir, HOME: root });
const calls = () => (existsSync(join(root, "calls.txt")) ? readFileSync(join(root, "calls.txt"), "utf8").trim().split("\n") : []);

async function until(what, check, ms = 30_000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const v = check();
    if (v) return v;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

function start(dataDir) {
  const child = spawn(LAUNCHER, [], { env: env(dataDir), stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  const exited = new Promise((r) => child.on("exit", (code, signal) => r({ code, signal })));
  return { child, exited, output: () => out };
}

const killBrowsers = () => {
  const f = join(root, "browser-pids.txt");
  if (!existsSync(f)) return;
  for (const pid of readFileSync(f, "utf8").trim().split("\n"))
    try {
      process.kill(Number(pid), "SIGKILL");
    } catch {}
  rmSync(f);
};

const steps = [];
const step = (name, fn) => steps.push([name, fn]);

step("--version prints the version and binds nothing", async () => {
  const dir = join(root, "version-data");
  const r = spawnSync(LAUNCHER, ["--version"], { env: env(dir), encoding: "utf8" });
  assert.equal(r.status, 0);
  assert.match(r.stdout, /^\d+\.\d+\.\d+\n$/);
  assert.ok(existsSync(join(dir, "logs")), "the data folder exists by then");
  assert.ok(!existsSync(join(dir, "port.txt")));
  assert.ok(!existsSync(join(dir, "clinic.db")));
});

step("first start: files, window, second launch, SIGTERM", async () => {
  const dir = join(root, "data");
  const first = start(dir);
  const port = await until("port.txt", () => existsSync(join(dir, "port.txt")) && readFileSync(join(dir, "port.txt"), "utf8"));
  assert.match(port, /^\d+$/, "decimal text without a line end");
  const base = `http://127.0.0.1:${port}`;
  await until("the app window", () => calls().length === 1);
  assert.equal(
    calls()[0],
    [
      `--app=${base}/console/`,
      `--user-data-dir=${join(dir, "window")}`,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-features=Translate,msEdgeSidebarV2",
      "--window-size=1366,860",
      "--class=Vellumcrest Clinic",
    ].join(" "),
  );
  const health = await (await fetch(`${base}/health`)).json();
  assert.equal(health.ok, true);
  // The desktop edition: setup comes first, and the state says so.
  assert.equal((await fetch(`${base}/patients`)).status, 409);
  const state = await (await fetch(`${base}/desktop/state`)).json();
  assert.equal(state.app.desktop, true);
  assert.equal(state.setup_complete, false);

  const secret = readFileSync(join(dir, "secret.key"), "utf8");
  assert.match(secret, /^[A-Za-z0-9_-]{64}$/);
  assert.equal((await import("node:fs")).statSync(join(dir, "secret.key")).mode & 0o077, 0);
  assert.ok(existsSync(join(dir, "clinic.db")));
  const log = () => readFileSync(join(dir, "logs", "app.log"), "utf8");
  await until("the serving line", () => log().includes("serving on"));
  assert.match(
    log(),
    new RegExp(`^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} INFO vellumcrest\\.launcher: Vellumcrest Clinic serving on ${base} \\(data in ${dir}\\)$`, "m"),
  );
  assert.match(log(), /WARNING vellumcrest\.launcher: tray icon unavailable/);

  // Only loopback: the port is not reachable on another address of this PC.
  const { networkInterfaces } = await import("node:os");
  const other = Object.values(networkInterfaces()).flat().find((a) => a.family === "IPv4" && !a.internal);
  if (other) await assert.rejects(fetch(`http://${other.address}:${port}/health`, { signal: AbortSignal.timeout(2000) }));

  // A second launch opens a window on the running copy and leaves.
  const second = spawnSync(LAUNCHER, [], { env: env(dir), encoding: "utf8", timeout: 20_000 });
  assert.equal(second.status, 0, second.stderr);
  await until("the second window", () => calls().length === 2);
  assert.ok(calls()[1].startsWith(`--app=${base}/console/ `));
  assert.equal(readFileSync(join(dir, "port.txt"), "utf8"), port, "one server, same port");
  assert.equal(first.child.exitCode, null, "the first copy still runs");

  // A window that ends at once (handed to a running browser) does not stop it.
  writeFileSync(join(root, "browser-life"), "0");
  spawnSync(LAUNCHER, [], { env: env(dir), timeout: 20_000 });
  await sleep(1500);
  assert.equal(first.child.exitCode, null);
  assert.equal((await fetch(`${base}/health`)).status, 200);

  first.child.kill("SIGTERM");
  const end = await first.exited;
  assert.equal(end.code, 0, first.output());
  const lines = log().split("\n");
  const closing = lines.findIndex((l) => l.includes("INFO vellumcrest.launcher: closing — final backup"));
  assert.ok(closing >= 0, log());
  const backups = lines.filter((l) => l.includes("backup skipped"));
  assert.equal(backups.length, 1, "exactly one final backup attempt");
  assert.ok(lines.findIndex((l) => l.includes("backup skipped")) > closing);
  await assert.rejects(fetch(`${base}/health`, { signal: AbortSignal.timeout(2000) }));
  killBrowsers();
  rmSync(join(root, "browser-life"));
});

step("a window closed after more than 5 seconds ends the program", async () => {
  const dir = join(root, "data-watch");
  writeFileSync(join(root, "browser-life"), "6");
  const copy = start(dir);
  const end = await Promise.race([copy.exited, sleep(40_000).then(() => null)]);
  assert.ok(end, "the program did not end after its window closed");
  assert.equal(end.code, 0, copy.output());
  const log = readFileSync(join(dir, "logs", "app.log"), "utf8");
  assert.match(log, /app window closed/);
  assert.match(log, /closing — final backup/);
  rmSync(join(root, "browser-life"));
});

step("the log rotates at 5 MiB into app.log.1 to app.log.3", async () => {
  const dir = join(root, "data-log");
  spawnSync("mkdir", ["-p", join(dir, "logs")]);
  // A full log from earlier runs: the next lines rotate it.
  writeFileSync(join(dir, "logs", "app.log"), "x".repeat(5242880 - 10) + "\n");
  for (const n of [1, 2, 3]) writeFileSync(join(dir, "logs", `app.log.${n}`), `old ${n}\n`);
  const copy = start(dir);
  await until("serving", () => readFileSync(join(dir, "logs", "app.log"), "utf8").includes("serving on"));
  copy.child.kill("SIGTERM");
  await copy.exited;
  const files = readdirSync(join(dir, "logs")).sort();
  assert.deepEqual(files, ["app.log", "app.log.1", "app.log.2", "app.log.3"]);
  assert.equal(readFileSync(join(dir, "logs", "app.log.1"), "utf8").length, 5242880 - 9);
  assert.equal(readFileSync(join(dir, "logs", "app.log.2"), "utf8"), "old 1\n");
  assert.equal(readFileSync(join(dir, "logs", "app.log.3"), "utf8"), "old 2\n");
  killBrowsers();
});

let failed = 0;
for (const [name, fn] of steps) {
  try {
    await fn();
    console.log(`ok - ${name}`);
  } catch (e) {
    failed++;
    console.log(`not ok - ${name}\n${e.stack}`);
  }
}
killBrowsers();
rmSync(root, { recursive: true, force: true });
process.exit(failed ? 1 : 0);
