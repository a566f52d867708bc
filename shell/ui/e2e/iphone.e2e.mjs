// iPhones in headless Chromium against the real shell, in a private mount namespace
// where usbmuxd's default address is the stand-in iPhone (testing/iphone):
//  - an iOS 18 phone over the receiver executable and the bridge dongle: the canvas
//    shows the receiver's RTP H.264 and changes, a click reaches the dongle as
//    MDOWN/MUP, the text bar as TEXT and K ENTER;
//  - the keyboard app over USB (device port 8787 relayed to testing/lectrix):
//    non-ASCII text from the text bar arrives after a hello with an empty PIN;
//  - the receiver library in the process: a mirroring client at another address
//    sets nothing up, one at the listed phone's address announces the keyboard link;
//  - a stream left pending by an abrupt disconnect: the stand-in display service
//    logs the stop and the pending file goes.
// Screenshots of each mode go to ARTIFACT_DIR.
//
//   node e2e/iphone.e2e.mjs VELMORA_BINARY UXPLAY_LIBRARY COREDEVICE_STAND_IN WORK_DIR ARTIFACT_DIR
import fs from "node:fs";
import path from "node:path";
import { Checks, eventually, startBrowser, startVelmora, TESTING_DIR } from "./harness.mjs";
import {
  enterPrivateRun,
  invokeFrom,
  jsonLines,
  programWithResources,
  startDongle,
  startKeyboardApp,
  startStandInIphone,
} from "./iphone_ns.mjs";

const [binary, uxplayLibrary, coredeviceStandIn, work, artifacts] = process.argv.slice(2).map((p) => path.resolve(p));
enterPrivateRun(work + "-run");

const checks = new Checks();
fs.mkdirSync(artifacts, { recursive: true });
fs.rmSync(work, { recursive: true, force: true });
const peers = work + "-peers";
fs.rmSync(peers, { recursive: true, force: true });
fs.mkdirSync(peers, { recursive: true });

