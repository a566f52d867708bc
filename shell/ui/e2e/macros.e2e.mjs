// Macros and the command bar in headless Chromium against the real shell and the
// stand-in phone (testing/android): input recorded into a macro file, replayed with
// its gaps, looped and stopped by the shortcut, renamed, exported, imported and
// deleted; the palette with its filter; pins chosen in the settings window on the
// title bar, gone in a narrow window. Screenshots go to ARTIFACT_DIR.
//
//   node e2e/macros.e2e.mjs VELMORA_BINARY TESTING_DIR WORK_DIR ARTIFACT_DIR
import fs from "node:fs";
import path from "node:path";
import { Checks, eventually, STAND_IN_SERVER_FILE, STAND_IN_SERVER_SHA256, startBrowser, startVelmora } from "./harness.mjs";

const [binary, testing, work, artifacts] = process.argv.slice(2).map((p) => path.resolve(p));
const checks = new Checks();
fs.mkdirSync(artifacts, { recursive: true });
fs.rmSync(work, { recursive: true, force: true });

const state = path.join(work + "-phone");
fs.rmSync(state, { recursive: true, force: true });
fs.mkdirSync(state, { recursive: true });
const SERIAL = "R58M123";
fs.writeFileSync(
  path.join(state, "devices.json"),
  JSON.stringify([{ serial: SERIAL, state: "device", usb: "1-1", product: "a52qnsxx", model: "SM_A525F", device: "a52q", transport_id: 1, display_power: "ON" }]),
);
fs.writeFileSync(path.join(state, "scenario.json"), "{}");
const appDir = path.join(state, "app");
fs.mkdirSync(path.join(appDir, "resources"), { recursive: true });
fs.writeFileSync(path.join(appDir, "resources", "scrcpy-server-v2.7"), STAND_IN_SERVER_FILE);
const appBinary = path.join(appDir, "velmora");
try {
  fs.linkSync(binary, appBinary);
} catch {
  fs.copyFileSync(binary, appBinary);
  fs.chmodSync(appBinary, 0o755);
}
const macrosDir = path.join(state, "macros");

