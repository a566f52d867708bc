// The mirror in headless Chromium against the real shell and the stand-in phone
// (testing/android): the phone is listed, connecting shows decoded video that moves,
// clicks and the wheel reach the stand-in server as control messages, a screenshot
// is saved, a frame request is answered, and disconnecting returns to the list.
// Screenshots of the welcome and mirror screens go to ARTIFACT_DIR.
//
//   node e2e/mirror.e2e.mjs VELMORA_BINARY WORK_DIR ARTIFACT_DIR
import fs from "node:fs";
import path from "node:path";
import { Checks, eventually, standInPhone, startBrowser, startVelmora } from "./harness.mjs";

const [binary, work, artifacts] = process.argv.slice(2).map((p) => path.resolve(p));
const checks = new Checks();
fs.mkdirSync(artifacts, { recursive: true });
fs.rmSync(work, { recursive: true, force: true });

// The stand-in phone's state folder, outside the shell's own work folder.
const state = path.join(work + "-phone");
const phone = standInPhone(binary, state);
const appBinary = phone.program;
const saveDir = path.join(state, "saved");
fs.mkdirSync(saveDir);
const controls = phone.controls;

const velmora = await startVelmora(appBinary, work, { adb: phone.adb, env: phone.env });
let browser;
let main;
try {
  if (!checks.ok("address printed", velmora.url, velmora.stderr())) throw new Error("no console address");
  browser = await startBrowser(work);
  await browser.grantPermissions(["clipboard-read", "clipboard-write"]);
  await browser.addInitScript((dir) => {
    try {
      if (localStorage.getItem("mcp_enabled") === null) localStorage.setItem("mcp_enabled", "false");
      localStorage.setItem("save_path", dir);
    } catch {
      // blank pages have no storage
    }
  }, saveDir);
  const pageErrors = [];
  browser.on("weberror", (e) => pageErrors.push(String(e.error())));

  main = await browser.newPage();
  const sent = [];
  main.on("websocket", (ws) => ws.on("framesent", (f) => typeof f.payload === "string" && sent.push(f.payload)));
  await main.goto(velmora.url);
  const row = await main.waitForSelector("[data-testid=device-row]", { timeout: 20_000 });
  checks.ok("the phone is listed", (await row.textContent()).includes("SM_A525F"));
  checks.ok("one device found", (await main.textContent("[data-testid=device-count]")) === "1 device found");
  await main.screenshot({ path: path.join(artifacts, "mirror-welcome.png") });

  await row.click();
  await main.waitForSelector("[data-testid=mirror]", { timeout: 30_000 });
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
  checks.ok("decoded video on the canvas", first, velmora.stderr().slice(-2000));
  const second = await eventually(async () => {
    const now = await canvasPixels();
    return now && now !== first ? now : undefined;
  }, 10_000);
  checks.ok("the picture changes", second);
  await main.screenshot({ path: path.join(artifacts, "mirror-screen.png") });

  // A click in the middle of the picture and a wheel step down.
  const box = await (await main.$("[data-testid=video]")).boundingBox();
  await main.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await main.mouse.down();
  await main.mouse.up();
  await main.mouse.wheel(0, 120);
  const got = await eventually(() => {
    const c = controls();
    return c.some((m) => m.type === "scroll") && c.filter((m) => m.type === "touch").length >= 2 ? c : undefined;
  }, 10_000);
  checks.ok("touch and scroll reach the phone", got, JSON.stringify(controls()));
  if (got) {
    const touches = got.filter((m) => m.type === "touch");
    const down = touches[0];
    checks.ok("touch down in the middle", down.action === 0 && Math.abs(down.x - down.width / 2) <= 2 && Math.abs(down.y - down.height / 2) <= 2, JSON.stringify(down));
    checks.ok("touch up follows", touches[1].action === 1, JSON.stringify(touches[1]));
    const scroll = got.find((m) => m.type === "scroll");
    checks.ok("wheel down scrolls down", scroll.vscroll_raw < 0, JSON.stringify(scroll));
  }

  // Enter is a key event, pressed and released.
  await main.focus("[data-testid=video-area]");
  await main.keyboard.press("Enter");
  checks.ok(
    "keys reach the phone",
    await eventually(() => {
      const keys = controls().filter((m) => m.type === "key" && m.keycode === 66);
      return keys.length === 2 && keys[0].action === 0 && keys[1].action === 1;
    }, 10_000),
    JSON.stringify(controls().slice(-4)),
  );

  // Screenshot: copied and saved into the save folder.
  await main.click("[data-testid=btn-screenshot]");
  const saved = await eventually(() => fs.readdirSync(saveDir).find((n) => /^screenshot-\d{8}-\d{6}\.png$/.test(n)), 15_000);
  const toastTexts = () => main.$$eval("[data-testid=toast]", (els) => els.map((x) => x.textContent));
  checks.ok("screenshot saved", saved, fs.readdirSync(saveDir).join(",") + " toasts: " + JSON.stringify(await toastTexts()));
  if (saved) {
    const bytes = fs.readFileSync(path.join(saveDir, saved));
    checks.ok("screenshot is a PNG", bytes.subarray(1, 4).toString() === "PNG");
  }

  // A short screen recording, saved as WebM into the save folder.
  await main.click("[data-testid=btn-record]");
  checks.ok("recording pill shown", await eventually(() => main.$("[data-testid=recording-pill]"), 5000));
  await new Promise((r) => setTimeout(r, 1500));
  await main.click("[data-testid=btn-record]");
  const video = await eventually(() => fs.readdirSync(saveDir).find((n) => /^recording-\d{8}-\d{6}\.webm$/.test(n)), 15_000);
  checks.ok("recording saved", video, fs.readdirSync(saveDir).join(",") + " toasts: " + JSON.stringify(await toastTexts()));
  if (video) {
    const bytes = fs.readFileSync(path.join(saveDir, video));
    checks.ok("recording is WebM", bytes.length > 100 && bytes.readUInt32BE(0) === 0x1a45dfa3, String(bytes.length));
  }

  // A frame request during an Android session is answered with no picture.
  const other = await browser.newPage();
  await other.goto(velmora.entry("file-manager"));
  await other.waitForSelector(".file-manager");
  await other.evaluate(() => {
    const ws = new WebSocket(`ws://${location.host}/link?window=file-manager`);
    ws.onopen = () => ws.send(JSON.stringify({ type: "emit", event: "mcp-frame-request", payload: 41 }));
  });
  checks.ok(
    "frame request answered",
    await eventually(() =>
      sent.some((t) => {
        const m = JSON.parse(t);
        return m.type === "invoke" && m.cmd === "mcp_frame_reply" && m.args.id === 41 && m.args.data === null;
      }),
    ),
  );

  await main.click("[data-testid=btn-disconnect]");
  checks.ok("back to the list", await eventually(() => main.$("[data-testid=welcome]"), 10_000));
  checks.ok("no script errors", pageErrors.length === 0, pageErrors.join("\n"));
} catch (e) {
  const toasts = main ? await main.$$eval("[data-testid=toast]", (els) => els.map((x) => x.textContent)).catch(() => []) : [];
  checks.ok("scenario ran to the end", false, (e?.stack ?? String(e)) + "\ntoasts: " + JSON.stringify(toasts));
  if (main) await main.screenshot({ path: path.join(artifacts, "mirror-failure.png") }).catch(() => {});
} finally {
  if (browser) await browser.close().catch(() => {});
  const r = await velmora.stop();
  checks.ok("shell exits cleanly", r.code === 0, JSON.stringify(r) + "\n" + velmora.stderr().slice(-2000));
  if (checks.failed.length === 0) fs.rmSync(state, { recursive: true, force: true });
  else fs.rmSync(appBinary, { force: true });
}
process.exit(checks.report());