const BRIDGE_PHONE = { udid: "00008110-0001A2B3C4D5E018", name: "Bridge iPhone" };
const WIFI_PHONE = { udid: "00008110-0001A2B3C4D5E019", name: "WiFi iPhone", ip: "192.168.7.20" };
const PENDING_PHONE = { udid: "00008150-0001A2B3C4D5E027", name: "Pending iPhone" };
const ASCII_WARNING = "Bridge keyboard types ASCII only";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const started = [];
let velmora;
let browser;
let main;
try {
  // The peers: the keyboard app, the dongle, and the phones with the CoreDevice
  // stand-in behind their tunnel service.
  const keyboard = await startKeyboardApp(path.join(peers, "lectrix"), { on_hello: "context", on_input: "context" });
  started.push(keyboard);
  const dongle = await startDongle(path.join(peers, "bridge"));
  started.push(dongle);
  const table = {
    rsd_port: 58783,
    services: { "com.apple.coredevice.displayservice": { port: 50555, handler: "display" } },
  };
  fs.writeFileSync(path.join(peers, "table.json"), JSON.stringify(table));
  const deviceLog = path.join(peers, "device.jsonl");
  const phone = await startStandInIphone(path.join(peers, "iphone"), {
    devices: [
      {
        udid: BRIDGE_PHONE.udid,
        device_id: 1,
        values: { ProductVersion: "18.2", DeviceName: BRIDGE_PHONE.name },
        ports: { 8787: "relay" },
        relays: { 8787: keyboard.address },
      },
      {
        udid: WIFI_PHONE.udid,
        device_id: 2,
        connection_type: "Network",
        network_address: WIFI_PHONE.ip,
        values: { ProductVersion: "18.2", DeviceName: WIFI_PHONE.name },
      },
      { udid: PENDING_PHONE.udid, device_id: 3, values: { ProductVersion: "27.0", DeviceName: PENDING_PHONE.name } },
    ],
    faults: {
      cdtunnel_peer_config: {
        servers: [
          {
            argv: [coredeviceStandIn, "--config", path.join(peers, "table.json"), "--address", "{device}", "--log", deviceLog],
            ready: "READY",
          },
        ],
      },
    },
  });
  started.push(phone);

  // The shell: the receiver executable among its resources (the library comes
  // later), the dongle's port, and a media stream left pending for the third phone.
  const dataHome = work + "-data";
  fs.rmSync(dataHome, { recursive: true, force: true });
  const pendingFile = path.join(dataHome, "com.draveno.velmora", "pending-media-cleanup");
  fs.mkdirSync(path.dirname(pendingFile), { recursive: true });
  fs.writeFileSync(pendingFile, PENDING_PHONE.udid + "\n");
  const appDir = work + "-app";
  const program = programWithResources(binary, appDir, { uxplay: path.join(TESTING_DIR, "airplay", "uxplay") });
  const uxplayArgs = path.join(peers, "uxplay-args.txt");
  const libraryScript = path.join(peers, "uxplay-script.txt");
  const libraryLog = path.join(peers, "uxplay-library.log");
  const go = (n) => path.join(peers, `go-${n}`);
  fs.writeFileSync(
    libraryScript,
    [
      `wait_file ${go(1)}`,
      "connected Mac 10.9.8.7 -",
      `wait_file ${go(2)}`,
      "disconnected",
      `connected Mac ::ffff:${WIFI_PHONE.ip} -`,
      "wait_stop",
      "",
    ].join("\n"),
  );
  velmora = await startVelmora(program, work, {
    env: {
      UART_HID_PORT: dongle.port,
      XDG_DATA_HOME: dataHome,
      VELMORA_UXPLAY_ARGS: uxplayArgs,
      VELMORA_UXPLAY_FRAMES: "100000",
      VELMORA_UXPLAY_PATTERN: "ball",
      VELMORA_UXPLAY_SCRIPT: libraryScript,
      VELMORA_UXPLAY_LOG: libraryLog,
    },
  });
  const stdout = () => fs.readFileSync(path.join(work, "velmora.out"), "utf8");
  if (!checks.ok("address printed", velmora.url, velmora.stderr())) throw new Error("no console address");

  browser = await startBrowser(work);
  await browser.addInitScript(() => {
    try {
      if (localStorage.getItem("mcp_enabled") === null) localStorage.setItem("mcp_enabled", "false");
    } catch {
      // blank pages have no storage
    }
  });
  const pageErrors = [];
  browser.on("weberror", (e) => pageErrors.push(String(e.error())));
  main = await browser.newPage();
  // What the shell sends on the connects' frame channels.
  const channelMessages = [];
  main.on("websocket", (ws) =>
    ws.on("framereceived", (f) => {
      if (typeof f.payload !== "string") return;
      try {
        const m = JSON.parse(f.payload);
        if (m.type !== "channel") return;
        channelMessages.push(typeof m.message === "string" ? JSON.parse(m.message) : m.message);
      } catch {
        // not ours
      }
    }),
  );
  const toastTexts = () => main.$$eval("[data-testid=toast]", (els) => els.map((x) => x.textContent));
  const lectrixEvents = () => channelMessages.filter((m) => m && m.event === "lectrix");
  const configured = async () => (await invokeFrom(main, "get_lectrix_configured")).value;

  await main.goto(velmora.url);
  const rowOf = async (name) => {
    const rows = await main.$$("[data-testid=device-row]");
    for (const r of rows) if ((await r.textContent()).includes(name)) return r;
    return undefined;
  };
  checks.ok("the three iPhones are listed", await eventually(async () => (await main.$$("[data-testid=device-row]")).length === 3, 30_000));
  await main.screenshot({ path: path.join(artifacts, "iphone-list.png") });

  // --- A stream left pending: the list's poll clears it through the display service.
  checks.ok(
    "the display service is told to stop the stream",
    await eventually(() => jsonLines(deviceLog).some((e) => e.event === "media_stop"), 60_000),
    velmora.stderr().slice(-3000),
  );
  checks.ok("the pending file goes", await eventually(() => !fs.existsSync(pendingFile), 10_000));
  // The file goes before the command logs its success, and stderr arrives through a
  // pipe: wait for the line rather than read it once.
  checks.ok(
    "the clean-up is logged",
    await eventually(
      () => velmora.stderr().includes(`[tunnel] ${PENDING_PHONE.udid}: cleared a media session left by an abrupt disconnect`),
      10_000,
    ),
    velmora.stderr().slice(-2000),
  );

  // --- AirPlay receiver executable and the bridge.
  await (await rowOf(BRIDGE_PHONE.name)).click();
  await main.waitForSelector("[data-testid=mirror]", { timeout: 60_000 });
  const canvasPixels = () =>
    main.evaluate(() => {
      const c = document.querySelector("[data-testid=video]");
      if (!c || c.width === 0) return null;
      return c.toDataURL("image/png");
    });
  const first = await eventually(async () => {
    const c = await main.$eval("[data-testid=video]", (c) => [c.width, c.height]);
    return c[0] > 0 && c[0] !== 300 ? await canvasPixels() : undefined;
  }, 30_000);
  checks.ok("the receiver's video is on the canvas", first, velmora.stderr().slice(-3000));
  const second = await eventually(async () => {
    const now = await canvasPixels();
    return now && now !== first ? now : undefined;
  }, 15_000);
  checks.ok("the picture changes", second);
  const args = fs.existsSync(uxplayArgs) ? fs.readFileSync(uxplayArgs, "utf8").split("\n") : [];
  checks.ok("the receiver is named Velmora at 60 fps", args.includes("Velmora") && args[args.indexOf("-fps") + 1] === "60", args.join(" "));
  checks.ok("the keyboard link is announced over USB", await eventually(() => lectrixEvents().some((m) => m.data?.host === "USB")), JSON.stringify(channelMessages.slice(0, 3)));
  await main.screenshot({ path: path.join(artifacts, "iphone-airplay-bridge.png") });

  const box = await (await main.$("[data-testid=video]")).boundingBox();
  await main.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await main.mouse.down();
  await main.mouse.up();
  const touches = await eventually(() => {
    const f = dongle.frames();
    const down = f.find((t) => t.startsWith("MDOWN "));
    const up = f.find((t) => t.startsWith("MUP "));
    return down && up ? [down, up] : undefined;
  });
  checks.ok("a click reaches the dongle as MDOWN and MUP", touches, JSON.stringify(dongle.frames()));
  if (touches) {
    const [x, y] = touches[0].slice("MDOWN ".length).split(",").map(Number);
    checks.ok("in the middle of the bridge's 0..1920 square", Math.abs(x - 960) <= 20 && Math.abs(y - 960) <= 20, touches[0]);
  }

  // The text bar sends its text and Enter after it (its default).
  await main.fill("[data-testid=text-field]", "hello bridge");
  await main.click("[data-testid=send]");
  checks.ok(
    "the text bar reaches the dongle as TEXT, then K ENTER",
    await eventually(() => {
      const f = dongle.frames();
      const at = f.indexOf("TEXT hello bridge");
      return at >= 0 && f[at + 1] === "K ENTER";
    }),
    JSON.stringify(dongle.frames()),
  );

  // --- The keyboard app over USB: non-ASCII text goes through it, after a hello
  // with an empty PIN; Enter follows as its own input.
  await main.fill("[data-testid=text-field]", "é");
  await main.click("[data-testid=send]");
  const inputs = () =>
    keyboard
      .events()
      .filter((e) => e.event === "message")
      .map((e) => JSON.parse(e.raw));
  const arrived = await eventually(() => {
    const m = inputs();
    return m.some((x) => x.t === "input" && x.text === "\n") ? m : undefined;
  }, 15_000);
  checks.ok("the keyboard app gets the text and Enter", arrived, JSON.stringify(keyboard.events()) + "\n" + velmora.stderr().slice(-2000));
  if (arrived) {
    checks.ok("a hello with an empty PIN first", arrived[0].t === "hello" && arrived[0].pin === "" && arrived[0].v === 1, JSON.stringify(arrived[0]));
    const texts = arrived.filter((x) => x.t === "input").map((x) => x.text);
    checks.ok("é arrives whole, then Enter", JSON.stringify(texts) === JSON.stringify(["é", "\n"]), JSON.stringify(texts));
  }
  checks.ok("the bridge gets none of it", !dongle.frames().some((t) => t.startsWith("TEXT") && !t.includes("hello bridge")), JSON.stringify(dongle.frames()));
  checks.ok("the USB link was set up", /\[ios-connect\] lectrix auto-configured via USB \(local port \d+\)/.test(stdout()), stdout());
  // With the keyboard link announced the console has no ASCII-only warning to give.
  checks.ok("no ASCII-only warning while the keyboard link is set up", !(await toastTexts()).some((t) => t.includes(ASCII_WARNING)), JSON.stringify(await toastTexts()));
  await main.screenshot({ path: path.join(artifacts, "iphone-keyboard-link.png") });

  await main.click("[data-testid=btn-disconnect]");
  checks.ok("back to the list", await eventually(() => main.$("[data-testid=welcome]"), 15_000));

  // --- The receiver library in the process: only the listed phone's address sets
  // up the keyboard link.
  fs.symlinkSync(uxplayLibrary, path.join(appDir, "resources", "uxplay.dylib"));
  await (await rowOf(WIFI_PHONE.name)).click();
  await main.waitForSelector("[data-testid=mirror]", { timeout: 60_000 });
  checks.ok("the library receiver started as Velmora at 60 fps", await eventually(() => fs.existsSync(libraryLog) && /start name=Velmora fps=60/.test(fs.readFileSync(libraryLog, "utf8"))));
  const cleared = await invokeFrom(main, "clear_lectrix");
  checks.ok("the link is cleared", cleared.ok && (await configured()) === false, JSON.stringify(cleared));
  const before = lectrixEvents().length;
  fs.writeFileSync(go(1), "");
  checks.ok(
    "another client's address is skipped",
    await eventually(() => stdout().includes("[ios] lectrix auto-detect: 10.9.8.7 is not the connected iPhone's address, skipping"), 15_000),
    stdout().slice(-1500),
  );
  checks.ok("and configures nothing", (await configured()) === false && lectrixEvents().length === before);
  fs.writeFileSync(go(2), "");
  checks.ok(
    "the listed phone's address announces the link",
    await eventually(() => lectrixEvents().slice(before).some((m) => m.data?.host === WIFI_PHONE.ip), 15_000),
    JSON.stringify(lectrixEvents()) + "\n" + stdout().slice(-1500),
  );
  checks.ok("and configures it", (await configured()) === true && stdout().includes(`[ios] lectrix auto-configured for ${WIFI_PHONE.ip}:8787`));
  await main.screenshot({ path: path.join(artifacts, "iphone-airplay-library.png") });
  await main.click("[data-testid=btn-disconnect]");
  checks.ok("back to the list again", await eventually(() => main.$("[data-testid=welcome]"), 15_000));
  checks.ok("the library receiver is stopped", await eventually(() => /^stopped$/m.test(fs.readFileSync(libraryLog, "utf8")), 15_000));
  checks.ok("no script errors", pageErrors.length === 0, pageErrors.join("\n"));
} catch (e) {
  const toasts = main ? await main.$$eval("[data-testid=toast]", (els) => els.map((x) => x.textContent)).catch(() => []) : [];
  checks.ok("scenario ran to the end", false, (e?.stack ?? String(e)) + "\ntoasts: " + JSON.stringify(toasts) + "\n" + (velmora ? velmora.stderr().slice(-3000) : ""));
  if (main) await main.screenshot({ path: path.join(artifacts, "iphone-failure.png") }).catch(() => {});
} finally {
  if (browser) await browser.close().catch(() => {});
  if (velmora) {
    const r = await velmora.stop();
    checks.ok("shell exits cleanly", r.code === 0, JSON.stringify(r) + "\n" + velmora.stderr().slice(-2000));
  }
  for (const p of started.reverse()) await p.stop().catch(() => {});
  await sleep(0);
}
process.exit(checks.report());
