// Runs the real velmora binary in --headless mode and Debian's Chromium beside it,
// for the console's end-to-end checks. Everything started here is ended by `close`.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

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

export async function startVelmora(binary, work, extraEnv = {}) {
  fs.rmSync(work, { recursive: true, force: true });
  const home = path.join(work, "home");
  const run = path.join(work, "run");
  const bin = path.join(work, "bin");
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(bin, { recursive: true });
  fs.mkdirSync(run, { recursive: true, mode: 0o700 });
  const adb = path.join(bin, "adb");
  fs.writeFileSync(adb, STAND_IN_ADB, { mode: 0o755 });
  const env = { ...process.env };
  delete env.XDG_DATA_HOME;
  delete env.XDG_CONFIG_HOME;
  Object.assign(env, {
    HOME: home,
    XDG_RUNTIME_DIR: run,
    PATH: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}`,
    ASAN_OPTIONS: "detect_leaks=0",
    VELMORA_LOG_STDERR: "",
    ...extraEnv,
  });
  const out = fs.openSync(path.join(work, "velmora.out"), "w+");
  const err = fs.openSync(path.join(work, "velmora.err"), "w+");
  const child = spawn(binary, ["--headless", "--port", "0"], { env, stdio: ["ignore", out, err] });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const url = await eventually(() => {
    const text = fs.readFileSync(path.join(work, "velmora.out"), "utf8");
    const m = /^Velmora console: (\S+)$/m.exec(text);
    return m ? m[1] : undefined;
  }, 30_000);
  return {
    child,
    url,
    env,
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
