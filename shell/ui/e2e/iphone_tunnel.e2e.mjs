// An iOS 27 iPhone through the CoreDevice tunnel, from the console in headless
// Chromium against the real shell (--headless). The phone is the stand-in of
// testing/iphone at usbmuxd's default address, inside a private mount namespace of
// this test; its CoreDeviceProxy hands the tunnel to the Linux kernel behind a TUN
// device in a network namespace of its own, where the RSD and CoreDevice stand-in
// (testing/remotexpc) serves the display, HID and screen-capture services.
//
//   1. The phone lacks its developer image: the tunnel's services are missing, so
//      the connect prepares the image once (from a slow local mirror, the progress
//      pill on screen), mounts it and starts the tunnel again. Its H.264 video
//      reaches the canvas and a click reaches the phone's HID log.
//   2. AirPlay screen with tunnel input, switched live to the Bluetooth bridge (the
//      dongle stand-in on a pseudo-terminal pair) and back, from the settings window:
//      each click goes to the input in force.
//   3. Another phone with Developer Mode off: the connect's error opens the
//      Developer Mode dialog, which is cancelled.
// Screenshots of each mode and of the dialog go to ARTIFACT_DIR.
//
//   node e2e/iphone_tunnel.e2e.mjs VELMORA_BINARY COREDEVICE_STAND_IN WORK_DIR ARTIFACT_DIR
// Needs root (namespaces, TUN); exits 77 (skipped) without it.
import { spawn, spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { Checks, eventually, startBrowser, startVelmora, TESTING_DIR } from "./harness.mjs";

const SKIPPED = 77;
const INSIDE = "VELMORA_E2E_TUNNEL_PRIVATE_RUN";
const [binary, coredevice, work, artifacts] = process.argv.slice(2).map((p) => path.resolve(p));

// Outside the namespace: run this script again inside one, with a fresh folder bound
// over /run so that "/var/run/usbmuxd" is the stand-in's socket.
if (process.env[INSIDE] !== "1") {
  if (process.getuid?.() !== 0) {
    console.log("SKIPPED: the tunnel needs root (mount and network namespaces, TUN)");
    process.exit(SKIPPED);
  }
  const runDir = work + "-run";
  fs.rmSync(runDir, { recursive: true, force: true });
  fs.mkdirSync(runDir, { recursive: true });
  const r = spawnSync(
    "unshare",
    ["-m", "--propagation", "private", "/bin/sh", "-c", 'mount --bind "$0" /run || exit 77; exec "$@"', runDir, process.execPath, ...process.execArgv, ...process.argv.slice(1)],
    { stdio: "inherit", env: { ...process.env, [INSIDE]: "1" } },
  );
  if (r.status === SKIPPED) console.log("SKIPPED: mount namespaces are not available here");
  process.exit(r.error ? 1 : (r.status ?? 1));
}

const checks = new Checks();
const began = Date.now();
const step = (what) => console.log(`[iphone-tunnel] ${((Date.now() - began) / 1000).toFixed(1)} s: ${what}`);
fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });
fs.mkdirSync(artifacts, { recursive: true });
const peers = [];

/// Starts a helper program and waits for its first output line beginning `prefix`.
async function startPeer(program, args, name, prefix = "READY", env = {}) {
  const log = fs.openSync(path.join(work, `${name}.log`), "a");
  const child = spawn(program, args, { stdio: ["ignore", "pipe", log], env: { ...process.env, ...env } });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const line = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), 60_000);
    readline.createInterface({ input: child.stdout }).on("line", (l) => {
      fs.appendFileSync(path.join(work, `${name}.log`), l + "\n");
      if (l.startsWith(prefix)) {
        clearTimeout(timer);
        resolve(l);
      }
    });
    child.on("exit", () => resolve(null));
  });
  const peer = {
    line,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        const t = setTimeout(() => child.kill("SIGKILL"), 10_000);
        await exited;
        clearTimeout(t);
      }
    },
  };
  peers.push(peer);
  if (line === null) throw new Error(`${name} did not start (see ${name}.log)`);
  return peer;
}

