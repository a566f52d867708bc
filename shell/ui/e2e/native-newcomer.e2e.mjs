// The newcomer's screens in the product's own GTK/WebKitGTK window, under the virtual
// display CTest starts, against the stand-in phone (testing/android): the device
// list's ended search before a phone is plugged in, the macros folder shown whole
// with its middle giving way, and in the file-manager window a folder error in the
// phone's words and a finished download naming its file and folder with a way to
// it. Screenshots of the screen go to ARTIFACT_DIR.
//
// The pages are read through the web view's remote inspector (on loopback, for this
// run only); the window's buttons are pressed with real pointer clicks.
//
//   node --experimental-websocket e2e/native-newcomer.e2e.mjs VELMORA_BINARY WORK_DIR ARTIFACT_DIR
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { Checks, eventually, standInPhone, startVelmora } from "./harness.mjs";
import { freePort, InspectedPage, inspectorEnv, parkPointer, screenshot, XWindow } from "./native.mjs";

const [binary, work, artifacts] = process.argv.slice(2).map((p) => path.resolve(p));
const checks = new Checks();
const began = Date.now();
const step = (what) => console.log(`[native-newcomer] ${((Date.now() - began) / 1000).toFixed(1)} s: ${what}`);
fs.mkdirSync(artifacts, { recursive: true });
fs.rmSync(work, { recursive: true, force: true });

// The stand-in phone with its shell rooted in the phone's folder; not plugged in yet.
const state = path.join(work + "-phone");
const phone = standInPhone(binary, state);
const devicesFile = path.join(state, "devices.json");
const plugged = fs.readFileSync(devicesFile, "utf8");
fs.writeFileSync(devicesFile, "[]");
fs.writeFileSync(path.join(state, "scenario.json"), JSON.stringify({ phone_root: true, scrcpy: {} }));
const sdcard = path.join(state, "phones", phone.serial, "sdcard");
fs.mkdirSync(path.join(sdcard, "DCIM"), { recursive: true });
fs.writeFileSync(path.join(sdcard, "DCIM", "photo.jpg"), crypto.randomBytes(50_000));

const port = await freePort();
const velmora = await startVelmora(phone.program, work, {
  window: true,
  adb: phone.adb,
  env: { ...phone.env, ...inspectorEnv(port) },
});
const documents = path.join(velmora.home, "Documents");
let page;
let fm;

