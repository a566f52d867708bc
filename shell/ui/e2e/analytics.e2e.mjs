// Usage analytics of the real shell against a stand-in analytics server on loopback
// HTTPS (a per-run CA made with openssl) that records every connection and request:
// configured, a connect of the stand-in phone from the console in headless Chromium
// and SIGTERM deliver "app_started", "device_connected" and "app_exited" in order,
// with the key header and nothing personal, and the exit stays within its bounds; a
// server that never answers does not hold the exit; unconfigured, a malformed key or
// an http address send nothing and say so in one line. No log holds the key.
//
//   node e2e/analytics.e2e.mjs VELMORA_BINARY WORK_DIR ARTIFACT_DIR
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { Checks, eventually, standInPhone, startBrowser, startVelmora, TESTING_DIR } from "./harness.mjs";

const [binary, work, artifacts] = process.argv.slice(2).map((p) => path.resolve(p));
const checks = new Checks();
fs.mkdirSync(artifacts, { recursive: true });
fs.rmSync(work, { recursive: true, force: true });
const peer = path.join(work, "peer");
fs.mkdirSync(peer, { recursive: true });

const KEY = "SELF-4711471147";
// The exit's own bounds: the clean-up's 10 s, then the flush's 3 s.
const EXIT_BOUND_MS = 13_000;

execFileSync("sh", ["-c", `cd '${peer}' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj /CN=analytics-test-ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign && \
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost && \
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && \
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf`],
  { stdio: ["ignore", "ignore", "ignore"] });

const servers = [];

/// A stand-in server of its own for one run: its log, its scenario, its port.
async function standInServer(name, scenario = {}) {
  const log = path.join(peer, `${name}.jsonl`);
  const scenarioFile = path.join(peer, `${name}.scenario.json`);
  fs.writeFileSync(scenarioFile, JSON.stringify(scenario));
  const child = spawn("/usr/bin/python3", [path.join(TESTING_DIR, "analytics", "analytics_server.py"), "--log", log,
    "--scenario", scenarioFile, "--cert", path.join(peer, "server.pem"), "--key", path.join(peer, "server.key")],
  { stdio: ["ignore", "pipe", "inherit"] });
  servers.push(child);
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  const port = await eventually(() => /READY [^:]+:(\d+)/.exec(out)?.[1], 20_000);
  const entries = (kind) => {
    try {
      return fs.readFileSync(log, "utf8").split("\n").filter((l) => l.trim() !== "").map((l) => JSON.parse(l))
        .filter((e) => e.event === kind);
    } catch {
      return [];
    }
  };
  return { port, base: `https://localhost:${port}`, entries };
}

const header = (request, name) => (request.headers.find(([k]) => k.toLowerCase() === name.toLowerCase()) ?? [])[1];
const analyticsLines = (text) => text.split("\n").filter((l) => l.startsWith("[analytics]"));

async function timedStop(velmora) {
  const began = Date.now();
  const r = await velmora.stop();
  return { ...r, took: Date.now() - began };
}