const jsonLines = (file) => {
  try {
    return fs
      .readFileSync(file, "utf8")
      .split("\n")
      .filter((l) => l.trim())
      .flatMap((l) => {
        try {
          return [JSON.parse(l)];
        } catch {
          return [];
        }
      });
  } catch {
    return [];
  }
};

// --- the developer image on a slow mirror, and the phone's copy of its manifest

const BUILD = "22A3354";
const BOARD = 12; // 0x0C
const CHIP = 33040; // 0x8110
const manifestXml =
  '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>' +
  `<key>ProductBuildVersion</key><string>${BUILD}</string><key>BuildIdentities</key><array><dict>` +
  "<key>ApBoardID</key><string>0x0C</string><key>ApChipID</key><string>0x8110</string>" +
  "<key>Info</key><dict><key>RestoreBehavior</key><string>Erase</string></dict>" +
  "<key>Manifest</key><dict>" +
  "<key>LoadableTrustCache</key><dict><key>Digest</key><data>AQI=</data><key>Trusted</key><true/></dict>" +
  "<key>PersonalizedDMG</key><dict><key>Digest</key><data>AwQ=</data><key>Info</key><dict/><key>Trusted</key><true/></dict>" +
  "</dict></dict></array></dict></plist>";
const mirrorRoot = path.join(work, "mirror");
const imageDir = path.join(mirrorRoot, "PersonalizedImages", "Xcode_iOS_DDI_Personalized");
fs.mkdirSync(imageDir, { recursive: true });
// 12 KiB: at the mirror's slow pace (1 KiB per 0.2 s) the download takes about 2.4 s,
// long enough for the progress pill to be seen.
const image = crypto.randomBytes(12 * 1024);
fs.writeFileSync(path.join(imageDir, "BuildManifest.plist"), manifestXml);
fs.writeFileSync(path.join(imageDir, "Image.dmg"), image);
fs.writeFileSync(path.join(imageDir, "Image.dmg.trustcache"), Buffer.from([1, 2, 3, 4]));
const imageDigest = crypto.createHash("sha384").update(image).digest("hex");

// --- the phone's device side behind the tunnel

// The services a tunnel needs, held back until a developer image is mounted.
const TUNNEL_SERVICES = [
  "com.apple.coredevice.displayservice",
  "com.apple.coredevice.hid.universalhidservice",
  "com.apple.coredevice.hid.indigo",
  "com.apple.coredevice.screencaptureservice",
  "com.apple.coredevice.pasteboardservice",
];
const phoneDir = path.join(work, "phone");
fs.mkdirSync(phoneDir, { recursive: true });
const table = {
  rsd_port: 58783,
  services: {
    "com.apple.coredevice.displayservice": { port: 50555, handler: "display" },
    "com.apple.coredevice.screencaptureservice": { port: 50556, handler: "screencapture" },
    "com.apple.coredevice.hid.indigo": { port: 50557, handler: "indigo" },
    "com.apple.coredevice.hid.universalhidservice": { port: 50558, handler: "universalhid" },
    "com.apple.coredevice.pasteboardservice": { port: 50559, handler: "pasteboard" },
    "com.apple.mobile.lockdown.remote.trusted": { port: 50560 },
  },
  screenshot: { width: 390, height: 844 },
  // Long enough for the whole first part; the stream ends with the session anyway.
  video: { sender: "ffmpeg", codec: "h264", frames: 3600, size: "390x844", rate: 30, gop: 15 },
};
fs.writeFileSync(path.join(phoneDir, "table.json"), JSON.stringify(table));
const deviceLog = path.join(phoneDir, "device.jsonl");
const touches = () => jsonLines(deviceLog).filter((e) => e.event === "touch");

const pki = path.join(work, "pki");
if (spawnSync("/bin/sh", [path.join(TESTING_DIR, "iphone", "make_pki.sh"), pki], { stdio: "ignore" }).status !== 0) {
  throw new Error("make_pki.sh failed");
}

const UDID = "00008110-000A1C2E3E00801E";
const OFF_UDID = "00008110-000B2D3F4F00902F";

