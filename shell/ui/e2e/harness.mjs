// Runs the real velmora binary in --headless mode and Debian's Chromium beside it,
// for the console's end-to-end checks. Everything started here is ended by `close`.
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

/// The stand-in peers (testing/ of the repository).
export const TESTING_DIR = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../../testing");

const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

export function chromiumPath() {
  for (const p of [process.env.VELMORA_CHROMIUM, "/usr/lib/chromium/chromium", "/usr/bin/chromium"]) {
    if (p && fs.existsSync(p)) return p;
  }
  throw new Error("Chromium is not installed (Debian package chromium)");
}

const STAND_IN_ADB = `#!/bin/sh
echo "$*" >> "$(dirname "$0")/../adb.log"
exit 0
`;

export class Checks {
  constructor() {
    this.passed = 0;
    this.failed = [];
  }
  ok(what, cond, detail = "") {
    if (cond) this.passed++;
    else this.failed.push(`${what}${detail ? ": " + detail : ""}`);
    return !!cond;
  }
  report() {
    for (const f of this.failed) console.log("FAIL:", f);
    console.log(`${this.passed} passed, ${this.failed.length} failed`);
    return this.failed.length === 0 ? 0 : 1;
  }
}

/// Polls `fn` until it returns a truthy value or `limitMs` passes; returns the last value.
export async function eventually(fn, limitMs = 10_000, stepMs = 50) {
  const end = Date.now() + limitMs;
  let v;
  for (;;) {
    try {
      v = await fn();
    } catch {
      v = undefined;
    }
    if (v || Date.now() > end) return v;
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

/// The scrcpy server file the stand-in phones are given, and its digest, which the
/// program is told to accept (it pushes only a file it knows by its digest).
export const STAND_IN_SERVER_FILE = "stand-in server file\n";
export const STAND_IN_SERVER_SHA256 = crypto.createHash("sha256").update(STAND_IN_SERVER_FILE).digest("hex");

/// The stand-in phone of testing/android in its own state folder `state`: one
/// attached phone whose scrcpy server streams the demo clip, the program linked into
/// a folder whose "resources" hold the server file, and a 1 × 1 PNG for
/// `screencap -p`. `scrcpy` holds the server's knobs (scenario.json "scrcpy").
/// Returns the program to start, the serial, and a reader of the control messages.
export function standInPhone(binary, state, scrcpy = {}) {
  fs.rmSync(state, { recursive: true, force: true });
  fs.mkdirSync(state, { recursive: true });
  const serial = "R58M123";
  fs.writeFileSync(
    path.join(state, "devices.json"),
    JSON.stringify([{ serial, state: "device", usb: "1-1", product: "a52qnsxx", model: "SM_A525F", device: "a52q", transport_id: 1 }]),
  );
  fs.writeFileSync(path.join(state, "scenario.json"), JSON.stringify({ scrcpy }));
  // The shell looks for the server file in "resources" beside its executable: run a
  // link of the binary from a folder that has one, with the program's other
  // resources beside it.
  const appDir = path.join(state, "app");
  fs.mkdirSync(path.join(appDir, "resources"), { recursive: true });
  fs.writeFileSync(path.join(appDir, "resources", "scrcpy-server-v2.7"), STAND_IN_SERVER_FILE);
  const builtResources = path.join(path.dirname(binary), "resources");
  // A real server file in the build folder stays out: the stand-in phone runs its own.
  for (const name of fs.existsSync(builtResources) ? fs.readdirSync(builtResources) : []) {
    if (fs.existsSync(path.join(appDir, "resources", name))) continue;
    fs.symlinkSync(path.join(builtResources, name), path.join(appDir, "resources", name));
  }
  const program = path.join(appDir, "velmora");
  try {
    fs.linkSync(binary, program);
  } catch {
    fs.copyFileSync(binary, program);
    fs.chmodSync(program, 0o755);
  }
  fs.mkdirSync(path.join(state, "phones", serial), { recursive: true });
  fs.writeFileSync(
    path.join(state, "phones", serial, "screen.png"),
    Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64"),
  );
  const controls = () => {
    try {
      return fs
        .readFileSync(path.join(state, "scrcpy", `control-${serial}.jsonl`), "utf8")
        .split("\n")
        .filter((l) => l.trim() !== "")
        .map((l) => JSON.parse(l));
    } catch {
      return [];
    }
  };
  const lines = (file) => {
    try {
      return fs
        .readFileSync(file, "utf8")
        .split("\n")
        .filter((l) => l.trim() !== "")
        .map((l) => JSON.parse(l));
    } catch {
      return [];
    }
  };
  const events = () => lines(path.join(state, "scrcpy", `events-${serial}.jsonl`));
  const argv = () => lines(path.join(state, "argv.jsonl")).map((l) => l.argv);
  return { program, serial, controls, events, argv, adb: path.join(TESTING_DIR, "android", "adb"), env: { VELMORA_FAKE_ADB_DIR: state, VELMORA_SCRCPY_SERVER_SHA256: STAND_IN_SERVER_SHA256 } };
}

/// `options.adb`: the adb program the shell finds (default: a stub that only logs);
/// `options.env`: more environment; `options.window`: open the native window (the
/// caller provides the display) instead of serving the console headless.
export async function startVelmora(binary, work, options = {}) {
  fs.rmSync(work, { recursive: true, force: true });
  const home = path.join(work, "home");
  const run = path.join(work, "run");
  const bin = path.join(work, "bin");
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(bin, { recursive: true });
  fs.mkdirSync(run, { recursive: true, mode: 0o700 });
  const adb = path.join(bin, "adb");
  if (options.adb) fs.symlinkSync(path.resolve(options.adb), adb);
  else fs.writeFileSync(adb, STAND_IN_ADB, { mode: 0o755 });
  const env = { ...process.env };
  delete env.XDG_DATA_HOME;
  delete env.XDG_CONFIG_HOME;
  Object.assign(env, {
    HOME: home,
    XDG_RUNTIME_DIR: run,
    PATH: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}`,
    ASAN_OPTIONS: "detect_leaks=0",
    VELMORA_LOG_STDERR: "",
    ...(options.env ?? {}),
  });
  const out = fs.openSync(path.join(work, "velmora.out"), "w+");
  const err = fs.openSync(path.join(work, "velmora.err"), "w+");
  // Any free port for the link and the mirror's listener: runs side by side never meet.
  const args = [...(options.window ? [] : ["--headless"]), "--port", "0", "--scrcpy-port", "0"];
  const child = spawn(binary, args, { env, stdio: ["ignore", out, err] });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const url = await eventually(() => {
    const text = fs.readFileSync(path.join(work, "velmora.out"), "utf8");
    const m = /^Velmora console: (\S+)$/m.exec(text);
    return m ? m[1] : undefined;
  }, 60_000);
  return {
    child,
    url,
    env,
    home,
    stderr: () => fs.readFileSync(path.join(work, "velmora.err"), "utf8"),
    /// The entry address of another window.
    entry: (label) => url.replace(/window=[^&]*/, `window=${encodeURIComponent(label)}`),
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return exited;
      child.kill("SIGTERM");
      const t = setTimeout(() => child.kill("SIGKILL"), 20_000);
      const r = await exited;
      clearTimeout(t);
      return r;
    },
  };
}

export async function startBrowser(work, options = {}) {
  const profile = path.join(work, "chromium-profile");
  fs.rmSync(profile, { recursive: true, force: true });
  return chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args: CHROMIUM_FLAGS,
    locale: "en-US",
    colorScheme: "light",
    viewport: { width: 380, height: 750 },
    ...options,
  });
}

/// Keeps a browser on loopback: every request elsewhere (a link the console opens in
/// a tab) is refused before it leaves, and its address recorded. Tabs it opened are
/// closed. Returns the recorded addresses, oldest first.
export async function loopbackOnly(browser) {
  const outside = [];
  await browser.route(
    (url) => url.hostname !== "127.0.0.1" && url.protocol !== "about:" && url.protocol !== "data:" && url.protocol !== "blob:",
    (route) => {
      outside.push(route.request().url());
      return route.abort();
    },
  );
  browser.on("page", async (p) => {
    // A tab the console opened for a link: nothing in it is ever loaded. Only a page
    // another page opened is one: a page the test opened itself may take longer than
    // any fixed wait to reach its first address on a loaded machine.
    if (!(await p.opener().catch(() => null))) return;
    setTimeout(() => {
      if (!p.url().startsWith("http://127.0.0.1")) p.close().catch(() => {});
    }, 500);
  });
  return () => outside;
}