let browser;
try {
  // ---- configured, with the stand-in phone
  {
    const server = await standInServer("configured");
    const state = path.join(work, "phone");
    const phone = standInPhone(binary, state);
    const devicesFile = path.join(state, "devices.json");
    const devices = JSON.parse(fs.readFileSync(devicesFile, "utf8"));
    devices[0].getprop = { "ro.product.manufacturer": "samsung", "ro.product.model": "SM-A525F", "ro.build.version.release": "14" };
    fs.writeFileSync(devicesFile, JSON.stringify(devices));
    const velmora = await startVelmora(phone.program, path.join(work, "configured"), {
      adb: phone.adb,
      env: {
        ...phone.env,
        VELMORA_ANALYTICS_KEY: KEY,
        VELMORA_ANALYTICS_URL: server.base,
        VELMORA_ANALYTICS_CA: path.join(peer, "ca.pem"),
      },
    });
    if (!checks.ok("address printed", velmora.url, velmora.stderr())) throw new Error("no console address");
    browser = await startBrowser(work);
    await browser.addInitScript(() => {
      try {
        if (localStorage.getItem("mcp_enabled") === null) localStorage.setItem("mcp_enabled", "false");
      } catch {
        // blank pages have no storage
      }
    });
    const main = await browser.newPage();
    await main.goto(velmora.url);
    const row = await main.waitForSelector("[data-testid=device-row]", { timeout: 20_000 });
    await row.click();
    const mirrored = await main.waitForSelector("[data-testid=mirror]", { timeout: 30_000 }).catch(() => null);
    checks.ok("the phone is mirrored", mirrored, velmora.stderr().slice(-2000));
    await main.screenshot({ path: path.join(artifacts, "analytics-mirror.png") });
    const stopped = await timedStop(velmora);
    await browser.close();
    browser = undefined;
    checks.ok("exit status", stopped.code === 0, JSON.stringify(stopped));
    checks.ok("exit within its bounds", stopped.took < EXIT_BOUND_MS, `${stopped.took} ms`);

    const requests = server.entries("request");
    const events = requests.flatMap((r) => JSON.parse(r.body));
    const names = events.map((e) => e.name);
    checks.ok("the three events in order, each once",
      JSON.stringify(names) === JSON.stringify(["app_started", "device_connected", "app_exited"]), JSON.stringify(names));
    checks.ok("every request is a POST to the events path",
      requests.every((r) => r.method === "POST" && r.path === "/v1/events"), JSON.stringify(requests.map((r) => r.path)));
    checks.ok("every request carries the key", requests.length > 0 && requests.every((r) => header(r, "X-App-Key") === KEY));
    const raw = requests.map((r) => r.body).join("\n");
    checks.ok("the phone's properties exactly, keys in lexical order",
      raw.includes('"properties":{"manufacturer":"samsung","model":"SM-A525F","os_version":"14","platform":"android"}'), raw);
    checks.ok("start and exit carry no properties",
      events.filter((e) => e.name !== "device_connected").every((e) => JSON.stringify(e.properties) === "{}"), raw);
    checks.ok("one session", new Set(events.map((e) => e.session_id)).size === 1, raw);
    checks.ok("the version is sent", events.every((e) => e.system?.app_version === "1.1.25"), raw);
    checks.ok("nothing personal", !raw.includes(phone.serial) && !raw.includes(work) && !raw.includes(velmora.home), raw);
    const err = velmora.stderr();
    checks.ok("one line names the host", analyticsLines(err).join("\n") === "[analytics] sending usage events to localhost",
      analyticsLines(err).join("\n"));
    checks.ok("no key in the log", !err.includes(KEY));
  }

  // ---- a server that never answers
  {
    const server = await standInServer("hanging", { hang: true });
    const velmora = await startVelmora(binary, path.join(work, "hanging"), {
      env: { VELMORA_ANALYTICS_KEY: KEY, VELMORA_ANALYTICS_URL: server.base, VELMORA_ANALYTICS_CA: path.join(peer, "ca.pem") },
    });
    checks.ok("address printed (hanging server)", velmora.url, velmora.stderr());
    const stopped = await timedStop(velmora);
    checks.ok("exit status (hanging server)", stopped.code === 0, JSON.stringify(stopped));
    checks.ok("the exit is not held by the server", stopped.took < EXIT_BOUND_MS, `${stopped.took} ms`);
    checks.ok("the flush was tried", server.entries("request").length >= 1);
    checks.ok("no key in the log (hanging server)", !velmora.stderr().includes(KEY));
  }

  // ---- off: nothing configured, a malformed key, an http address
  const offCases = [
    { name: "unconfigured", env: () => ({ VELMORA_ANALYTICS_KEY: "", VELMORA_ANALYTICS_URL: "" }),
      line: "[analytics] off: no application key or server address is configured" },
    { name: "malformed-key", env: (base) => ({ VELMORA_ANALYTICS_KEY: "SELF-47114711", VELMORA_ANALYTICS_URL: base }),
      line: "[analytics] off: the application key is not a self-hosted key (SELF- and 10 digits)" },
    { name: "http-address", env: (base) => ({ VELMORA_ANALYTICS_KEY: KEY, VELMORA_ANALYTICS_URL: base.replace("https:", "http:") }),
      line: "[analytics] off: the server address is not an https address" },
  ];
  for (const c of offCases) {
    const server = await standInServer(c.name);
    const velmora = await startVelmora(binary, path.join(work, c.name), {
      env: { ...c.env(server.base), VELMORA_ANALYTICS_CA: path.join(peer, "ca.pem") },
    });
    checks.ok(`address printed (${c.name})`, velmora.url, velmora.stderr());
    const stopped = await timedStop(velmora);
    checks.ok(`exit status (${c.name})`, stopped.code === 0, JSON.stringify(stopped));
    const err = velmora.stderr();
    checks.ok(`one off line (${c.name})`, analyticsLines(err).join("\n") === c.line, analyticsLines(err).join("\n"));
    checks.ok(`nothing sent (${c.name})`, server.entries("connection").length === 0);
    checks.ok(`no key in the log (${c.name})`, !err.includes(KEY) && !err.includes("SELF-47114711"));
  }
} catch (e) {
  checks.ok("no exception", false, String(e?.stack ?? e));
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const s of servers) s.kill("SIGKILL");
}
process.exit(checks.report());
