// The iPhone side of the console's end-to-end scenarios: a private mount namespace
// in which usbmuxd's default address "/var/run/usbmuxd" is the stand-in iPhone
// (testing/iphone), plus the stand-ins around it: the bridge dongle on a
// pseudo-terminal pair (testing/bridge), the keyboard app (testing/lectrix) and a
// program folder with the receiver stand-ins (testing/airplay) as its resources.
//
// A scenario calls `enterPrivateRun(runDir)` first: outside the namespace it runs the
// same script again inside one (a fresh folder bound over /run) and exits with that
// run's status; inside it returns and the scenario goes on. Root is needed, as in
// CI; without it the scenario exits with SKIPPED (77).
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { TESTING_DIR } from "./harness.mjs";

export const SKIPPED = 77;
export const USBMUXD_SOCKET = "/var/run/usbmuxd";
const INSIDE = "VELMORA_E2E_PRIVATE_RUN";

/// Whether this process runs inside the namespace that `enterPrivateRun` made.
export function insidePrivateRun() {
  return process.env[INSIDE] === "1";
}

/// Outside: runs this script again (same arguments) inside a private mount namespace
/// where `runDir` is bound over /run, and exits with its status. Inside: returns.
export function enterPrivateRun(runDir) {
  if (insidePrivateRun()) return;
  if (typeof process.getuid === "function" && process.getuid() !== 0) {
    console.log("SKIPPED: a private mount namespace needs root");
    process.exit(SKIPPED);
  }
  fs.rmSync(runDir, { recursive: true, force: true });
  fs.mkdirSync(runDir, { recursive: true });
  const r = spawnSync(
    "unshare",
    [
      "-m",
      "--propagation",
      "private",
      "/bin/sh",
      "-c",
      'mount --bind "$0" /run || exit 77; exec "$@"',
      runDir,
      process.execPath,
      ...process.execArgv,
      process.argv[1],
      ...process.argv.slice(2),
    ],
    { stdio: "inherit", env: { ...process.env, [INSIDE]: "1" } },
  );
  if (r.error) {
    console.log("FAIL: unshare did not run:", String(r.error));
    process.exit(1);
  }
  if (r.status === SKIPPED) console.log("SKIPPED: mount namespaces are not available here");
  process.exit(r.status ?? 1);
}

/// Starts `program args` and waits for its first standard-output line that begins
/// with `prefix` (within `limitMs`). Standard error and the rest of the output go to
/// `logFile`. Returns { child, line, stop() }.
export async function startPeer(program, args, { prefix = "READY", logFile, env, limitMs = 30_000 } = {}) {
  const err = logFile ? fs.openSync(logFile, "a") : "ignore";
  const child = spawn(program, args, { stdio: ["ignore", "pipe", err], env: { ...process.env, ...(env ?? {}) } });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const lines = readline.createInterface({ input: child.stdout });
  const line = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), limitMs);
    lines.on("line", (l) => {
      if (logFile) fs.appendFileSync(logFile, l + "\n");
      if (l.startsWith(prefix)) {
        clearTimeout(timer);
        resolve(l);
      }
    });
    child.on("exit", () => {
      clearTimeout(timer);
      resolve(null);
    });
  });
  if (line === null) {
    child.kill("SIGKILL");
    throw new Error(`${path.basename(program === "/usr/bin/python3" ? args[0] : program)} did not start`);
  }
  return {
    child,
    line,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return exited;
      child.kill("SIGTERM");
      const t = setTimeout(() => child.kill("SIGKILL"), 10_000);
      const r = await exited;
      clearTimeout(t);
      return r;
    },
  };
}

/// JSON lines of a log file, skipping a torn last line.
export function jsonLines(file) {
  let text;
  try {
    text = fs.readFileSync(file, "utf8");
  } catch {
    return [];
  }
  const out = [];
  for (const l of text.split("\n")) {
    if (!l.trim()) continue;
    try {
      out.push(JSON.parse(l));
    } catch {
      // being written
    }
  }
  return out;
}

/// The stand-in iPhone's daemon at "/var/run/usbmuxd" (inside the namespace), with
/// a fresh test PKI in `dir`. `devices` and `faults` are its config (see
/// testing/iphone/iphone.py); the PKI folder is added to the faults.
export async function startStandInIphone(dir, { devices, faults = {}, socket = USBMUXD_SOCKET } = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const pki = path.join(dir, "pki");
  const made = spawnSync("/bin/sh", [path.join(TESTING_DIR, "iphone", "make_pki.sh"), pki], { stdio: "ignore" });
  if (made.status !== 0) throw new Error("make_pki.sh failed");
  const config = path.join(dir, "config.json");
  const writeConfig = (d = devices, f = faults) =>
    fs.writeFileSync(config, JSON.stringify({ devices: d ?? [{}], faults: { pki, ...f } }));
  writeConfig();
  const log = path.join(dir, "events.jsonl");
  const peer = await startPeer(
    "/usr/bin/python3",
    [path.join(TESTING_DIR, "iphone", "iphone.py"), "--socket", socket, "--config", config, "--log", log],
    { logFile: path.join(dir, "iphone.out") },
  );
  return { ...peer, socket, events: () => jsonLines(log), pki };
}