/// The stand-in iPhone at "/var/run/usbmuxd": one iOS 27 phone, `faults` on top of
/// the tunnel's set-up.
async function startIphone(name, udid, faults) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir, { recursive: true });
  const config = {
    devices: [{ udid, values: { ProductVersion: "27.0", DeviceName: name === "phone" ? "Tunnel iPhone" : "Locked iPhone", ProductType: "iPhone17,1" } }],
    faults: {
      pki,
      values: { BoardId: BOARD, ChipID: CHIP, UniqueChipID: 7 },
      developer_services_need_image: true,
      developer_rsd_services: TUNNEL_SERVICES,
      cdtunnel_peer_config: {
        servers: [{ argv: [coredevice, "--config", path.join(phoneDir, "table.json"), "--address", "{device}", "--log", deviceLog], ready: "READY" }],
      },
      mounter_manifests: { [imageDigest]: "personalization manifest for the stand-in phone" },
      ...faults,
    },
  };
  fs.writeFileSync(path.join(dir, "config.json"), JSON.stringify(config));
  const log = path.join(dir, "events.jsonl");
  const peer = await startPeer(
    "/usr/bin/python3",
    [path.join(TESTING_DIR, "iphone", "iphone.py"), "--socket", "/var/run/usbmuxd", "--config", path.join(dir, "config.json"), "--log", log],
    name,
  );
  return { ...peer, events: () => jsonLines(log) };
}

// --- the program with the receiver executable's stand-in among its resources

const appDir = path.join(work, "app");
fs.mkdirSync(path.join(appDir, "resources"), { recursive: true });
const builtResources = path.join(path.dirname(binary), "resources");
for (const name of fs.existsSync(builtResources) ? fs.readdirSync(builtResources) : []) {
  fs.symlinkSync(path.join(builtResources, name), path.join(appDir, "resources", name));
}
fs.symlinkSync(path.join(TESTING_DIR, "airplay", "uxplay"), path.join(appDir, "resources", "uxplay"));
const program = path.join(appDir, "velmora");
try {
  fs.linkSync(binary, program);
} catch {
  fs.copyFileSync(binary, program);
  fs.chmodSync(program, 0o755);
}

let velmora;
let browser;
let main;
let settingsPage;
const shot = (page, name) => page.screenshot({ path: path.join(artifacts, name) }).catch(() => {});

// Everything the pages showed for a moment: toasts, the image pill, dialogs.
const WATCH = () => {
  window.__seen = { toasts: [], pill: [], dialogs: [] };
  const seen = new Set();
  const note = () => {
    for (const [sel, list] of [
      ["[data-testid=toast]", "toasts"],
      ["[data-testid=image-pill]", "pill"],
      ["[role=dialog]", "dialogs"],
    ]) {
      document.querySelectorAll(sel).forEach((el) => {
        const key = list + ":" + el.textContent;
        if (!seen.has(key)) {
          seen.add(key);
          window.__seen[list].push(el.textContent);
        }
      });
    }
  };
  addEventListener("DOMContentLoaded", () => new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true }));
};
const seen = () => main.evaluate(() => window.__seen);

/// The canvas's picture as a data URL once the decoder painted one.
const canvasPicture = () =>
  main.evaluate(() => {
    const c = document.querySelector("[data-testid=video]");
    return c && c.width > 0 && c.width !== 300 ? c.toDataURL("image/png") : null;
  });

/// Waits for decoded video that moves on the canvas.
async function movingVideo(what) {
  const first = await eventually(canvasPicture, 60_000, 250);
  checks.ok(`${what}: decoded video on the canvas`, first, velmora.stderr().slice(-3000));
  const later = await eventually(async () => {
    const now = await canvasPicture();
    return now && now !== first ? now : undefined;
  }, 20_000, 250);
  checks.ok(`${what}: the picture changes`, later);
  return !!later;
}

/// A click in the middle of the picture.
async function clickVideo() {
  const box = await (await main.$("[data-testid=video]")).boundingBox();
  await main.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await main.mouse.down();
  await main.mouse.up();
}