const text = (p, selector) => p.eval(`document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);
const exists = (p, selector) => p.eval(`!!document.querySelector(${JSON.stringify(selector)})`);
// A click from inside the page, for the side window (the real pointer stays on the
// main window, whose place on the screen the scenario knows).
const press = (p, selector) =>
  p.eval(`(() => { const e = document.querySelector(${JSON.stringify(selector)}); if (!e) return false; e.click(); return true; })()`);

try {
  if (!checks.ok("address printed", velmora.url, velmora.stderr())) throw new Error("no console address");

  step("inspecting the main page");
  page = await InspectedPage.connect(port, "window=main");
  const win = new XWindow(page);

  step("the search without a phone");
  // "Searching..." only until the search answers; then what to check.
  const header = await eventually(async () => {
    const t = await text(page, "[data-testid=device-count]");
    return t && t !== "Searching..." ? t : undefined;
  }, 30_000);
  checks.ok("the search ends", header === "No devices found", String(header));
  const checklist = await page.eval(`[...document.querySelectorAll("[data-testid=device-checklist] li")].map((e) => e.textContent)`);
  checks.ok(
    "the empty list says what to check",
    checklist.length === 4 && checklist.some((l) => l.includes("adb devices")) && checklist.some((l) => l.includes("usbmuxd")),
    JSON.stringify(checklist),
  );
  checks.ok("no searching line under it", !(await page.eval(`document.body.textContent.includes("Searching...")`)));
  await parkPointer();
  screenshot(path.join(artifacts, "native-newcomer-no-devices.png"));

  step("plugging the phone in and connecting");
  fs.writeFileSync(devicesFile, plugged);
  checks.ok("the phone is listed", await eventually(() => exists(page, "[data-testid=device-row]"), 30_000));
  const connected = await win.clickUntil("[data-testid=device-row]", () => exists(page, "[data-testid=mirror]"), 30_000);
  if (!checks.ok("mirror shown", connected, velmora.stderr().slice(-2000))) throw new Error("no mirror");

  step("the macros folder");
  // The default folder lies deep in the test's home: too long for the narrow window,
  // so its middle gives way, and the whole path is there on hover.
  await page.eval(`(() => {
    document.body.focus();
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "L", ctrlKey: true, shiftKey: true, bubbles: true }));
    return true;
  })()`);
  checks.ok("the macros screen opens", await eventually(() => exists(page, "[data-testid=macros-path]"), 15_000));
  const folder = await page.eval(`(() => {
    const b = document.querySelector("[data-testid=macros-path]");
    const copy = document.querySelector("[data-testid=macros-path-copy]");
    const r = b.getBoundingClientRect();
    const c = copy.getBoundingClientRect();
    // Each piece between the path's break points stays on one line.
    const split = [...b.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => {
      const range = document.createRange();
      range.selectNodeContents(n);
      const lines = new Set([...range.getClientRects()].map((q) => Math.round(q.top)));
      return lines.size > 1 ? n.textContent : null;
    }).filter((t) => t !== null);
    return { title: b.title, label: b.textContent, fits: b.scrollWidth <= b.clientWidth + 1, right: Math.max(r.right, c.right), width: innerWidth, split };
  })()`);
  const last = path.basename(String(folder.title));
  checks.ok("the whole path on hover", String(folder.title).startsWith(velmora.home) && last.length > 0, JSON.stringify(folder));
  checks.ok("the middle gives way", folder.label.includes("…") && folder.label.endsWith(last) && folder.label.startsWith("/"), JSON.stringify(folder));
  checks.ok("the path and its copy button fit the window", folder.fits && folder.right <= folder.width, JSON.stringify(folder));
  checks.ok("the path breaks only after a separator", folder.split.length === 0, JSON.stringify(folder));
  await parkPointer();
  screenshot(path.join(artifacts, "native-newcomer-macros-folder.png"));
  await press(page, "[data-testid=macros-back]");
  checks.ok("the macros screen closes", await eventually(async () => !(await exists(page, "[data-testid=macros-path]")), 10_000));

  step("opening the file manager");
  const opened = await win.clickUntil("[data-testid=btn-files]", async () => {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/`);
      return (await r.text()).includes("window=file-manager");
    } catch {
      return false;
    }
  });
  if (!checks.ok("the file-manager window opens", opened, velmora.stderr().slice(-2000))) throw new Error("no file manager");
  fm = await InspectedPage.connect(port, "window=file-manager");
  checks.ok("its listing", await eventually(() => exists(fm, "[data-testid=fm-entries]"), 30_000));
  const names = () => fm.eval(`[...document.querySelectorAll("[data-testid=fm-entry]")].map((e) => e.dataset.name)`);

  step("a folder that went away");
  await press(fm, `[data-testid=fm-entry][data-name="DCIM"] button`);
  checks.ok("into DCIM", await eventually(async () => (await names()).includes("photo.jpg"), 15_000));
  const kept = path.join(work + "-DCIM");
  fs.rmSync(kept, { recursive: true, force: true });
  fs.renameSync(path.join(sdcard, "DCIM"), kept);
  await press(fm, "[data-testid=fm-refresh]");
  const gone = await eventually(() => text(fm, "[data-testid=fm-error] p"), 15_000);
  checks.ok("a missing folder in the phone's words", gone === "/sdcard/DCIM: no such folder on the phone", String(gone));
  checks.ok("the script stays in the log", velmora.stderr().includes("[files] listing /sdcard/DCIM failed: adb shell d="));
  await parkPointer();
  screenshot(path.join(artifacts, "native-newcomer-files-missing.png"));
  fs.renameSync(kept, path.join(sdcard, "DCIM"));
  await press(fm, "[data-testid=fm-error] button");
  checks.ok("the folder is back", await eventually(async () => (await names()).includes("photo.jpg"), 15_000));

  step("a download that says where it went");
  await press(fm, `[data-testid=fm-entry][data-name="photo.jpg"] [data-testid=fm-download]`);
  const row = `[data-testid=fm-transfer][data-name="photo.jpg"]`;
  const done = await eventually(() => text(fm, `${row} [data-testid=fm-done]`), 20_000);
  checks.ok("Done names the file and the folder", String(done).startsWith(`photo.jpg saved in ${documents}`), String(done));
  checks.ok("the copy is there", fs.existsSync(path.join(documents, "photo.jpg")));
  checks.ok("a button shows it in its folder", await exists(fm, `${row} [data-testid=fm-reveal]`));
  checks.ok("no path to copy where there is an opener", !(await exists(fm, `${row} [data-testid=fm-copy-path]`)));
  await parkPointer();
  screenshot(path.join(artifacts, "native-newcomer-files-done.png"));
} catch (e) {
  checks.ok("scenario ran to the end", false, (e?.stack ?? String(e)) + "\n" + velmora.stderr().slice(-3000));
  try {
    screenshot(path.join(artifacts, "native-newcomer-failure.png"));
  } catch {
    /* no display left */
  }
} finally {
  fm?.close();
  page?.close();
  const r = await velmora.stop();
  checks.ok("shell exits cleanly", r.code === 0, JSON.stringify(r) + "\n" + velmora.stderr().slice(-2000));
  if (checks.failed.length === 0) fs.rmSync(state, { recursive: true, force: true });
  else fs.rmSync(phone.program, { force: true });
}
process.exit(checks.report());