/// The bridge dongle on one end of a socat pseudo-terminal pair; `port` is the other
/// end, for `UART_HID_PORT`. `frames()` gives the decrypted command texts in order.
export async function startDongle(dir, script = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const port = path.join(dir, "cu.usbmodemTEST");
  const dongleEnd = path.join(dir, "dongle");
  const socat = spawn("socat", [`pty,raw,echo=0,link=${port}`, `pty,raw,echo=0,link=${dongleEnd}`], { stdio: "ignore" });
  const socatExited = new Promise((resolve) => socat.on("exit", resolve));
  const deadline = Date.now() + 10_000;
  while (!(fs.existsSync(port) && fs.existsSync(dongleEnd))) {
    if (Date.now() > deadline || socat.exitCode !== null) throw new Error("socat made no pseudo-terminal pair");
    await new Promise((r) => setTimeout(r, 20));
  }
  const log = path.join(dir, "dongle.jsonl");
  const dongle = await startPeer(
    "/usr/bin/python3",
    [path.join(TESTING_DIR, "bridge", "dongle.py"), "--port", dongleEnd, "--log", log, "--script", JSON.stringify(script)],
    { logFile: path.join(dir, "dongle.out") },
  );
  return {
    port,
    log,
    frames: () =>
      jsonLines(log)
        .filter((e) => e.event === "frame")
        .map((e) => e.text),
    async stop() {
      await dongle.stop();
      if (socat.exitCode === null) socat.kill("SIGTERM");
      await socatExited;
    },
  };
}

/// The keyboard app's WebSocket server (testing/lectrix/app.py) on a free loopback
/// port; `address` is "127.0.0.1:PORT" for the stand-in iPhone's relay.
export async function startKeyboardApp(dir, script = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const log = path.join(dir, "lectrix.jsonl");
  const peer = await startPeer(
    "/usr/bin/python3",
    [path.join(TESTING_DIR, "lectrix", "app.py"), "--log", log, "--script", JSON.stringify(script)],
    { logFile: path.join(dir, "lectrix.out") },
  );
  return { ...peer, address: peer.line.split(" ")[1], events: () => jsonLines(log) };
}

/// A program folder for the shell: the binary linked into `dir`, with the built
/// resources beside it and `extra` ({name: file}) linked into its "resources" (the
/// receiver executable "uxplay", the receiver library "uxplay.dylib"). Returns the
/// program to start.
export function programWithResources(binary, dir, extra = {}) {
  fs.rmSync(dir, { recursive: true, force: true });
  const resources = path.join(dir, "resources");
  fs.mkdirSync(resources, { recursive: true });
  const built = path.join(path.dirname(binary), "resources");
  for (const name of fs.existsSync(built) ? fs.readdirSync(built) : []) {
    if (!(name in extra)) fs.symlinkSync(path.join(built, name), path.join(resources, name));
  }
  for (const [name, file] of Object.entries(extra)) fs.symlinkSync(path.resolve(file), path.join(resources, name));
  const program = path.join(dir, "velmora");
  try {
    fs.linkSync(binary, program);
  } catch {
    fs.copyFileSync(binary, program);
    fs.chmodSync(program, 0o755);
  }
  return program;
}

/// Runs a console command from a page through a link of its own, as the file
/// manager's window (the page's own shell object is not reachable from outside).
/// Resolves to the link's response: {ok, value} or {ok: false, error}.
export function invokeFrom(page, cmd, args = {}) {
  return page.evaluate(
    ([cmd, args]) =>
      new Promise((resolve) => {
        const ws = new WebSocket(`ws://${location.host}/link?window=file-manager`);
        const timer = setTimeout(() => {
          ws.close();
          resolve({ ok: false, error: "no answer within 30 s" });
        }, 30_000);
        ws.onopen = () => ws.send(JSON.stringify({ type: "invoke", id: 1, cmd, args }));
        ws.onmessage = (m) => {
          if (typeof m.data !== "string") return;
          const r = JSON.parse(m.data);
          if (r.type !== "response" || r.id !== 1) return;
          clearTimeout(timer);
          ws.close();
          resolve(r);
        };
        ws.onerror = () => {
          clearTimeout(timer);
          resolve({ ok: false, error: "link failed" });
        };
      }),
    [cmd, args],
  );
}