const controls = () => {
  try {
    return fs
      .readFileSync(path.join(state, "scrcpy", `control-${SERIAL}.jsonl`), "utf8")
      .split("\n")
      .filter((l) => l.trim() !== "")
      .map((l) => JSON.parse(l));
  } catch {
    return [];
  }
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// What identifies a message, without its arrival time.
const shape = (m) => JSON.stringify({ ...m, mono_ms: undefined });

const velmora = await startVelmora(appBinary, work, {
  adb: path.join(testing, "android", "adb"),
  env: { VELMORA_FAKE_ADB_DIR: state, VELMORA_SCRCPY_SERVER_SHA256: STAND_IN_SERVER_SHA256 },
});
let browser;
let main;
try {
  if (!checks.ok("address printed", velmora.url, velmora.stderr())) throw new Error("no console address");
  browser = await startBrowser(work, { acceptDownloads: true });
  await browser.addInitScript((dir) => {
    try {
      if (localStorage.getItem("mcp_enabled") === null) localStorage.setItem("mcp_enabled", "false");
      if (localStorage.getItem("macros_dir") === null) localStorage.setItem("macros_dir", dir);
    } catch {
      // blank pages have no storage
    }
  }, macrosDir);
  const pageErrors = [];
  browser.on("weberror", (e) => pageErrors.push(String(e.error())));

  main = await browser.newPage();
  const toastTexts = () => main.$$eval("[data-testid=toast]", (els) => els.map((x) => x.textContent));
  const toastShown = (text, ms = 10_000) => eventually(async () => (await toastTexts()).some((t) => t.includes(text)), ms);
  await main.goto(velmora.url);
  await main.waitForSelector("[data-testid=device-row]", { timeout: 20_000 });

  // Pins chosen in the settings window, before the mirror opens.
  const settings = await browser.newPage();
  await settings.goto(velmora.entry("settings"));
  await settings.waitForSelector("[data-testid=pin-volume_up]", { timeout: 20_000 });
  await settings.click("[data-testid=pin-volume_up]");
  await settings.click("[data-testid=pin-macro-toggle]");
  await eventually(() => main.evaluate(() => localStorage.getItem("pinned_actions") === '["volume_up","macro-toggle"]'));
  await settings.close();

  // Looked up at the click, not through a handle taken before the settings page
  // opened: a list drawn again meanwhile leaves such a handle on a row that is gone.
  await main.click("[data-testid=device-row]");
  await main.waitForSelector("[data-testid=mirror]", { timeout: 30_000 });
  await eventually(async () => (await main.$eval("[data-testid=video]", (c) => c.width)) > 300, 30_000);
  checks.ok("pins on the title bar", await eventually(() => main.$("[data-testid=pin-volume_up]")), "no pin");
  checks.ok("pins in pin order", await main.$$eval("[data-testid^=pin-]", (els) => els.map((e) => e.dataset.testid).join(",")) === "pin-volume_up,pin-macro-toggle");

  // Record: a click, a wheel step, Enter and a text, with pauses between them.
  const mark0 = controls().length;
  await main.keyboard.press("Control+Shift+M");
  checks.ok("recording pill", await eventually(() => main.$("[data-testid=macro-recording-pill]"), 5000));
  const box = await (await main.$("[data-testid=video]")).boundingBox();
  await main.mouse.move(box.x + box.width * 0.3, box.y + box.height * 0.4);
  await main.mouse.down();
  await sleep(150);
  await main.mouse.up();
  await sleep(400);
  await main.mouse.wheel(0, 120);
  await sleep(300);
  await main.focus("[data-testid=video-area]");
  await main.keyboard.press("Enter");
  await sleep(300);
  await main.click("[data-testid=enter-toggle]"); // the text alone, as a replay sends it
  await main.fill("[data-testid=text-field]", "hi");
  await main.click("[data-testid=send]");
  await sleep(200);
  await main.click("[data-testid=macro-recording-stop]");
  checks.ok("saved toast", await toastShown("Macro 'Macro 1' saved ("), JSON.stringify(await toastTexts()));
  checks.ok("macros screen opens", await eventually(() => main.$("[data-testid=macros-screen]"), 5000));
  const file = path.join(macrosDir, "Macro 1.json");
  checks.ok("the file on disk", await eventually(() => fs.existsSync(file), 5000), fs.existsSync(macrosDir) ? fs.readdirSync(macrosDir).join(",") : "no folder");
  const recorded = JSON.parse(fs.readFileSync(file, "utf8"));
  const kinds = recorded.events.map((e) => e.event.type + (e.event.action ? ":" + e.event.action : ""));
  checks.ok("recorded events", JSON.stringify(kinds) === JSON.stringify(["touch:down", "touch:up", "scroll", "key:down", "text"]), JSON.stringify(kinds));
  const live = controls().slice(mark0);
  await main.screenshot({ path: path.join(artifacts, "macros-screen.png") });

  // Replay: the same messages in order, the recorded gaps as lower bounds.
  const mark1 = controls().length;
  await main.click("[data-testid=macro-play]");
  await main.waitForSelector("[data-testid=confirm-text]");
  checks.ok("play confirmation names the macro", (await main.textContent("[data-testid=confirm-text]")).includes("Ready to play Macro 1?"));
  await main.screenshot({ path: path.join(artifacts, "macros-confirm.png") });
  await main.click("[data-testid=confirm-start]");
  checks.ok("played toast", await toastShown("Played macro 'Macro 1'", 15_000), JSON.stringify(await toastTexts()));
  const expectedCount = 6; // touch, touch, scroll, key down and its release, text
  // The toast follows the last write to the control socket; the stand-in phone logs
  // what it reads a moment later, which on a loaded machine can be after the toast.
  await eventually(() => controls().length - mark1 >= expectedCount, 10_000);
  await sleep(300); // a message too many would arrive by now
  const replay = controls().slice(mark1);
  checks.ok("replayed message count", replay.length === expectedCount, JSON.stringify(replay));
  checks.ok(
    "replay matches the live input",
    live.slice(0, 5).every((m, i) => replay[i] && shape(m) === shape(replay[i])),
    JSON.stringify({ live: live.slice(0, 5), replay: replay.slice(0, 5) }),
  );
  checks.ok("the text is replayed", replay[5]?.type === "text" && replay[5]?.text === "hi", JSON.stringify(replay[5]));
  // Message i+1 (key down and up share a stamp) follows its predecessor by at least
  // the recorded gap; the stand-in stamps arrivals, so allow its own jitter.
  const stamps = [0, 1, 2, 3, 3, 4].map((i) => recorded.events[i].timestamp_ms);
  for (let i = 1; i < Math.min(replay.length, stamps.length); i++) {
    const gap = replay[i].mono_ms - replay[i - 1].mono_ms;
    checks.ok(`gap ${i}`, gap >= stamps[i] - stamps[i - 1] - 25, `${gap} < ${stamps[i] - stamps[i - 1]}`);
  }

  // Loop: at least two passes, then Ctrl+E stops it.
  await main.keyboard.press("Control+Shift+L");
  await main.waitForSelector("[data-testid=macro-loop]");
  const mark2 = controls().length;
  await main.click("[data-testid=macro-loop]");
  await main.waitForSelector("[data-testid=confirm-text]");
  checks.ok("loop confirmation", (await main.textContent("[data-testid=confirm-text]")).includes("press Ctrl+E to stop"));
  await main.click("[data-testid=confirm-start]");
  checks.ok("loop pill", await eventually(() => main.$("[data-testid=loop-pill]"), 5000));
  checks.ok("two passes", await eventually(() => controls().length - mark2 >= 2 * expectedCount, 20_000), String(controls().length - mark2));
  await main.keyboard.press("Control+E");
  checks.ok("loop pill gone", await eventually(async () => (await main.$("[data-testid=loop-pill]")) === null, 5000));
  checks.ok("loop stopped toast", await toastShown("Macro loop stopped"));
  // The pass that runs when the stop comes may end first; then nothing more comes.
  let quiet = controls().length;
  for (let i = 0; i < 20; i++) {
    await sleep(500);
    const n = controls().length;
    if (n === quiet) break;
    quiet = n;
  }
  await sleep(1500);
  checks.ok("no pass after the stop", controls().length === quiet, `${quiet} -> ${controls().length}`);
  checks.ok("whole passes only", (controls().length - mark2) % expectedCount === 0, String(controls().length - mark2));

  // Rename, export, import under a listed name, delete with two presses.
  await main.keyboard.press("Control+Shift+L");
  await main.waitForSelector("[data-testid=macro-rename]");
  await main.click("[data-testid=macro-rename]");
  await main.fill("[data-testid=macro-rename-field]", "  Renamed  one ");
  await main.keyboard.press("Enter");
  checks.ok("renamed on disk", await eventually(() => fs.existsSync(path.join(macrosDir, "Renamed  one.json")) && !fs.existsSync(file), 5000), fs.readdirSync(macrosDir).join(","));
  checks.ok("renamed in the list", await eventually(async () => (await main.textContent("[data-testid=macro-name]")) === "Renamed  one", 5000));
  const [download] = await Promise.all([main.waitForEvent("download", { timeout: 10_000 }), main.click("[data-testid=macro-export]")]);
  checks.ok("export name", download.suggestedFilename() === "Renamed_one.macro.json", download.suggestedFilename());
  const exported = path.join(work, "exported.json");
  await download.saveAs(exported);
  const exportedMacro = JSON.parse(fs.readFileSync(exported, "utf8"));
  checks.ok("export holds the macro", exportedMacro.name === "Renamed  one" && exportedMacro.events.length === 5);
  await main.setInputFiles("[data-testid=macros-import-file]", exported);
  checks.ok("imported toast", await toastShown("Imported 1 macro(s)"));
  checks.ok("imported under a marked name", await eventually(() => fs.existsSync(path.join(macrosDir, "Renamed  one _imported_.json")), 5000), fs.readdirSync(macrosDir).join(","));
  checks.ok("two rows", await eventually(async () => (await main.$$("[data-testid=macro-row]")).length === 2, 5000));
  const rows = await main.$$("[data-testid=macro-row]");
  const del = await rows[1].$("[data-testid=macro-delete]");
  await del.click();
  checks.ok("delete asks first", (await del.textContent()) === "Delete?" && (await main.$$("[data-testid=macro-row]")).length === 2);
  await del.click();
  checks.ok("deleted", await eventually(async () => (await main.$$("[data-testid=macro-row]")).length === 1, 5000));
  checks.ok("one file left", fs.readdirSync(macrosDir).filter((n) => n.endsWith(".json")).length === 1, fs.readdirSync(macrosDir).join(","));
  await main.click("[data-testid=macros-back]");

  // The palette: Ctrl+K, filtering, and only Ctrl+K while it is open.
  await main.keyboard.press("Control+K");
  await main.waitForSelector("[data-testid=palette]");
  await main.screenshot({ path: path.join(artifacts, "macros-palette.png") });
  await main.keyboard.type("rotat");
  const items = await eventually(async () => {
    const labels = await main.$$eval("[data-testid=palette] [cmdk-item]", (els) => els.map((e) => e.textContent));
    return labels.length > 0 && labels.length < 5 ? labels : undefined;
  }, 5000);
  checks.ok("the palette filters", items && items[0].startsWith("Rotate Device"), JSON.stringify(items));
  await main.keyboard.press("Control+Shift+L"); // ignored while the palette is open
  checks.ok("other shortcuts wait", (await main.$("[data-testid=macros-screen]")) === null);
  await main.keyboard.press("Control+K");
  checks.ok("Ctrl+K closes it", await eventually(async () => (await main.$("[data-testid=palette]")) === null, 5000));

  // Always on top needs a display; without one the toggle says so.
  await main.click("[data-testid=btn-on-top]");
  checks.ok("always on top without a display", await toastShown("on top without a display"), JSON.stringify(await toastTexts()));

  // Under 341 px the pins and the toggle give way.
  await main.setViewportSize({ width: 340, height: 750 });
  checks.ok("pins hidden when narrow", await eventually(async () => (await main.$("[data-testid=pin-volume_up]")) === null && (await main.$("[data-testid=btn-on-top]")) === null, 5000));
  await main.setViewportSize({ width: 380, height: 750 });
  checks.ok("pins back", await eventually(() => main.$("[data-testid=pin-volume_up]"), 5000));

  await main.click("[data-testid=btn-disconnect]");
  checks.ok("back to the list", await eventually(() => main.$("[data-testid=welcome]"), 10_000));
  checks.ok("no script errors", pageErrors.length === 0, pageErrors.join("\n"));
} catch (e) {
  const toasts = main ? await main.$$eval("[data-testid=toast]", (els) => els.map((x) => x.textContent)).catch(() => []) : [];
  checks.ok("scenario ran to the end", false, (e?.stack ?? String(e)) + "\ntoasts: " + JSON.stringify(toasts));
  if (main) await main.screenshot({ path: path.join(artifacts, "macros-failure.png") }).catch(() => {});
} finally {
  if (browser) await browser.close().catch(() => {});
  const r = await velmora.stop();
  checks.ok("shell exits cleanly", r.code === 0, JSON.stringify(r) + "\n" + velmora.stderr().slice(-2000));
  if (checks.failed.length === 0) fs.rmSync(state, { recursive: true, force: true });
  else fs.rmSync(appBinary, { force: true });
}
process.exit(checks.report());