/// The settings window's input choice.
async function chooseInput(label) {
  await settingsPage.click("[data-testid=ios-input-mode]");
  await settingsPage.click(`[role=option]:has-text('${label}')`);
}

async function connectRow(name) {
  const row = await main.waitForSelector(`[data-testid=device-row]:has-text('${name}')`, { timeout: 30_000 });
  await row.click();
}

async function disconnect() {
  await main.click("[data-testid=btn-disconnect]");
  return !!(await main.waitForSelector("[data-testid=welcome]", { timeout: 20_000 }).catch(() => null));
}

try {
  step("starting the stand-ins");
  const mirror = await startPeer("/usr/bin/python3", [path.join(TESTING_DIR, "ddi_mirror", "mirror.py"), "--root", mirrorRoot, "--log", path.join(work, "mirror.jsonl")], "mirror");
  const mirrorAddress = mirror.line.split(" ")[1];
  const mirrorRequests = () => jsonLines(path.join(work, "mirror.jsonl")).map((r) => r.path);
  const iphone = await startIphone("phone", UDID, { amfi_developer_mode: true });

  // The dongle on one end of a pseudo-terminal pair, the shell on the other.
  const dongleDir = path.join(work, "dongle");
  fs.mkdirSync(dongleDir, { recursive: true });
  const port = path.join(dongleDir, "cu.usbmodemTEST");
  const dongleEnd = path.join(dongleDir, "dongle");
  const socat = spawn("socat", [`pty,raw,echo=0,link=${port}`, `pty,raw,echo=0,link=${dongleEnd}`], { stdio: "ignore" });
  peers.push({ stop: async () => socat.exitCode === null && socat.kill("SIGTERM") });
  if (!(await eventually(() => fs.existsSync(port) && fs.existsSync(dongleEnd), 10_000))) throw new Error("socat made no pseudo-terminal pair");
  const dongleLog = path.join(dongleDir, "dongle.jsonl");
  await startPeer("/usr/bin/python3", [path.join(TESTING_DIR, "bridge", "dongle.py"), "--port", dongleEnd, "--log", dongleLog], "dongle");
  const bridgeFrames = () => jsonLines(dongleLog).filter((e) => e.event === "frame").map((e) => e.text);

  velmora = await startVelmora(program, path.join(work, "shell"), {
    env: {
      VELMORA_DDI_BASE: `http://${mirrorAddress}/slow`,
      UART_HID_PORT: port,
      // The receiver's stand-in streams until the session ends.
      VELMORA_UXPLAY_FRAMES: "100000",
    },
  });
  if (!checks.ok("address printed", velmora.url, velmora.stderr())) throw new Error("no console address");
  browser = await startBrowser(path.join(work, "browser"));
  await browser.addInitScript(() => {
    try {
      if (localStorage.getItem("mcp_enabled") === null) localStorage.setItem("mcp_enabled", "false");
    } catch {
      // blank pages have no storage
    }
  });
  await browser.addInitScript(WATCH);
  const pageErrors = [];
  browser.on("weberror", (e) => pageErrors.push(String(e.error())));
  main = await browser.newPage();
  await main.goto(velmora.url);

  // --- 1. through the tunnel, after one image preparation
  step("connecting through the tunnel");
  await connectRow("Tunnel iPhone");
  const pill = await main.waitForSelector("[data-testid=image-pill]", { timeout: 60_000 }).catch(() => null);
  if (checks.ok("the image preparation shows its progress pill", pill, velmora.stderr().slice(-3000))) await shot(main, "iphone-tunnel-image-pill.png");
  checks.ok("mirror shown", await main.waitForSelector("[data-testid=mirror]", { timeout: 90_000 }).catch(() => null), velmora.stderr().slice(-3000));
  const err = velmora.stderr();
  const preparing = err.split("\n").filter((l) => l === `[ddi] ${UDID}: the device is not offering the tunnel's services; preparing the developer image`);
  checks.ok("one image preparation", preparing.length === 1, err.slice(-3000));
  checks.ok("the image came from the mirror", /\[ddi\] \S+: developer image 22A3354 ready \(downloaded=true\)/.test(err) && mirrorRequests().includes("/slow/PersonalizedImages/Xcode_iOS_DDI_Personalized/Image.dmg"), JSON.stringify(mirrorRequests()));
  checks.ok("the tunnel started on the second try", /\[ios-connect\] \[[^\]]*\] tunnel started: .* \(input_mode=tunnel, screen_mode=tunnel\)/.test(err), err.slice(-2000));
  const uploads = iphone.events().filter((e) => e.event === "mounter_upload");
  checks.ok("the image was uploaded and mounted once", uploads.length === 1 && uploads[0].sha384 === imageDigest, JSON.stringify(uploads));
  const stages = (await seen()).pill;
  checks.ok("the pill went through the download", stages.some((t) => /download/i.test(t)), JSON.stringify(stages));

  if (await movingVideo("tunnel")) await shot(main, "iphone-tunnel-screen.png");
  // The tunnel takes input only once its HID services are announced ready, a moment
  // after the video starts; a click before that has no route and is dropped. Nothing
  // on the page tells that moment, so on a loaded machine the click is repeated until
  // the phone has one.
  let tapped;
  for (const end = Date.now() + 20_000; !tapped && Date.now() < end; ) {
    await clickVideo();
    tapped = await eventually(() => {
      const t = touches();
      return t.length >= 2 ? t : undefined;
    }, 2_000);
  }
  if (checks.ok("a click reaches the phone's HID log", tapped, JSON.stringify(jsonLines(deviceLog).slice(-5)) + velmora.stderr().slice(-2000))) {
    checks.ok("the touches are well formed", tapped.every((t) => t.well_formed), JSON.stringify(tapped));
    // The click was in the middle of the picture (coordinates on the HID scale of 0..32767 or the screen's points).
    checks.ok("down, then up", tapped[0].flags !== tapped[tapped.length - 1].flags, JSON.stringify(tapped));
  }
  checks.ok("no bridge was asked while the tunnel carries the input", bridgeFrames().length === 0, JSON.stringify(bridgeFrames()));

  // --- 2. AirPlay screen, input switched live between the tunnel and the bridge
  step("AirPlay screen with tunnel input");
  checks.ok("disconnected", await disconnect());
  await main.evaluate(() => {
    localStorage.setItem("ios_screen_mode", "airplay");
    localStorage.setItem("ios_input_mode", "tunnel");
  });
  await connectRow("Tunnel iPhone");
  checks.ok("mirror shown over AirPlay", await main.waitForSelector("[data-testid=mirror]", { timeout: 60_000 }).catch(() => null), velmora.stderr().slice(-3000));
  checks.ok("tunnel for input only", /tunnel started: .* \(input_mode=tunnel, screen_mode=airplay\)/.test(velmora.stderr()), velmora.stderr().slice(-2000));
  if (await movingVideo("AirPlay")) await shot(main, "iphone-airplay-tunnel-input.png");

  let before = touches().length;
  await clickVideo();
  checks.ok("tunnel input: the click reaches the HID log", await eventually(() => touches().length >= before + 2, 15_000), JSON.stringify(touches().slice(-3)));

  settingsPage = await browser.newPage();
  await settingsPage.goto(velmora.entry("settings"));
  await settingsPage.click("[data-testid=ios-section] .section-trigger");

  step("switching to the bridge");
  await chooseInput("Bluetooth bridge");
  const authed = await eventually(() => bridgeFrames().some((f) => f.startsWith("AUTH")), 20_000);
  checks.ok("the bridge is opened", authed, JSON.stringify(bridgeFrames()) + "\n" + velmora.stderr().slice(-2000));
  await eventually(() => main.evaluate(() => localStorage.getItem("ios_input_mode") === "bridge"), 10_000);
  before = touches().length;
  // The tunnel is stopped on the switch: its HID services take nothing more.
  await new Promise((r) => setTimeout(r, 1000));
  let framesBefore = bridgeFrames().length;
  await clickVideo();
  const viaBridge = await eventually(() => {
    const f = bridgeFrames().slice(framesBefore);
    return f.some((t) => t.startsWith("MDOWN")) && f.some((t) => t.startsWith("MUP")) ? f : undefined;
  }, 15_000);
  checks.ok("bridge input: the click reaches the dongle", viaBridge, JSON.stringify(bridgeFrames().slice(-4)) + "\n" + velmora.stderr().slice(-2000));
  checks.ok("bridge input: nothing through the tunnel", touches().length === before, JSON.stringify(touches().slice(before)));
  await shot(settingsPage, "iphone-settings-input-bridge.png");

  step("switching back to the tunnel");
  await chooseInput("USB tunnel");
  checks.ok(
    "the switch back is confirmed",
    await eventually(async () => (await seen()).toasts.includes("iPhone input now goes through the USB tunnel"), 60_000),
    JSON.stringify((await seen()).toasts),
  );
  // The bridge keeps the input until the new tunnel announces its HID services ready,
  // 300 ms after the reply; ten times that leaves room on a loaded machine.
  await new Promise((r) => setTimeout(r, 3000));
  before = touches().length;
  framesBefore = bridgeFrames().length;
  await clickVideo();
  checks.ok("tunnel input again: the click reaches the HID log", await eventually(() => touches().length >= before + 2, 15_000), JSON.stringify(jsonLines(deviceLog).slice(-4)));
  checks.ok("tunnel input again: the dongle gets no pointer", !bridgeFrames().slice(framesBefore).some((t) => t.startsWith("MDOWN")), JSON.stringify(bridgeFrames().slice(framesBefore)));
  await shot(main, "iphone-airplay-back-to-tunnel.png");
  await settingsPage.close();
  settingsPage = null;
  checks.ok("disconnected again", await disconnect());

  // --- 3. Developer Mode off
  step("a phone with Developer Mode off");
  await main.evaluate(() => {
    localStorage.removeItem("ios_screen_mode");
    localStorage.removeItem("ios_input_mode");
  });
  await iphone.stop();
  const locked = await startIphone("locked", OFF_UDID, { amfi_developer_mode: false });
  await connectRow("Locked iPhone");
  const dialog = await main.waitForSelector("[role=dialog]:has-text('Turn on Developer Mode')", { timeout: 60_000 }).catch(() => null);
  if (checks.ok("Developer Mode off opens the dialog", dialog, JSON.stringify(await seen()) + "\n" + velmora.stderr().slice(-3000))) {
    await shot(main, "iphone-developer-mode-dialog.png");
    checks.ok(
      "the connect's error names Developer Mode",
      await eventually(() => velmora.stderr().includes("developer mode is off on the device"), 10_000),
    );
    await main.click("[role=dialog] button:has-text('Cancel')");
    checks.ok("the dialog closes", await eventually(async () => !(await main.$("[role=dialog]")), 10_000));
  }
  checks.ok("the phone was not asked to turn it on", !locked.events().some((e) => e.event === "amfi_request" && e.request?.action === 1), JSON.stringify(locked.events().filter((e) => e.event === "amfi_request")));
  checks.ok("no image was uploaded", !locked.events().some((e) => e.event === "mounter_upload"));
  checks.ok("back on the list", !!(await main.$("[data-testid=welcome]")));
  checks.ok("no script errors", pageErrors.length === 0, pageErrors.join("\n"));
} catch (e) {
  checks.ok("scenario ran to the end", false, (e?.stack ?? String(e)) + "\n" + (velmora ? velmora.stderr().slice(-3000) : ""));
  if (main) await shot(main, "iphone-tunnel-failure.png");
} finally {
  if (browser) await browser.close().catch(() => {});
  if (velmora) {
    const r = await velmora.stop();
    checks.ok("shell exits cleanly", r.code === 0, JSON.stringify(r) + "\n" + velmora.stderr().slice(-2000));
  }
  for (const p of peers.reverse()) await p.stop().catch(() => {});
}
process.exit(checks.report());
